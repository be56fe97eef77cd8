#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace quorvel {

// Base of every error the program raises itself. Its text form is the message
// alone; screens show it (mail failures through explainError).
class Error : public std::exception {
public:
    explicit Error(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};

// One complete Russian sentence for the user, raised by the mail engine and the store.
class MailError : public Error {
    using Error::Error;
};

// An account that signs in through its mail provider (OAuth2) can no longer do so: the
// provider refused the stored sign-in (revoked, password changed, consent withdrawn) or
// none is stored. Only signing in again in the browser helps.
class SignInExpiredError : public MailError {
    using MailError::MailError;
};

// The provider could not check a sign-in just now (its token or introspection service is
// down, the server answered NO [UNAVAILABLE]): a later try may well succeed.
class TemporaryAuthError : public MailError {
    using MailError::MailError;
};

// A JSON value that does not have the shape a record reader expects.
class FormatError : public Error {
    using Error::Error;
};

// The disk refused a file operation of the data directory.
class FileError : public Error {
    using Error::Error;
};

// The operating system's secret store failed (anything but a missing entry).
class SecretStoreError : public Error {
    using Error::Error;
};

// Network failures of our own protocol clients. They are distinct types so that
// error wording and the reconnect rule can tell them apart.
class SocketError : public Error {  // connect refused, reset, host not found, closed
    using Error::Error;
};
class TimeoutError : public Error {  // the peer did not answer in time
    using Error::Error;
};
class TlsHandshakeError : public Error {  // certificate or encryption negotiation failed
    using Error::Error;
};

// The server sent something the client cannot parse or did not expect. The
// connection it came on is dropped.
class ProtocolError : public Error {
    using Error::Error;
};

// The text form of any error: the message of our own errors, what() of others.
inline QString errorText(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) {
        return own->message();
    }
    return QString::fromUtf8(e.what());
}

}  // namespace quorvel
