/*
 * Maps SASL mechanism names and builds the messages that carry a bearer token. User, token and
 * host pass through field() before they enter a message, because byte 0x01 separates its parts.
 */
#include "core/oauth/sasl.h"

#include "core/errors.h"

namespace quorvel::oauth {

using namespace Qt::Literals::StringLiterals;

namespace {

QByteArray field(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            throw ProtocolError(u"SASL: a sign-in field holds a control character"_s);
        }
    }
    return text.toUtf8();
}

}  // namespace

QByteArray mechanismName(Mechanism mechanism) {
    return mechanism == Mechanism::xoauth2 ? QByteArray("XOAUTH2") : QByteArray("OAUTHBEARER");
}

std::optional<Mechanism> mechanismFromName(QStringView name) {
    if (name.compare(u"XOAUTH2"_s, Qt::CaseInsensitive) == 0) {
        return Mechanism::xoauth2;
    }
    if (name.compare(u"OAUTHBEARER"_s, Qt::CaseInsensitive) == 0) {
        return Mechanism::oauthBearer;
    }
    return std::nullopt;
}

QByteArray initialResponse(Mechanism mechanism, const QString& user, const QString& token,
                           const QString& host, int port) {
    // Shared tail of both mechanisms; its two 0x01 bytes end the field and then the message.
    const QByteArray bearer = "auth=Bearer " + field(token) + "\x01\x01";
    if (mechanism == Mechanism::xoauth2) {
        return "user=" + field(user) + '\x01' + bearer;
    }
    QByteArray name = field(user);
    // "=" must be replaced first: "a=b,c" becomes "a=3Db=2Cc". In the other order the "=" of "=2C"
    // would be escaped again, giving "=3D2C".
    name.replace('=', "=3D").replace(',', "=2C");
    return "n,a=" + name + ",\x01" + "host=" + field(host) + '\x01' +
           "port=" + QByteArray::number(port) + '\x01' + bearer;
}

QByteArray failureAnswer(Mechanism mechanism) {
    return mechanism == Mechanism::xoauth2 ? QByteArray() : QByteArray("AQ==");
}

}  // namespace quorvel::oauth
