#include <QtTest>

#include "core/errors.h"
#include "core/storage/secret_store.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

// Runs against the private Secret Service (gnome-keyring) of the test command.
class TestSecretStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data() {
        QTest::addColumn<QString>("value");
        QTest::newRow("ascii") << u"alice-pass"_s;
        QTest::newRow("quotes, backslash, Cyrillic") << u"Pä ss\"w\\ord пароль"_s;
        QTest::newRow("empty") << QString();
    }

    void roundTrip() {
        QFETCH(QString, value);
        SecureSecretStore store(u"QuorvelTest"_s);
        const QString name = u"pw_"_s + QString::fromLatin1(QTest::currentDataTag()).left(5);
        await(store.write(name, value));
        const std::optional<QString> read = await(store.read(name));
        QVERIFY(read.has_value());
        QCOMPARE(*read, value);
        await(store.remove(name));
        QVERIFY(!await(store.read(name)).has_value());
    }

    void missingEntryIsNone() {
        SecureSecretStore store(u"QuorvelTest"_s);
        QVERIFY(!await(store.read(u"never_written"_s)).has_value());
        // Removing what is not there succeeds.
        await(store.remove(u"never_written"_s));
    }

    void otherServicesAreSeparate() {
        SecureSecretStore a(u"QuorvelTestA"_s);
        SecureSecretStore b(u"QuorvelTestB"_s);
        await(a.write(u"ai_key"_s, u"sk-a"_s));
        QVERIFY(!await(b.read(u"ai_key"_s)).has_value());
        await(a.remove(u"ai_key"_s));
    }
};

QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secret_store.moc"
