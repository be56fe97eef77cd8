#pragma once

// Shared helpers of the tests: running coroutines to their end, and reaching the
// loopback mail servers and the private secret service that the test command starts
// (./dev.sh test exports their addresses as environment variables).

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QEventLoop>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <exception>
#include <optional>
#include <stdexcept>

#include "core/models/models.h"

namespace quorvel::test {

// Runs `task` on the event loop until it completes and returns its value; its exception
// is rethrown. A task that does not finish within `limitMs` raises (a hang guard, not a
// timing assumption).
template <class T>
T await(QCoro::Task<T> task, int limitMs = 120000) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = wrapper();
    if (!done) {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
        guard.start(limitMs);
        loop.exec();
    }
    if (!done) {
        throw std::runtime_error("coroutine did not finish in time");
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*value);
}

inline void await(QCoro::Task<> task, int limitMs = 120000) {
    await(
        [](QCoro::Task<> t) -> QCoro::Task<bool> {
            co_await std::move(t);
            co_return true;
        }(std::move(task)),
        limitMs);
}

// Runs the task and returns the exception it raised, or null when it succeeded.
template <class T>
std::exception_ptr awaitError(QCoro::Task<T> task, int limitMs = 120000) {
    try {
        await(std::move(task), limitMs);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The message of an exception_ptr (empty for null).
QString errorMessage(const std::exception_ptr& error);

// True when `error` holds an exception of type E.
template <class E>
bool isA(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A loopback port nothing listens on (it was free a moment ago).
quint16 closedPort();

// Runs build/bin/quorvel-diag with `input` on its standard input.
struct DiagRun {
    int exitCode = -1;  // -1: did not start or did not end normally
    QByteArray out;
    QByteArray err;
};
DiagRun runDiag(const QStringList& args, const QByteArray& input = {});

// Where UI tests save their screenshots (made when missing).
QString screenshotDir();
// The rows of a screenshot test's data: a column "setting" with the themes it draws in,
// "light" and "dark".
void addThemeRows();

// The IMAP servers of the test environment: Dovecot (lenient) and Cyrus (strict: bare
// LF and NUL refused in APPEND, lower-case special-use attributes, "/" separator with
// other users' and shared namespaces, LOGINDISABLED after login).
struct ImapServer {
    QString name;  // "dovecot" or "cyrus"
    QString host;
    quint16 port = 0;     // cleartext with STARTTLS offered, plaintext LOGIN allowed
    quint16 tlsPort = 0;  // implicit TLS
    QString caCertPath;   // the CA its certificate is signed with
    bool isCyrus() const { return name == QLatin1String("cyrus"); }
};
// "dovecot", "cyrus".
QStringList imapServerNames();
// Adds the column "server" and one row per IMAP server (named after it). Tests with
// columns of their own name their rows "<server>/<case>" instead.
void addImapServerRows();
// The server of the current data row (the first part of its tag).
ImapServer currentImapServer();

struct MailUser {
    QString login;  // also the local part of `email`
    QString password;
    QString email;  // login@example.test
};

class TestEnv {
public:
    // True when the test command's servers are reachable through the environment.
    static bool available();
    static QString value(const char* key);
    static int port(const char* key);
    static QString host() { return value("MAILTEST_HOST"); }
    static QString strictHost() { return value("MAILTEST_STRICT_HOST"); }
    static QString caCertPath() { return value("MAILTEST_CA_CERT"); }
    static QString dir() { return value("MAILTEST_DIR"); }

    // Adds the test server's self-signed CA to the default TLS configuration, so that
    // certificate verification succeeds against 127.0.0.1.
    static void trustTestCa();

    // A mailbox user of its own on both Dovecot instances and the SMTP server: one of
    // the pool the servers start with, or a new one named after `tag` when the pool is used up.
    static MailUser newUser(const QString& tag);

    // Runs doveadm against the main (or the no-MOVE) instance; raises on failure.
    static QByteArray doveadm(const QStringList& args, bool nomove = false,
                              const QByteArray& input = {});
    // Stores a raw message in a user's folder (creating the folder when missing).
    static void deliver(const MailUser& user, const QByteArray& message,
                        const QString& folder = QStringLiteral("INBOX"), bool nomove = false);

    static ImapServer imapServer(const QString& name);
    // The same on the named IMAP server: Cyrus gets INBOX mail through its LMTP socket
    // and other folders' through APPEND as the user.
    static void deliver(const ImapServer& server, const MailUser& user, const QByteArray& message,
                        const QString& folder = QStringLiteral("INBOX"));
    // Runs raw IMAP commands (without tag, e.g. "CREATE \"Work\"") as `user` on the
    // cleartext port of `server`, as another client would; returns the untagged lines.
    // Raises when a command is not answered OK.
    static QList<QByteArray> imapAs(const ImapServer& server, const MailUser& user,
                                    const QList<QByteArray>& commands);
    // UIDs of the messages in `folder` that match the SEARCH `query`, ascending.
    static QList<qint64> uidsOn(const ImapServer& server, const MailUser& user,
                                const QString& folder, const QByteArray& query = "ALL");
};

// The raw log of an instance (the no-MOVE one unless `nomove` is false) records what the
// client sent for a user; it is kept only when the user's directory exists: this makes
// it and returns its path.
QString prepareRawLog(const MailUser& user, bool nomove = true);
// The commands in such a log, without time and tag ("UID FETCH 1:* (FLAGS)").
QStringList sentCommands(const QString& rawLogDir);

// An account of `user` on the test servers: IMAP over implicit TLS, SMTP submission
// with STARTTLS, the test CA's certificate accepted.
AccountConfig liveAccountFor(const MailUser& user, const QString& id = {});
// The same on the named IMAP server (implicit TLS).
AccountConfig liveAccountFor(const ImapServer& server, const MailUser& user,
                             const QString& id = {});
// A quoted IMAP string of a folder name in modified UTF-7.
QByteArray quotedMailbox(const QString& name);

// Skips the test when the servers are not there; under the test command
// (QUORVEL_REQUIRE_TESTENV=1) their absence is a failure.
#define QV_REQUIRE_TESTENV()                                                    \
    do {                                                                        \
        if (!::quorvel::test::TestEnv::available()) {                           \
            if (qEnvironmentVariableIsSet("QUORVEL_REQUIRE_TESTENV"))           \
                QFAIL("test mail servers are not running (use ./dev.sh test)"); \
            QSKIP("test mail servers are not running (use ./dev.sh test)");     \
        }                                                                       \
    } while (false)

// Builds a small RFC 5322 message for fixtures.
QByteArray makeMessage(const QString& from, const QString& to, const QString& subject,
                       const QString& body, const QString& extraHeaders = {},
                       const QString& date = {});

}  // namespace quorvel::test
