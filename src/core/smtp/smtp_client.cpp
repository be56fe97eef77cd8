/*
 * Speaks the client side of SMTP as coroutines over one socket, from the greeting to QUIT.
 * command() writes a line and reads its reply, and expect() also turns a refusal into an
 * SmtpError. open() has to come first: through ehlo() it fills the extensions and login mechanisms
 * that authenticate() and sendMail() consult. Each reply is read before the next command goes out,
 * because replies are matched to commands by order alone. The free functions prepare what goes on
 * the wire: envelope addresses, the EHLO name, and the message in the form sendMail() writes as it
 * is.
 */
#include "core/smtp/smtp_client.h"

#include <QUrl>
#include <cstring>

#include "core/mime/header_text.h"

namespace quorvel::smtp {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kMaxReplyLine = 64 * 1024;
constexpr int kMaxReplyLines = 1000;
constexpr qsizetype kWriteBlock = 64 * 1024;

// ASCII only, on purpose: QChar::isLetter() would also let through letters that a host name on the
// wire cannot hold.
bool isHostChar(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'-' || c == u'.';
}

// A printable excerpt of a server line for error texts.
QString excerpt(const QByteArray& line) {
    // Cut in bytes before decoding, so a character split at byte 120 shows as a replacement
    // character.
    return mime::replaceControls(QString::fromUtf8(line.left(120)).trimmed(), u'?');
}

}  // namespace

// The code, then the lines that are not empty, on one line: "550 No such user".
QString Reply::text() const {
    QString out = QString::number(code);
    for (const QString& line : lines) {
        if (!line.isEmpty()) {
            out += u' ' + line;
        }
    }
    return out;
}

// The base class is built before the members, so the message is put together while `command` and
// `reply` still hold their values. Only then are they moved.
SmtpError::SmtpError(const QString& peer, QString command, Reply reply)
    : Error(u"SMTP "_s + peer + u": "_s + command + u" refused: "_s + reply.text()),
      command_(std::move(command)),
      reply_(std::move(reply)) {}

// The address is placed between angle brackets in a command line: a line break would end the
// command and start another, and a bracket would end the address early. Letters beyond ASCII pass;
// needsSmtpUtf8() deals with those. The empty sender is refused too.
bool isSafeEnvelopeAddress(const QString& address) {
    if (address.isEmpty()) {
        return false;
    }
    for (const QChar c : address) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'<' || c == u'>' || c.isSpace()) {
            return false;
        }
    }
    return true;
}

// Turns only the domain into its ASCII form, bücher.example into xn--bcher-kva.example; the part
// before the last @ stays as it is. A domain that cannot be converted gives an empty string, which
// isSafeEnvelopeAddress() then refuses.
QString envelopeForm(const QString& address) {
    const qsizetype at = address.lastIndexOf(u'@');
    if (at < 0) {
        return address;
    }
    const QString domain = address.mid(at + 1);
    if (mime::isAscii(domain.toUtf8())) {
        return address;
    }
    const QString ace = QString::fromLatin1(QUrl::toAce(domain));
    if (ace.isEmpty() || !std::all_of(ace.begin(), ace.end(), isHostChar)) {
        return QString();
    }
    return address.left(at + 1) + ace;
}

// After envelopeForm() the domain is ASCII, so only the part before the @ can still make this
// true.
bool needsSmtpUtf8(const QString& envelopeAddress) {
    return !mime::isAscii(envelopeAddress.toUtf8());
}

// Whatever does not yield a usable host name falls back to localhost, so EHLO has an argument in
// every case and it holds no space or line break.
QString ehloNameFor(const QString& email) {
    const qsizetype at = email.lastIndexOf(u'@');
    if (at < 0) {
        return u"localhost"_s;
    }
    const QString domain = email.mid(at + 1);
    // An address literal such as [192.0.2.1] or [IPv6:2001:db8::1].
    if (domain.size() > 2 && domain.startsWith(u'[') && domain.endsWith(u']')) {
        const QStringView inner = QStringView(domain).mid(1, domain.size() - 2);
        const bool ok = std::all_of(inner.begin(), inner.end(),
                                    [](QChar c) { return isHostChar(c) || c == u':'; });
        return ok ? domain : u"localhost"_s;
    }
    const QString ace = QString::fromLatin1(QUrl::toAce(domain));
    if (ace.isEmpty() || ace.startsWith(u'.') || ace.startsWith(u'-') ||
        !std::all_of(ace.begin(), ace.end(), isHostChar)) {
        return u"localhost"_s;
    }
    return ace;
}

// Brings every line end to CRLF, doubles a leading dot and adds the closing dot line. "a", LF,
// ".b" becomes "a", CRLF, "..b", CRLF, ".", CRLF. A last line without a line end gets one, and an
// empty message gives just the dot line.
MessageData encodeData(const QByteArray& message) {
    QByteArray out;
    out.reserve(message.size() + message.size() / 64 + 8);
    const char* p = message.constData();
    const char* const end = p + message.size();
    while (p < end) {
        // One line: its text up to the first CR or LF, then its line end as CRLF.
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        eol = eol ? eol : end;
        // Searched only up to the LF found before, so whichever comes first ends the line. A CR on
        // its own therefore counts as a line end too.
        if (const void* cr = std::memchr(p, '\r', size_t(eol - p))) {
            eol = static_cast<const char*>(cr);
        }
        // The receiver takes one leading dot off again. Without the extra one, a line holding a
        // single dot would end the message there.
        if (*p == '.' && p < eol) {
            out += '.';
        }
        out.append(p, eol - p);
        out += "\r\n";
        // Steps onto the LF of a CRLF, so that the pair is not read as two line ends with an empty
        // line between.
        if (eol < end && *eol == '\r' && eol + 1 < end && eol[1] == '\n') {
            ++eol;
        }
        p = eol + 1;
    }
    out += ".\r\n";
    return MessageData{out};
}

SmtpClient::SmtpClient(Timeouts timeouts) : timeouts_(timeouts), socket_(u"SMTP"_s) {}

// Collects lines until one has a space after its code: "250-first" goes on, "250 last" ends the
// reply.
QCoro::Task<Reply> SmtpClient::readReply(milliseconds timeout) {
    Reply reply;
    while (true) {
        QByteArray line = co_await socket_.readLine(timeout, kMaxReplyLine);
        while (line.endsWith('\n') || line.endsWith('\r')) {
            line.chop(1);
        }
        const bool digits = line.size() >= 3 && std::isdigit(uchar(line[0])) &&
                            std::isdigit(uchar(line[1])) && std::isdigit(uchar(line[2]));
        // A bare "250" with nothing behind it counts as the last line, and its text is then empty.
        const char separator = line.size() > 3 ? line[3] : ' ';
        if (!digits || (separator != ' ' && separator != '-') ||
            reply.lines.size() >= kMaxReplyLines) {
            const QString peer = socket_.peer();
            // After a malformed line there is no telling where the next reply begins, so the
            // connection is given up.
            socket_.abort();
            throw ProtocolError(u"SMTP "_s + peer + u": malformed reply: "_s + excerpt(line));
        }
        // The code of the last line stands; the codes of the lines before it are not compared.
        reply.code = line.left(3).toInt();
        reply.lines.append(QString::fromUtf8(line.mid(4)));
        if (separator == ' ') {
            co_return reply;
        }
    }
}

// The line must bring its own CRLF.
QCoro::Task<Reply> SmtpClient::command(QByteArray line, milliseconds timeout) {
    socket_.write(line);
    co_return co_await readReply(timeout);
}

// `shown` takes the place of the line sent in the error text.
QCoro::Task<Reply> SmtpClient::expect(QByteArray line, QString shown, milliseconds timeout) {
    Reply reply = co_await command(std::move(line), timeout);
    if (!reply.isSuccess()) {
        throw SmtpError(socket_.peer(), shown, reply);
    }
    co_return reply;
}

QCoro::Task<> SmtpClient::ehlo() {
    const Reply reply =
        co_await expect("EHLO " + ehloName_.toLatin1() + "\r\n", u"EHLO"_s, timeouts_.command);
    // Emptied only once the new reply is there. The EHLO after STARTTLS thus replaces everything
    // the server said before encryption.
    extensions_.clear();
    authMechanisms_.clear();
    // The first line names the server; each further line is one extension.
    for (qsizetype i = 1; i < reply.lines.size(); ++i) {
        // Upper-cased because servers may write keywords in either case, while the lookups use
        // capitals.
        QStringList words = reply.lines[i].toUpper().split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty()) {
            continue;
        }
        QString keyword = words.takeFirst();
        if (keyword.startsWith(u"AUTH="_s)) {  // the old form "AUTH=LOGIN PLAIN"
            // Cuts off the five characters of "AUTH=", so LOGIN goes back to the front of the
            // words and is kept as a mechanism beside PLAIN.
            words.prepend(keyword.mid(5));
            keyword = u"AUTH"_s;
        }
        extensions_.insert(keyword);
        if (keyword == u"AUTH"_s) {
            for (const QString& mechanism : std::as_const(words)) {
                authMechanisms_.insert(mechanism);
            }
        }
    }
}

QCoro::Task<> SmtpClient::open(QString host, quint16 port, Security security,
                               bool allowBadCertificate, QString ehloName) {
    ehloName_ = std::move(ehloName);
    co_await socket_.connectTo(host, port, security == Security::ssl, allowBadCertificate,
                               timeouts_.connect);
    const Reply greeting = co_await readReply(timeouts_.connect);
    // A server may also greet with a refusal such as 554; nothing is sent to it then.
    if (greeting.code != 220) {
        throw SmtpError(socket_.peer(), u"connection"_s, greeting);
    }
    co_await ehlo();
    // With ssl, encryption was already requested in connectTo(), so one EHLO is enough.
    if (security != Security::starttls) {
        co_return;
    }
    // Ends the attempt instead of going on unencrypted, since a login would follow on this
    // connection.
    if (!supports(u"STARTTLS"_s)) {
        const QString peer = socket_.peer();
        socket_.abort();
        throw TlsHandshakeError(u"SMTP "_s + peer + u": the server does not offer STARTTLS"_s);
    }
    co_await expect("STARTTLS\r\n", u"STARTTLS"_s, timeouts_.command);
    // Bytes that arrived before the handshake were not protected by it: a server (or
    // someone in between) must not slip answers in ahead of TLS.
    if (!socket_.takeAll().isEmpty()) {
        const QString peer = socket_.peer();
        socket_.abort();
        throw ProtocolError(u"SMTP "_s + peer + u": unexpected data after STARTTLS"_s);
    }
    co_await socket_.startTls(timeouts_.connect);
    // What was announced before the handshake no longer counts, and servers often offer AUTH only
    // under TLS.
    co_await ehlo();
}

QCoro::Task<> SmtpClient::authPlain(QByteArray login, QByteArray password) {
    // An empty authorization identity, the login and the password, parted by NUL bytes. The first
    // NUL is built with an explicit length, because a string literal would end at it.
    const QByteArray token = QByteArray(QByteArray(1, '\0') + login + '\0' + password).toBase64();
    // Names the mechanism only, so the token does not get into the error text.
    const QString shown = u"AUTH PLAIN"_s;
    Reply reply = co_await command("AUTH PLAIN " + token + "\r\n", timeouts_.command);
    if (reply.code == 334) {  // a server that ignores the initial response asks again
        reply = co_await command(token + "\r\n", timeouts_.command);
    }
    if (!reply.isSuccess()) {
        throw SmtpAuthError(socket_.peer(), shown, reply);
    }
}

QCoro::Task<> SmtpClient::authLogin(QByteArray login, QByteArray password) {
    const QString shown = u"AUTH LOGIN"_s;
    Reply reply = co_await command("AUTH LOGIN\r\n", timeouts_.command);
    // Each value is sent only when the server asks with 334. Any other code skips the remaining
    // steps and is judged below, so the password is not sent after a refused login name.
    if (reply.code == 334) {
        reply = co_await command(login.toBase64() + "\r\n", timeouts_.command);
        if (reply.code == 334) {
            reply = co_await command(password.toBase64() + "\r\n", timeouts_.command);
        }
    }
    if (!reply.isSuccess()) {
        throw SmtpAuthError(socket_.peer(), shown, reply);
    }
}

// Falls back to LOGIN whenever PLAIN was not announced, even if LOGIN was not either; the server's
// refusal then surfaces as SmtpAuthError. The mechanism is noted before the exchange, so it is
// known after a failure too.
QCoro::Task<> SmtpClient::authenticate(QString login, QString password) {
    if (authMechanisms_.contains(u"PLAIN"_s)) {
        usedMechanism_ = u"PLAIN"_s;
        co_await authPlain(login.toUtf8(), password.toUtf8());
    } else {
        usedMechanism_ = u"LOGIN"_s;
        co_await authLogin(login.toUtf8(), password.toUtf8());
    }
}

// `response` is encoded here, but `failureAnswer` goes out as given and must already be in its
// wire form.
QCoro::Task<> SmtpClient::authenticateBearer(QByteArray mechanism, QByteArray response,
                                             QByteArray failureAnswer) {
    usedMechanism_ = QString::fromLatin1(mechanism);
    const QString shown = u"AUTH "_s + usedMechanism_;
    Reply reply = co_await command("AUTH " + mechanism + ' ' + response.toBase64() + "\r\n",
                                   timeouts_.command);
    // A 334 is not the outcome yet: the server waits for an answer before it gives its final code,
    // which is the one checked below.
    if (reply.code == 334) {
        reply = co_await command(failureAnswer + "\r\n", timeouts_.command);
    }
    if (!reply.isSuccess()) {
        throw SmtpAuthError(socket_.peer(), shown, reply);
    }
}

QCoro::Task<> SmtpClient::writeAll(QByteArray bytes) {
    // Block by block, so that a server that stops reading runs into the time-out
    // instead of holding the send forever.
    for (qsizetype at = 0; at < bytes.size(); at += kWriteBlock) {
        // mid() shortens the last block by itself: 150000 bytes go out as 65536, 65536 and 18928.
        socket_.write(bytes.mid(at, kWriteBlock));
        co_await socket_.flush(timeouts_.command);
    }
}

QCoro::Task<> SmtpClient::sendMail(QString from, QStringList recipients, MessageData message) {
    // All checks on the envelope come before the first write, so a refused one leaves the session
    // as it was.
    const bool safe = isSafeEnvelopeAddress(from) &&
                      std::all_of(recipients.begin(), recipients.end(), isSafeEnvelopeAddress);
    if (!safe || recipients.isEmpty()) {
        throw ProtocolError(u"SMTP: refusing an unsafe or empty envelope"_s);
    }
    const bool utf8 =
        needsSmtpUtf8(from) || std::any_of(recipients.begin(), recipients.end(),
                                           [](const QString& r) { return needsSmtpUtf8(r); });
    if (utf8 && !supports(u"SMTPUTF8"_s)) {
        throw ProtocolError(u"SMTP: the server does not offer SMTPUTF8 for non-ASCII addresses"_s);
    }
    QByteArray mailFrom = "MAIL FROM:<" + from.toUtf8() + ">";
    if (supports(u"8BITMIME"_s)) {
        mailFrom += " BODY=8BITMIME";
    }
    if (utf8) {
        mailFrom += " SMTPUTF8";
    }
    co_await expect(mailFrom + "\r\n", u"MAIL FROM <"_s + from + u'>', timeouts_.command);
    for (const QString& to : std::as_const(recipients)) {
        // One refused recipient ends the whole sending before DATA, so the message does not go to
        // only some of them.
        co_await expect("RCPT TO:<" + to.toUtf8() + ">\r\n", u"RCPT TO <"_s + to + u'>',
                        timeouts_.command);
    }
    const Reply go = co_await command("DATA\r\n", timeouts_.command);
    // 354 is a go-ahead and not a completed command, so the code is compared here instead of using
    // expect().
    if (go.code != 354) {
        throw SmtpError(socket_.peer(), u"DATA"_s, go);
    }
    // The bytes must come from encodeData(): its closing dot line is what makes the server answer.
    co_await writeAll(message.bytes);
    // Has a time-out of its own, as a server may take long to check and store the message before
    // it answers.
    const Reply done = co_await readReply(timeouts_.dataEnd);
    if (!done.isSuccess()) {
        throw SmtpError(socket_.peer(), u"message"_s, done);
    }
}

QCoro::Task<> SmtpClient::quit() {
    if (socket_.isOpen()) {
        try {
            socket_.write("QUIT\r\n");
            co_await readReply(timeouts_.quit);
        } catch (...) {
            // The outcome was decided before QUIT.
        }
    }
    // Reached on every path, whether QUIT was answered, failed or was not sent.
    socket_.abort();
}

}  // namespace quorvel::smtp
