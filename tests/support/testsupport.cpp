/*
 * Gives tests their mail users, delivers messages to the two kinds of IMAP server, and reads back
 * what the servers stored or logged. Addresses, ports and paths come from environment variables
 * through TestEnv::value. Work on Dovecot goes through the doveadm program, while Cyrus is reached
 * over its LMTP socket or by raw IMAP commands. The calls block until the server has answered and
 * mostly report failure as std::runtime_error, so a test can go on to its next step without
 * polling. A user has to come from newUser, or be one the servers already know, before anything is
 * delivered to it.
 */
#include "support/testsupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "core/errors.h"
#include "core/imap/utf7.h"

namespace quorvel::test {

using namespace Qt::Literals::StringLiterals;

QString errorMessage(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    // An exception_ptr can only be inspected by throwing it again. Something not derived from
    // std::exception has no text to offer and gets a fixed one.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return u"unknown error"_s;
    }
}

quint16 closedPort() {
    QTcpServer probe;
    // Without a port argument the system picks a free one. The probe stops listening when it is
    // destroyed on return, which leaves the port closed.
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

DiagRun runDiag(const QStringList& args, const QByteArray& input) {
    QProcess p;
    p.start(QStringLiteral(QUORVEL_BIN_DIR "/quorvel-diag"), args);
    // Stays at exit code -1 with empty output on each early return below.
    DiagRun run;
    if (!p.waitForStarted()) {
        return run;
    }
    p.write(input);
    // Lets the program see the end of its input, without which one that reads to the end would
    // wait forever.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) {
        return run;
    }
    run.exitCode = p.exitCode();
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

QString screenshotDir() {
    const QString dir =
        qEnvironmentVariable("QUORVEL_TEST_BINARY_DIR", QDir::tempPath()) + u"/screenshots"_s;
    QDir().mkpath(dir);
    return dir;
}

void addThemeRows() {
    QTest::addColumn<QString>("setting");
    QTest::newRow("light") << u"light"_s;
    QTest::newRow("dark") << u"dark"_s;
}

// These names serve both as row tags and as the argument of TestEnv::imapServer.
QStringList imapServerNames() {
    return {u"dovecot"_s, u"cyrus"_s};
}

void addImapServerRows() {
    QTest::addColumn<QString>("server");
    for (const QString& name : imapServerNames()) {
        QTest::newRow(name.toLatin1().constData()) << name;
    }
}

ImapServer currentImapServer() {
    // The row's tag is the server's name, or starts with it and "/".
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    // A tag of "cyrus/long name" gives "cyrus", and a plain "dovecot" is returned whole.
    return TestEnv::imapServer(tag.section(u'/', 0, 0));
}

ImapServer TestEnv::imapServer(const QString& name) {
    ImapServer s;
    s.name = name;
    if (name == u"cyrus"_s) {
        s.host = value("CYRUS_HOST");
        s.port = quint16(port("CYRUS_IMAP_PORT"));
        s.tlsPort = quint16(port("CYRUS_IMAPS_PORT"));
        s.caCertPath = value("CYRUS_CA_CERT");
    } else {
        s.host = host();
        s.port = quint16(port("IMAP_PORT"));
        s.tlsPort = quint16(port("IMAPS_PORT"));
        s.caCertPath = caCertPath();
    }
    // An unset variable reads as an empty host or as port 0, so this catches an environment that
    // lacks the server's settings.
    if (s.host.isEmpty() || s.port == 0) {
        throw std::runtime_error("unknown IMAP server " + name.toStdString());
    }
    return s;
}

QByteArray quotedMailbox(const QString& name) {
    QByteArray wire = imap::encodeMailboxName(name);
    // Backslashes are doubled before quotes are escaped. The other way round, the backslash added
    // for a quote would be doubled too and the quote would end the string early. The name a"b
    // comes out as "a\"b".
    wire.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + wire + '"';
}

namespace {

// A blocking line-oriented client for the servers' side of a test.
class RawImap {
public:
    RawImap(const ImapServer& server, const MailUser& user) {
        // Connecting, reading the greeting and logging in all happen here, so a constructed object
        // is ready for commands. The greeting has to be taken off the stream first, or it would be
        // read as part of the LOGIN answer.
        socket_.connectToHost(server.host, server.port);
        if (!socket_.waitForConnected(10000)) {
            throw std::runtime_error("cannot connect to " + server.name.toStdString());
        }
        readLine();  // greeting
        QByteArray login =
            "LOGIN " + quoted(user.login.toUtf8()) + ' ' + quoted(user.password.toUtf8());
        run(login);
    }
    ~RawImap() {
        if (socket_.state() == QAbstractSocket::ConnectedState) {
            // The tag z cannot clash with the t1, t2 and so on that run hands out. The answer is
            // not awaited, since nobody reads it.
            socket_.write("z LOGOUT\r\n");
            socket_.waitForBytesWritten(2000);
            socket_.disconnectFromHost();
        }
    }

    // Runs one command (LITERAL+ literals allowed inside), returns its untagged lines.
    QList<QByteArray> run(const QByteArray& command) {
        // A new tag for each command marks the line that ends its answer.
        const QByteArray tag = 't' + QByteArray::number(++counter_);
        socket_.write(tag + ' ' + command + "\r\n");
        QList<QByteArray> untagged;
        for (;;) {
            QByteArray line = readLine();
            // A literal in an answer: read its bytes and the rest of the line.
            while (line.endsWith("}\r\n")) {
                // For a line ending in "{17}" and CRLF this cuts out "17": the 4 taken off covers
                // the opening brace, the closing brace, CR and LF. The 17 bytes are read by count,
                // as they may hold line breaks themselves. The rest of the line can announce
                // another literal, hence the loop.
                const qsizetype open = line.lastIndexOf('{');
                const qint64 size = line.mid(open + 1, line.size() - open - 4).toLongLong();
                line += readBytes(size);
                line += readLine();
            }
            // The space after the tag keeps t1 from matching an answer tagged t10.
            if (line.startsWith(QByteArray(tag + ' '))) {
                if (!line.startsWith(QByteArray(tag + " OK"))) {
                    // Only the first 200 bytes are quoted, so a failed APPEND does not put a whole
                    // message into the error.
                    const QByteArray what =
                        "IMAP " + command.left(200) + " failed: " + line.trimmed();
                    throw std::runtime_error(what.toStdString());
                }
                return untagged;
            }
            // Other lines, such as "+" continuations, are dropped. A literal inside a kept line
            // stays intact, including its line breaks.
            if (line.startsWith("* ")) {
                untagged.append(line.trimmed());
            }
        }
    }

    // Escapes as quotedMailbox does, but leaves the text in its own encoding, as login names and
    // passwords need.
    static QByteArray quoted(QByteArray s) {
        s.replace('\\', "\\\\").replace('"', "\\\"");
        return '"' + s + '"';
    }

private:
    QByteArray readLine() {
        while (!socket_.canReadLine()) {
            // The limit applies to each wait for new data, not to the whole answer.
            if (!socket_.waitForReadyRead(30000)) {
                throw std::runtime_error("the IMAP server did not answer");
            }
        }
        return socket_.readLine();
    }
    QByteArray readBytes(qint64 size) {
        // Waits until all the bytes are there, because read would otherwise return a shorter piece
        // and the remainder would be taken for protocol lines.
        while (socket_.bytesAvailable() < size) {
            if (!socket_.waitForReadyRead(30000)) {
                throw std::runtime_error("the IMAP server did not answer");
            }
        }
        return socket_.read(size);
    }

    QTcpSocket socket_;
    int counter_ = 0;
};

// Sends one message to `user` over Cyrus' LMTP socket (the message with CRLF lines).
void lmtpDeliver(const QString& socketPath, const MailUser& user, const QByteArray& message) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(10000)) {
        throw std::runtime_error("cannot reach the LMTP socket");
    }
    // Reads one whole reply and checks its code. In a multi-line reply "250-" marks a line with
    // more to follow and "250 " the last one, so only the last line is compared.
    const auto expect = [&socket](const char* code) {
        QByteArray line;
        do {
            while (!socket.canReadLine()) {
                if (!socket.waitForReadyRead(30000)) {
                    throw std::runtime_error("LMTP: no answer");
                }
            }
            line = socket.readLine();
        } while (line.size() > 3 && line.at(3) == '-');
        if (!line.startsWith(code)) {
            throw std::runtime_error("LMTP: " + line.trimmed().toStdString());
        }
    };
    QByteArray body = message;
    // Going to bare LF first keeps existing CRLF pairs from becoming CR CR LF: "a\r\nb\n" turns
    // into "a\nb\n" and then "a\r\nb\r\n".
    body.replace("\r\n", "\n").replace('\n', "\r\n");
    // The closing dot sent after the body must stand on a line of its own.
    if (!body.endsWith("\r\n")) {
        body += "\r\n";
    }
    body.replace("\r\n.", "\r\n..");
    if (body.startsWith('.')) {
        body.prepend('.');
    }
    expect("220");
    socket.write("LHLO test.example\r\n");
    expect("250");
    socket.write("MAIL FROM:<seed@example.test>\r\n");
    expect("250");
    socket.write("RCPT TO:<" + user.login.toUtf8() + "@cyrus.example.test>\r\n");
    expect("250");
    socket.write("DATA\r\n");
    expect("354");
    // The final dot is added after the doubling so that it stays single. LMTP answers once per
    // recipient here, and there is one recipient.
    socket.write(body + ".\r\n");
    expect("250");
    socket.write("QUIT\r\n");
    // No read follows that would push the data out, so the write is awaited explicitly.
    socket.waitForBytesWritten(2000);
}

}  // namespace

void TestEnv::deliver(const ImapServer& server, const MailUser& user, const QByteArray& message,
                      const QString& folder) {
    if (!server.isCyrus()) {
        deliver(user, message, folder);
        return;
    }
    // IMAP treats the name INBOX without regard to case.
    if (folder.compare(u"INBOX"_s, Qt::CaseInsensitive) == 0) {
        lmtpDeliver(value("CYRUS_LMTP"), user, message);
        return;
    }
    RawImap imap(server, user);
    try {
        // The refused command's answer has been read to its end when run raises, so the same
        // connection can go on with APPEND. If the folder is really missing, APPEND fails and that
        // error reaches the caller.
        imap.run("CREATE " + quotedMailbox(folder));
    } catch (const std::runtime_error&) {
        // already there
    }
    QByteArray crlf = message;
    crlf.replace("\r\n", "\n").replace('\n', "\r\n");
    // The size must be counted after the conversion to CRLF: "a\nb\n" grows from 4 to 6 bytes and
    // is announced as {6+}. The plus sign tells the server not to ask for a continuation, so
    // command and message go out in one write.
    imap.run("APPEND " + quotedMailbox(folder) + " {" + QByteArray::number(crlf.size()) + "+}\r\n" +
             crlf);
}

QList<QByteArray> TestEnv::imapAs(const ImapServer& server, const MailUser& user,
                                  const QList<QByteArray>& commands) {
    // One connection serves the whole list, so a SELECT applies to the commands after it. The
    // first one refused raises and the rest are not sent.
    RawImap imap(server, user);
    QList<QByteArray> out;
    for (const QByteArray& c : commands) {
        out += imap.run(c);
    }
    return out;
}

QList<qint64> TestEnv::uidsOn(const ImapServer& server, const MailUser& user, const QString& folder,
                              const QByteArray& query) {
    const QList<QByteArray> lines =
        imapAs(server, user, {"EXAMINE " + quotedMailbox(folder), "UID SEARCH " + query});
    QList<qint64> uids;
    for (const QByteArray& line : lines) {
        if (line.startsWith("* SEARCH")) {
            // "* SEARCH" is 8 characters long, so "* SEARCH 9 4" leaves "9 4". With no match the
            // split yields one empty piece, which is skipped.
            for (const QByteArray& n : line.mid(8).trimmed().split(' ')) {
                if (!n.isEmpty()) {
                    uids.append(n.toLongLong());
                }
            }
        }
    }
    std::sort(uids.begin(), uids.end());
    return uids;
}

bool TestEnv::available() {
    // Looks only at the variable and the directory it names; no server is contacted.
    return !value("MAILTEST_DIR").isEmpty() && QFile::exists(value("MAILTEST_DIR"));
}

QString TestEnv::value(const char* key) {
    return qEnvironmentVariable(key);
}

int TestEnv::port(const char* key) {
    // Yields 0 when the variable is unset or not a number.
    return value(key).toInt();
}

void TestEnv::trustTestCa() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    for (const QString& path : {caCertPath(), value("CYRUS_CA_CERT")}) {
        const auto certs = QSslCertificate::fromPath(path);
        if (certs.isEmpty()) {
            throw std::runtime_error("test CA certificate not found");
        }
        config.addCaCertificates(certs);
    }
    // Applies to the whole process, but only to connections made afterwards, so it belongs before
    // the first TLS connection of a test. It is reached only when both certificates were loaded.
    QSslConfiguration::setDefaultConfiguration(config);
}

namespace {

// Claims the next unused user of the pool start.sh created; none when all are taken.
std::optional<MailUser> claimPoolUser() {
    const QString pool = TestEnv::value("USER_POOL_DIR");
    const int size = TestEnv::value("USER_POOL_SIZE").toInt();
    if (pool.isEmpty()) {
        return std::nullopt;
    }
    for (int i = 1; i <= size; ++i) {
        // Padded with zeros to the width of the pool size: with 100 users, the seventh is "007"
        // and logs in as "pool007". The marker, login and password all use this number.
        const QString number = u"%1"_s.arg(i, QString::number(size).size(), 10, QChar(u'0'));
        // Creating the marker file is atomic: exactly one test process gets each user.
        QFile marker(pool + u"/pool"_s + number);
        // NewOnly fails when the file exists, and the search moves on to the next number. The
        // marker is not removed here, so a user stays taken after the test ends.
        if (marker.open(QIODevice::NewOnly | QIODevice::WriteOnly)) {
            MailUser user;
            user.login = u"pool"_s + number;
            user.password = u"pool-pass-"_s + number;
            user.email = user.login + u"@example.test"_s;
            return user;
        }
    }
    return std::nullopt;
}

}  // namespace

MailUser TestEnv::newUser(const QString& tag) {
    // A pooled user is known to the servers already, so the wait below is skipped; tag plays no
    // part in its name.
    if (std::optional<MailUser> pooled = claimPoolUser()) {
        return *pooled;
    }
    static const QString alphabet = u"abcdefghijklmnopqrstuvwxyz0123456789"_s;
    QString suffix;
    for (int i = 0; i < 6; ++i) {
        // Six characters out of 36 allow about 2.2 billion suffixes, which makes clashes between
        // parallel tests unlikely.
        suffix += alphabet.at(int(QRandomGenerator::global()->bounded(alphabet.size())));
    }
    MailUser user;
    user.login = tag.toLower() + u'_' + suffix;
    user.password = u"pw-"_s + suffix;
    user.email = user.login + u"@example.test"_s;
    // One write with O_APPEND: concurrent test processes never interleave lines.
    QFile passwd(dir() + u"/etc/passwd"_s);
    if (!passwd.open(QIODevice::WriteOnly | QIODevice::Append)) {
        throw std::runtime_error("cannot open the test passwd file");
    }
    const QByteArray line =
        (user.login + u":{PLAIN}"_s + user.password + u":65534:65534::::\n"_s).toUtf8();
    if (passwd.write(line) != line.size()) {
        throw std::runtime_error("cannot add a test user");
    }
    // Flushes the buffered line to the file; the polling below would otherwise look for a user not
    // yet written.
    passwd.close();
    // Dovecot looks at the passwd-file at most once a second: wait until both instances
    // know the new user, so that a login or a delivery right after this finds it.
    for (const bool nomove : {false, true}) {
        for (int attempt = 0;; ++attempt) {
            try {
                doveadm({u"user"_s, user.login}, nomove);
                break;
            } catch (const std::runtime_error&) {
                // With 10 ms between tries, 200 pauses take at least 2 seconds, comfortably more
                // than the one-second interval. After that the last error is passed on.
                if (attempt >= 200) {
                    throw;
                }
                QThread::msleep(10);
            }
        }
    }
    return user;
}

QByteArray TestEnv::doveadm(const QStringList& args, bool nomove, const QByteArray& input) {
    QProcess p;
    const QString conf = value(nomove ? "DOVECOT_NOMOVE_CONF" : "DOVECOT_CONF");
    p.start(u"doveadm"_s, QStringList{u"-c"_s, conf} + args);
    if (!p.waitForStarted()) {
        throw std::runtime_error("doveadm did not start");
    }
    if (!input.isEmpty()) {
        p.write(input);
    }
    // Closed even without input, so that a command reading its standard input sees the end at
    // once.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QByteArray what =
            "doveadm " + args.join(u' ').toUtf8() + " failed: " + p.readAllStandardError();
        throw std::runtime_error(what.toStdString());
    }
    return p.readAllStandardOutput();
}

void TestEnv::deliver(const MailUser& user, const QByteArray& message, const QString& folder,
                      bool nomove) {
    if (folder.compare(u"INBOX"_s, Qt::CaseInsensitive) != 0) {
        try {
            doveadm({u"mailbox"_s, u"create"_s, u"-u"_s, user.login, folder}, nomove);
        } catch (const std::runtime_error&) {
            // already there
        }
    }
    // The message goes in through standard input. If the creation above failed for another reason
    // than an existing folder, this call raises.
    doveadm({u"save"_s, u"-u"_s, user.login, u"-m"_s, folder}, nomove, message);
}

QString prepareRawLog(const MailUser& user, bool nomove) {
    const QString dir =
        TestEnv::value(nomove ? "NOMOVE_RAWLOG_DIR" : "RAWLOG_DIR") + u'/' + user.login;
    QDir().mkpath(dir);
    // These are the ids newUser writes into the passwd line. Changing the owner needs privileges,
    // so without them the directory is opened to everyone instead, letting the server process
    // write there.
    if (::chown(dir.toLocal8Bit().constData(), 65534, 65534) != 0) {
        ::chmod(dir.toLocal8Bit().constData(), 0777);
    }
    return dir;
}

QStringList sentCommands(const QString& rawLogDir) {
    QStringList lines;
    QDir d(rawLogDir);
    // Sorted by name, so the commands come file by file in a stable order. A missing directory
    // gives an empty list.
    for (const QString& name : d.entryList({u"*.in"_s}, QDir::Files, QDir::Name)) {
        QFile f(d.filePath(name));
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : f.readAll().split('\n')) {
                // "<time> <tag> <command…>"
                const QList<QByteArray> parts = line.trimmed().split(' ');
                // Lines with fewer than three parts carry no tagged command and are left out.
                if (parts.size() >= 3) {
                    lines.append(QString::fromUtf8(parts.mid(2).join(' ')));
                }
            }
        }
    }
    return lines;
}

AccountConfig liveAccountFor(const MailUser& user, const QString& id) {
    AccountConfig a;
    // For a login like "env_ab12cd" this is the random part, "ab12cd"; "pool007" gives "ool007".
    a.id = id.isEmpty() ? user.login.right(6) : id;
    a.email = user.email;
    a.login = user.login;
    a.imapHost = TestEnv::host();
    a.imapPort = TestEnv::port("IMAPS_PORT");
    a.imapSecurity = Security::ssl;
    a.smtpHost = TestEnv::host();
    a.smtpPort = TestEnv::port("SUBMISSION_PORT");
    a.smtpSecurity = Security::starttls;
    a.allowBadCertificate = true;
    return a;
}

AccountConfig liveAccountFor(const ImapServer& server, const MailUser& user, const QString& id) {
    // Only the IMAP side is replaced; SMTP stays on the main test host.
    AccountConfig a = liveAccountFor(user, id);
    a.imapHost = server.host;
    a.imapPort = server.tlsPort;
    return a;
}

QByteArray makeMessage(const QString& from, const QString& to, const QString& subject,
                       const QString& body, const QString& extraHeaders, const QString& date) {
    // Tells apart messages that one process builds within the same millisecond.
    static int counter = 0;
    const QString when =
        date.isEmpty() ? QDateTime::currentDateTime().toString(Qt::RFC2822Date) : date;
    // Each line in extraHeaders must end in CRLF, because the CRLF added after it forms the blank
    // line before the body. A subject beyond ASCII goes out as plain UTF-8, not as an encoded
    // word.
    QString text =
        u"From: "_s + from + u"\r\nTo: "_s + to + u"\r\nSubject: "_s + subject + u"\r\nDate: "_s +
        // Unique across the test processes that run side by side, as real Message-IDs are
        // (a server may keep one copy of what it takes for the same message).
        when + u"\r\nMessage-ID: <t"_s + QString::number(QDateTime::currentMSecsSinceEpoch()) +
        u'.' + QString::number(QCoreApplication::applicationPid()) + u'.' +
        QString::number(++counter) + u"@example.test>\r\n"_s +
        u"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"_s +
        u"Content-Transfer-Encoding: 8bit\r\n"_s + extraHeaders + u"\r\n"_s + body + u"\r\n"_s;
    return text.toUtf8();
}

}  // namespace quorvel::test
