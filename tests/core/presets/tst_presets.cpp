#include <QSet>
#include <QtTest>

#include "core/oauth/provider.h"
#include "core/presets/presets.h"

using namespace quorvel;
using namespace Qt::Literals::StringLiterals;

class TestPresets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void table() {
        const QList<ProviderPreset>& rows = providerPresets();
        QStringList ids;
        for (const ProviderPreset& p : rows) {
            ids.append(p.id);
        }
        QCOMPARE(ids, QStringList({u"gmail"_s, u"yandex"_s, u"mailru"_s, u"rambler"_s, u"icloud"_s,
                                   u"yahoo"_s, u"outlook"_s, u"zoho"_s}));
        QSet<QString> seen;
        for (const ProviderPreset& p : rows) {
            QCOMPARE(p.imapPort, 993);
            QCOMPARE(p.imapSecurity, Security::ssl);
            const bool starttls = p.id == u"icloud"_s || p.id == u"outlook"_s;
            QCOMPARE(p.smtpPort, starttls ? 587 : 465);
            QCOMPARE(p.smtpSecurity, starttls ? Security::starttls : Security::ssl);
            QCOMPARE(p.loginIsLocalPart, p.id == u"icloud"_s);
            QVERIFY(!p.imapHost.isEmpty() && !p.smtpHost.isEmpty());
            QVERIFY(!p.domains.isEmpty());
            for (const QString& d : p.domains) {
                QCOMPARE(d, d.toLower().trimmed());
                QVERIFY2(!seen.contains(d), qPrintable(d));  // no domain in two rows
                seen.insert(d);
            }
            const bool hasPage = p.id == u"gmail"_s || p.id == u"yandex"_s || p.id == u"mailru"_s ||
                                 p.id == u"icloud"_s;
            QCOMPARE(p.appPasswordUrl.has_value(), hasPage);
            if (p.appPasswordUrl) {
                QVERIFY(p.appPasswordUrl->startsWith(u"https://"_s));
            }
            QCOMPARE(p.hint.isEmpty(), p.id == u"zoho"_s);
        }
        QCOMPARE(rows[0].hint,
                 u"Нужен «пароль приложения» Google (16 букв). Включите двухэтапную проверку и "
                 u"создайте пароль приложения."_s);
        QCOMPARE(rows[1].name, u"Яндекс Почта"_s);
        QCOMPARE(rows[6].name, u"Outlook / Hotmail"_s);
        QCOMPARE(rows[6].hint,
                 u"Microsoft отключила вход по паролю для IMAP: войдите через Microsoft в "
                 u"браузере."_s);
        // The providers that sign in with OAuth2, each with a known provider entry.
        const QHash<QString, oauth::Provider> known = oauth::builtInProviders();
        QStringList signIn;
        for (const ProviderPreset& p : rows) {
            if (!p.oauthProvider.isEmpty()) {
                QVERIFY(known.contains(p.oauthProvider));
                QVERIFY(known.value(p.oauthProvider).tokenUrl.scheme() == u"https"_s);
                signIn.append(p.id);
            }
        }
        QCOMPARE(signIn, (QStringList{u"gmail"_s, u"yandex"_s, u"mailru"_s, u"outlook"_s}));
    }

    void byEmail_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("id");
        QTest::newRow("gmail") << u"a@gmail.com"_s << u"gmail"_s;
        QTest::newRow("googlemail") << u"a@googlemail.com"_s << u"gmail"_s;
        QTest::newRow("capitals") << u"A@GMAIL.COM"_s << u"gmail"_s;
        QTest::newRow("spaces after the domain") << u"a@yandex.ru  "_s << u"yandex"_s;
        QTest::newRow("ya.ru") << u"a@ya.ru"_s << u"yandex"_s;
        QTest::newRow("bk.ru") << u"a@bk.ru"_s << u"mailru"_s;
        QTest::newRow("lenta.ru") << u"a@lenta.ru"_s << u"rambler"_s;
        QTest::newRow("me.com") << u"a@me.com"_s << u"icloud"_s;
        QTest::newRow("ymail") << u"a@ymail.com"_s << u"yahoo"_s;
        QTest::newRow("hotmail.co.uk") << u"a@hotmail.co.uk"_s << u"outlook"_s;
        QTest::newRow("zohomail") << u"a@zohomail.com"_s << u"zoho"_s;
        QTest::newRow("last at sign counts") << u"\"x@y\"@mail.ru"_s << u"mailru"_s;
        QTest::newRow("no at sign") << u"gmail.com"_s << QString();
        QTest::newRow("unknown domain") << u"a@example.com"_s << QString();
        QTest::newRow("subdomain is not the domain") << u"a@mx.gmail.com"_s << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void byEmail() {
        QFETCH(QString, email);
        QFETCH(QString, id);
        const auto preset = presetForEmail(email);
        QCOMPARE(preset ? preset->id : QString(), id);
    }

    void byId_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("found");
        QTest::newRow("icloud") << u"icloud"_s << true;
        QTest::newRow("zoho") << u"zoho"_s << true;
        QTest::newRow("custom") << u"custom"_s << false;
        QTest::newRow("unknown") << u"aol"_s << false;
        QTest::newRow("letter case matters") << u"Gmail"_s << false;
    }

    void byId() {
        QFETCH(QString, id);
        QFETCH(bool, found);
        const auto preset = presetById(id);
        QCOMPARE(preset.has_value(), found);
        if (found) {
            QCOMPARE(preset->id, id);
        }
    }
};

QTEST_GUILESS_MAIN(TestPresets)
#include "tst_presets.moc"
