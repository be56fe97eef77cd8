/*
 * Builds outgoing messages, delivers them over SMTP and tries out an account's SMTP login.
 * Building and sending hand the heavy work (reading files, rendering, encoding) to worker threads
 * and await the result. Sending settles everything that needs no server first: the addresses are
 * checked and the message is rendered before a connection is opened. Sending and verifying share
 * the connect-and-login step and the same ending: an exception is held back until QUIT has been
 * awaited, then rethrown. No state is kept between calls.
 */
#include "core/mail_engine/smtp_sender.h"

#include <qcoro/qcorofuture.h>
#include <QFileInfo>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include "core/errors.h"
#include "core/html_tools/html_tools.h"
#include "core/mail_engine/explain_error.h"
#include "core/mime/builder.h"
#include "core/mime/header_text.h"
#include "core/smtp/smtp_client.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

// A file failure travels back from the worker as data: a non-empty `failedPath` means that
// `message` was not built and that `reason` came from the loader.
struct Built {
    mime::Message message;
    QString failedPath;  // set when a file could not be read
    QString reason;
};

// Reads the files and builds the message; runs on a worker thread.
Built loadAndBuild(mime::OutgoingMessage out, const QStringList& paths,
                   const QStringList& mediaTypes) {
    Built result;
    // The two lists run in parallel, so `mediaTypes` must hold an entry for each path. The first
    // file that fails ends the loop, and later ones are not read.
    for (qsizetype i = 0; i < paths.size(); ++i) {
        auto file = mime::loadAttachment(paths[i], &result.reason);
        if (!file) {
            result.failedPath = paths[i];
            return result;
        }
        file->mediaType = mediaTypes[i];
        out.attachments.append(std::move(*file));
    }
    result.message = mime::buildMessage(out);
    return result;
}

void checkEnvelopeAddress(const QString& address) {
    // The rejected address may itself hold line breaks, so control characters become spaces before
    // it is quoted in the error text.
    if (!smtp::isSafeEnvelopeAddress(address)) {
        throw MailError(u"Адрес «"_s + mime::replaceControls(address, u' ') +
                        u"» недопустим: в нём не должно быть пробелов, переводов строк и "
                        u"угловых скобок."_s);
    }
}

// An address as the envelope carries it (an international domain in its ASCII form).
QString envelopeAddress(const QString& address) {
    // The check runs before the conversion, so the second error can quote the address as it
    // stands.
    checkEnvelopeAddress(address);
    const QString form = smtp::envelopeForm(address);
    if (form.isEmpty()) {
        throw MailError(u"Адрес «"_s + address +
                        u"» недопустим: имя домена в нём нельзя записать для отправки."_s);
    }
    return form;
}

// The bare addresses of the envelope, each once, in order.
QStringList envelopeRecipients(const QList<Addr>& recipients) {
    QStringList out;
    QSet<QString> seen;
    for (const Addr& r : recipients) {
        const QString address = envelopeAddress(r.email);
        // Duplicates are found after conversion and without regard to letter case; the first
        // spelling met is the one sent.
        if (!seen.contains(address.toLower())) {
            seen.insert(address.toLower());
            out.append(address);
        }
    }
    // Thrown before any connection exists, since the caller builds this list first.
    if (out.isEmpty()) {
        throw MailError(u"Не указан ни один получатель."_s);
    }
    return out;
}

// Connects to the account's SMTP server, greets it and logs in.
QCoro::Task<> openAndLogin(smtp::SmtpClient& client, const AccountConfig& config,
                           const Credentials& credentials) {
    co_await client.open(config.smtpHost, quint16(config.smtpPort), config.smtpSecurity,
                         config.allowBadCertificate, smtp::ehloNameFor(config.email));
    co_await logIn(client, config, credentials);
}

}  // namespace

QCoro::Task<mime::Message> SmtpSender::build(AccountConfig config, QList<Addr> to, QList<Addr> cc,
                                             QString subject, QString text,
                                             std::optional<QString> inReplyTo,
                                             std::optional<QString> references,
                                             QStringList attachments) {
    mime::OutgoingMessage out;
    out.from = Addr(config.displayName, config.email);
    out.to = std::move(to);
    out.cc = std::move(cc);
    out.subject = std::move(subject);
    // The HTML is derived before `text` is moved from on the next line; swapped, it would be made
    // from a moved-from string.
    out.html = textToHtml(text);
    out.text = std::move(text);
    out.inReplyTo = std::move(inReplyTo);
    out.references = std::move(references);
    out.messageIdDomain = smtp::ehloNameFor(config.email);
    out.date = QDateTime::currentDateTime();
    // With no files to read, the message is built at once on the calling thread.
    if (attachments.isEmpty()) {
        co_return mime::buildMessage(out);
    }
    // Files are read and copied into the message on a worker, so big attachments never
    // stall the UI thread. The MIME database is asked here, on the UI thread.
    QStringList mediaTypes;
    for (const QString& path : std::as_const(attachments)) {
        mediaTypes.append(mime::mediaTypeForPath(path));
    }
    // The captures are copies, so the worker does not depend on this coroutine's variables.
    QFuture<Built> building = QtConcurrent::run(
        [out, attachments, mediaTypes] { return loadAndBuild(out, attachments, mediaTypes); });
    const Built built = co_await building;
    if (!built.failedPath.isEmpty()) {
        throw MailError(u"Не удалось прочитать вложение «"_s +
                        QFileInfo(built.failedPath).fileName() + u"» ("_s + built.reason + u")."_s);
    }
    co_return built.message;
}

QCoro::Task<> SmtpSender::send(AccountConfig config, mime::Message message, Credentials credentials,
                               QList<Addr> recipients) {
    // Both calls throw on a bad address, so nothing is rendered or sent for one.
    const QString from = envelopeAddress(config.email);
    const QStringList envelope = envelopeRecipients(recipients);
    // Addresses with letters beyond ASCII before the "@" go only to a server that offers
    // SMTPUTF8; they are named as the user wrote them.
    QStringList beyondAscii;
    if (smtp::needsSmtpUtf8(from)) {
        beyondAscii.append(u"«"_s + config.email + u"»"_s);
    }
    for (const Addr& r : recipients) {
        const QString shown = u"«"_s + r.email + u"»"_s;
        // The test looks at the envelope form, so an international domain alone does not count
        // once it is in ASCII; only what stays beyond ASCII does. An address listed twice is named
        // once.
        if (smtp::needsSmtpUtf8(smtp::envelopeForm(r.email)) && !beyondAscii.contains(shown)) {
            beyondAscii.append(shown);
        }
    }
    // Rendering and encoding are linear in the size of the attachments: a worker does them,
    // so a big message never stalls the UI. Nothing touches the message meanwhile.
    QFuture<smtp::MessageData> rendering = QtConcurrent::run(
        [message] { return smtp::encodeData(mime::renderForTransport(message)); });
    // Rendering ends before the connection opens, so the server is not kept waiting while a big
    // message is encoded.
    const smtp::MessageData data = co_await rendering;

    smtp::SmtpClient client;
    // C++ does not allow co_await inside a catch handler, so the exception is stored here and
    // rethrown after QUIT.
    std::exception_ptr failure;
    try {
        co_await openAndLogin(client, config, credentials);
        // What the server supports is known only after its greeting, hence the check between login
        // and the transaction.
        if (!beyondAscii.isEmpty() && !client.supports(u"SMTPUTF8"_s)) {
            throw MailError(
                u"Сервер исходящей почты не принимает адреса с нелатинскими буквами "
                u"(нет поддержки SMTPUTF8): "_s +
                beyondAscii.join(u", "_s) + u". Письмо не отправлено."_s);
        }
        // The inner try covers sendMail alone: an SmtpError from connecting or logging in keeps
        // its own type, and only a refused transaction becomes a SendRefusedError.
        try {
            co_await client.sendMail(from, envelope, data);
        } catch (const smtp::SmtpError& refused) {
            throw SendRefusedError(u"Сервер отказал в отправке: "_s + refused.reply().text(),
                                   refused.reply().code);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await client.quit();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool SmtpSender::isTemporaryFailure(const std::exception& error) {
    if (dynamic_cast<const SocketError*>(&error) || dynamic_cast<const TimeoutError*>(&error) ||
        dynamic_cast<const TlsHandshakeError*>(&error) ||
        dynamic_cast<const TemporaryAuthError*>(&error)) {
        return true;
    }
    if (const auto* refused = dynamic_cast<const SendRefusedError*>(&error)) {
        // A reply of 451 counts as temporary, 550 does not.
        return refused->code() >= 400 && refused->code() < 500;
    }
    // These are the refusals that send does not wrap, raised while connecting or logging in.
    if (const auto* refused = dynamic_cast<const smtp::SmtpError*>(&error)) {
        return refused->reply().code >= 400 && refused->reply().code < 500;
    }
    // Every other error counts as lasting, such as the plain MailError for a bad address or an
    // unreadable file.
    return false;
}

QCoro::Task<> SmtpSender::verify(AccountConfig config, Credentials credentials) {
    smtp::SmtpClient client;
    std::exception_ptr failure;
    try {
        co_await openAndLogin(client, config, credentials);
    } catch (const smtp::SmtpAuthError& refused) {
        failure = std::make_exception_ptr(MailError(u"SMTP: неверный логин или пароль ("_s +
                                                    QString::number(refused.reply().code) + u')'));
    } catch (const MailError&) {
        // Already the promised type, so its text goes on unchanged; the last handler turns
        // whatever remains into a MailError.
        failure = std::current_exception();
    } catch (...) {
        failure = std::make_exception_ptr(
            MailError(u"Отправка (SMTP): "_s + explainError(std::current_exception())));
    }
    // Runs after success and failure alike, outside the handlers because it is awaited.
    co_await client.quit();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace quorvel
