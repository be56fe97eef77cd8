#include <QTemporaryDir>
#include <QtTest>

#include "core/ai/ai_client.h"
#include "core/store/mail_store.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

// The AI key lives in the secret store (the test command's private Secret Service).
class TestStoreAi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keyLifecycle() {
        QTemporaryDir dir;
        MailStore store(Storage(dir.path()), SecureSecretStore(u"QuorvelTestAi"_s));
        await(store.setAiKey(u"  sk-test-123  "_s));
        QVERIFY(await(store.hasAiKey()));
        QCOMPARE(await(store.secrets.read(u"ai_key"_s)), std::optional<QString>(u"sk-test-123"_s));
        store.settings.ai.model = u"claude-haiku-5-5"_s;
        std::unique_ptr<AiClient> client = await(store.aiClient());
        QCOMPARE(client->apiKey(), u"sk-test-123"_s);
        QCOMPARE(client->settings().model, u"claude-haiku-5-5"_s);

        await(store.setAiKey(u"   "_s));
        QVERIFY(!await(store.hasAiKey()));
        QVERIFY(!await(store.secrets.read(u"ai_key"_s)));
        QVERIFY(await(store.aiClient())->apiKey().isEmpty());
        // Nothing of it in the data directory.
        QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestStoreAi)
#include "tst_store_ai.moc"
