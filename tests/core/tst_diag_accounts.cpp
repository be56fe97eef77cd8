// quorvel-diag add-account and remove-account, run as the program they are, against the
// private secret service of the test command.

#include <QProcess>
#include <QtTest>

#include "core/models/json.h"
#include "core/storage/secret_store.h"
#include "core/storage/storage.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

QList<AccountConfig> accountsIn(const QString& dir) {
    QList<AccountConfig> out;
    if (std::shared_ptr<JsonDocument> doc = Storage::readJsonFile(dir + u"/accounts.json"_s)) {
        for (const JsonValue& v : doc->GetArray()) {
            out.append(AccountConfig::fromJson(v));
        }
    }
    return out;
}

}  // namespace

class TestDiagAccounts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void addThenRemove() {
        QTemporaryDir dir;
        const QStringList add{
            u"add-account"_s,
            u"--data"_s,
            dir.path(),
            u"--email"_s,
            u"alice@example.test"_s,
            u"--name"_s,
            u"Алиса Петрова"_s,
            u"--login"_s,
            u"alice"_s,
            u"--imap"_s,
            u"127.0.0.1:10993:ssl"_s,
            u"--smtp"_s,
            u"127.0.0.1:10587:starttls"_s,
            u"--allow-bad-certificate"_s,
        };
        const DiagRun added = runDiag(add, "Pä ss\"w\\ord с пробелом\n");
        QCOMPARE(added.exitCode, 0);
        const QString id = QString::fromUtf8(added.out.trimmed());
        QCOMPARE(id.size(), 6);

        const QList<AccountConfig> accounts = accountsIn(dir.path());
        QCOMPARE(accounts.size(), 1);
        const AccountConfig& a = accounts.first();
        QCOMPARE(a.id, id);
        QCOMPARE(a.email, u"alice@example.test"_s);
        QCOMPARE(a.displayName, u"Алиса Петрова"_s);
        QCOMPARE(a.login, u"alice"_s);
        QCOMPARE(a.imapHost, u"127.0.0.1"_s);
        QCOMPARE(a.imapPort, 10993);
        QCOMPARE(a.imapSecurity, Security::ssl);
        QCOMPARE(a.smtpPort, 10587);
        QCOMPARE(a.smtpSecurity, Security::starttls);
        QVERIFY(a.allowBadCertificate);
        QVERIFY(a.saveSent);
        QCOMPARE(a.provider, u"custom"_s);

        // The password went to the program's secret store, never into the file.
        const SecureSecretStore secrets;
        QCOMPARE(await(secrets.read(u"pw_"_s + id)),
                 std::optional<QString>(u"Pä ss\"w\\ord с пробелом"_s));
        QFile file(dir.path() + u"/accounts.json"_s);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("пробелом"));

        // The same address again is refused and changes nothing.
        QStringList again = add;
        again[4] = u"ALICE@example.test"_s;
        const DiagRun twice = runDiag(again, "other\n");
        QCOMPARE(twice.exitCode, 1);
        QVERIFY2(QString::fromUtf8(twice.err).contains(u"Этот ящик уже добавлен"_s),
                 twice.err.constData());
        QCOMPARE(accountsIn(dir.path()).size(), 1);

        const DiagRun removed = runDiag(
            {u"remove-account"_s, u"--data"_s, dir.path(), u"--email"_s, u"Alice@example.test"_s});
        QCOMPARE(removed.exitCode, 0);
        QVERIFY(accountsIn(dir.path()).isEmpty());
        QCOMPARE(await(secrets.read(u"pw_"_s + id)), std::optional<QString>());
        const DiagRun none = runDiag(
            {u"remove-account"_s, u"--data"_s, dir.path(), u"--email"_s, u"alice@example.test"_s});
        QCOMPARE(none.exitCode, 1);
    }

    void refusesIncompleteInput_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        const QStringList servers{u"--imap"_s, u"h:993"_s, u"--smtp"_s, u"h:465"_s};
        QTest::newRow("no password")
            << (QStringList{u"--email"_s, u"a@example.test"_s} + servers) << QByteArray("\n");
        QTest::newRow("no address") << servers << QByteArray("pw\n");
        QTest::newRow("not an address")
            << (QStringList{u"--email"_s, u"alice"_s} + servers) << QByteArray("pw\n");
        QTest::newRow("no port") << QStringList{u"--email"_s, u"a@example.test"_s, u"--imap"_s,
                                                u"h"_s,       u"--smtp"_s,         u"h:465"_s}
                                 << QByteArray("pw\n");
        QTest::newRow("unknown security")
            << QStringList{u"--email"_s,   u"a@example.test"_s, u"--imap"_s,
                           u"h:993:tls"_s, u"--smtp"_s,         u"h:465"_s}
            << QByteArray("pw\n");
        QTest::newRow("unknown option")
            << (QStringList{u"--email"_s, u"a@example.test"_s, u"--colour"_s, u"red"_s} + servers)
            << QByteArray("pw\n");
    }

    void refusesIncompleteInput() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QTemporaryDir dir;
        const DiagRun run =
            runDiag(QStringList{u"add-account"_s, u"--data"_s, dir.path()} + args, input);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(!run.err.isEmpty());
        QVERIFY(!QFile::exists(dir.path() + u"/accounts.json"_s));
    }
};

QTEST_MAIN(TestDiagAccounts)
#include "tst_diag_accounts.moc"
