#include "core/mail_engine/explain_error.h"

#include "core/errors.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

QString explainError(const std::exception& error) {
    if (const auto* mail = dynamic_cast<const MailError*>(&error)) {
        return mail->message();
    }
    const QString text = errorText(error);
    const QString t = text.toLower();
    const auto has = [&t](const QString& word) {
        return t.contains(word);
    };

    if (has(u"authenticat"_s) || (has(u"login"_s) && (has(u"fail"_s) || has(u"invalid"_s))) ||
        has(u"invalid credentials"_s) || has(u"535"_s) || has(u"password"_s)) {
        return u"Неверный логин или пароль. Для Gmail, Яндекса и Mail.ru нужен пароль "
               u"приложения, а не обычный пароль."_s;
    }
    if (dynamic_cast<const SocketError*>(&error) || has(u"socket"_s) || has(u"host lookup"_s)) {
        return u"Нет связи с сервером. Проверьте интернет и адрес сервера."_s;
    }
    if (dynamic_cast<const TimeoutError*>(&error) || has(u"timeout"_s)) {
        return u"Сервер не ответил вовремя. Попробуйте ещё раз."_s;
    }
    if (dynamic_cast<const TlsHandshakeError*>(&error) || has(u"handshake"_s) ||
        has(u"certificate"_s)) {
        return u"Ошибка защищённого соединения (сертификат или порт/шифрование)."_s;
    }
    return u"Ошибка почты: "_s + text;
}

QString explainError(const std::exception_ptr& error) {
    if (!error) {
        return u"Ошибка почты: неизвестная ошибка"_s;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return explainError(e);
    } catch (...) {
        return u"Ошибка почты: неизвестная ошибка"_s;
    }
}

}  // namespace quorvel
