// quorvel-diag sync and watch, run as the program they are, on a data directory whose
// account is on the test servers (its password in the test command's secret service).

#include <QProcess>
#include <QtTest>

#include "core/models/json.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// A data directory with one account of `user`, added as the program adds one.
void addAccount(const QString& dir, const MailUser& user) {
    // Both server arguments take the form host:port:security, with ssl for the IMAP server and
    // starttls for the SMTP server.
    const AccountConfig a = liveAccountFor(user);
    const QString imap = a.imapHost + u':' + QString::number(a.imapPort) + u":ssl"_s;
    const QString smtp = a.smtpHost + u':' + QString::number(a.smtpPort) + u":starttls"_s;
    // The password is passed apart from the argument list and ends with a line feed, so it never
    // stands among the program's arguments.
    const DiagRun added =
        runDiag({u"add-account"_s, u"--data"_s, dir, u"--email"_s, user.email, u"--login"_s,
                 user.login, u"--imap"_s, imap, u"--smtp"_s, smtp, u"--allow-bad-certificate"_s},
                user.password.toUtf8() + '\n');
    // A failed comparison marks the running test as failed but returns only from this helper; the
    // calling slot carries on.
    QCOMPARE(added.exitCode, 0);
}

// The JSON objects of the lines of `out`, by their "type".
QList<std::shared_ptr<JsonDocument>> objects(const QByteArray& out, const char* type) {
    QList<std::shared_ptr<JsonDocument>> found;
    for (const QByteArray& line : out.split('\n')) {
        // Output that ends in a line feed splits into a last empty piece, which is no JSON line.
        if (line.trimmed().isEmpty()) {
            continue;
        }
        std::shared_ptr<JsonDocument> doc = parseJson(line);
        // The order of the tests matters: the document must exist and be an object before its
        // "type" can be read. A line that does not parse, such as one still being written, is
        // passed over.
        if (doc && doc->IsObject() && json::requiredString(*doc, "type") == QLatin1String(type)) {
            found.append(doc);
        }
    }
    return found;
}

}  // namespace

// Each slot makes its own mail user and temporary data directory, so neither test sees the other's
// mail or caches.
class TestDiagSync : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    // Runs the program several times on one data directory, because the later checks depend on
    // what the earlier runs stored there.
    void syncPrintsFoldersAndSummary() {
        const MailUser user = TestEnv::newUser(u"diagsync"_s);
        for (int i = 1; i <= 3; ++i) {
            TestEnv::deliver(
                user, makeMessage(u"ann@example.ru"_s, user.email, u"Письмо %1"_s.arg(i), u"x"_s));
        }
        QTemporaryDir dir;
        addAccount(dir.path(), user);

        const DiagRun first = runDiag({u"sync"_s, u"--data"_s, dir.path()});
        QVERIFY2(first.exitCode == 0, first.err.constData());
        const auto folders = objects(first.out, "folder");
        const auto inbox = std::find_if(folders.begin(), folders.end(), [](const auto& d) {
            return json::requiredString(*d, "folder") == u"INBOX"_s;
        });
        QVERIFY2(inbox != folders.end(), first.out.constData());
        // The default of -1 is no possible count, so a missing field fails here instead of passing
        // for a number.
        QCOMPARE(json::optionalInt(**inbox, "headers", -1), 3);
        QCOMPARE(json::optionalInt(**inbox, "added", -1), 3);
        // The default is the wrong answer on purpose: false here and true in the second run, so
        // leaving the field out fails both times.
        QVERIFY(json::optionalBool(**inbox, "firstFill", false));
        QVERIFY(json::optionalInt(**inbox, "bytes", 0) > 0);
        const auto summary = objects(first.out, "summary");
        QCOMPARE(summary.size(), 1);
        QCOMPARE(json::optionalInt(*summary[0], "accounts", 0), 1);
        QCOMPARE(json::optionalInt(*summary[0], "folders", 0), folders.size());
        // Other folders may hold headers too, so the total is only bounded from below by the three
        // messages of INBOX.
        QVERIFY(json::optionalInt(*summary[0], "headers", 0) >= 3);

        // The caches were saved: the second run only brings what is new.
        TestEnv::deliver(user, makeMessage(u"ann@example.ru"_s, user.email, u"Ещё"_s, u"x"_s));
        // The address is given in capitals to check that --account finds the account whatever the
        // letter case.
        const DiagRun second =
            runDiag({u"sync"_s, u"--data"_s, dir.path(), u"--account"_s, user.email.toUpper()});
        QVERIFY2(second.exitCode == 0, second.err.constData());
        for (const auto& d : objects(second.out, "folder")) {
            if (json::requiredString(*d, "folder") == u"INBOX"_s) {
                // Three messages from the first run and one delivered since make 4 headers, of
                // which 1 is added.
                QCOMPARE(json::optionalInt(*d, "headers", -1), 4);
                QCOMPARE(json::optionalInt(*d, "added", -1), 1);
                QVERIFY(!json::optionalBool(*d, "firstFill", true));
            }
        }

        // The sync downloaded and indexed the bodies: a search finds a word of a body.
        const auto offline = json::find(*objects(second.out, "summary")[0], "offline");
        QVERIFY(offline && offline->IsObject());
        // All four bodies delivered so far are counted, although this run added only one header.
        QCOMPARE(json::optionalInt(*offline, "downloaded", -1), 4);
        TestEnv::deliver(user, makeMessage(u"ann@example.ru"_s, user.email, u"Аренда"_s,
                                           u"Подписанный договор аренды во вложении."_s));
        QCOMPARE(runDiag({u"sync"_s, u"--data"_s, dir.path()}).exitCode, 0);
        // The body has the singular "договор" and the query is the plural "договоры", so the hit
        // depends on matching word forms, not equal strings.
        const DiagRun search = runDiag({u"search"_s, u"--data"_s, dir.path(), u"договоры"_s});
        QVERIFY2(search.exitCode == 0, search.err.constData());
        std::shared_ptr<JsonDocument> hits = parseJson(search.out);
        QVERIFY2(hits && hits->IsArray() && hits->Size() == 1, search.out.constData());
        const JsonValue& hit = (*hits)[0];
        QCOMPARE(json::requiredString(hit, "account"), user.email);
        QCOMPARE(json::requiredString(hit, "folder"), u"INBOX"_s);
        QCOMPARE(json::requiredString(hit, "subject"), u"Аренда"_s);
        QVERIFY(json::requiredString(hit, "snippet").contains(u"договор аренды"_s));
        QVERIFY(json::optionalInt(hit, "uid", 0) > 0);

        const DiagRun unknown =
            runDiag({u"sync"_s, u"--data"_s, dir.path(), u"--account"_s, u"x@y.example"_s});
        QCOMPARE(unknown.exitCode, 2);
        QVERIFY(unknown.err.contains("x@y.example"));
    }

    void watchPrintsNewMail() {
        const MailUser user = TestEnv::newUser(u"diagwatch"_s);
        QTemporaryDir dir;
        addAccount(dir.path(), user);
        QProcess watch;
        // Started directly and left running, because the test must deliver mail while the program
        // is at work.
        watch.start(QStringLiteral(QUORVEL_BIN_DIR "/quorvel-diag"),
                    {u"watch"_s, u"--data"_s, dir.path()});
        QVERIFY(watch.waitForStarted());
        QByteArray out;
        // Reading empties the process's buffer, so each poll appends to `out` and returns
        // everything printed so far.
        const auto readOut = [&] {
            out += watch.readAllStandardOutput();
            return out;
        };
        // The delivery waits for this line, so that the message arrives while the program is
        // already watching.
        QTRY_VERIFY_WITH_TIMEOUT(readOut().contains("\"watching\""), 30000);
        TestEnv::deliver(user, makeMessage(u"ann@example.ru"_s, user.email, u"Срочно"_s, u"x"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!objects(readOut(), "message").isEmpty(), 30000);
        const auto messages = objects(out, "message");
        QCOMPARE(messages.size(), 1);
        QCOMPARE(json::requiredString(*messages[0], "subject"), u"Срочно"_s);
        QCOMPARE(json::requiredString(*messages[0], "account"), user.email);
        // The test ends the program itself and waits for its exit before the temporary directory
        // is removed.
        watch.kill();
        watch.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestDiagSync)
#include "tst_diag_sync.moc"
