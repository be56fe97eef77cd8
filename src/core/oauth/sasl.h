#pragma once

// The SASL mechanisms that carry an OAuth2 bearer token to a mail server: XOAUTH2 (the
// providers' own) and OAUTHBEARER (RFC 7628). Both are one client message; a refused token
// gets a base64 JSON challenge that the client must answer (failureAnswer) before the
// server sends its final refusal.

#include <QByteArray>
#include <QString>
#include <optional>

namespace quorvel::oauth {

enum class Mechanism { xoauth2, oauthBearer };

// "XOAUTH2" / "OAUTHBEARER".
QByteArray mechanismName(Mechanism mechanism);
// The mechanism of that name (upper or lower case), or none.
std::optional<Mechanism> mechanismFromName(QStringView name);

// The client's message, not yet base64-encoded:
//   XOAUTH2      "user=" user ^A "auth=Bearer " token ^A ^A
//   OAUTHBEARER  "n,a=" user "," ^A "host=" host ^A "port=" port ^A "auth=Bearer " token ^A ^A
// The user name's "," and "=" are escaped in the OAUTHBEARER header (RFC 5801). Raises
// ProtocolError when a text holds a control character (it would end a field).
QByteArray initialResponse(Mechanism mechanism, const QString& user, const QString& token,
                           const QString& host, int port);

// What answers the server's failure challenge, base64 as sent: XOAUTH2 an empty line,
// OAUTHBEARER a single ^A ("AQ==").
QByteArray failureAnswer(Mechanism mechanism);

}  // namespace quorvel::oauth
