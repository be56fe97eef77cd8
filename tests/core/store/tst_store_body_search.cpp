// The body index fed by the store against the real server: bodies downloaded for reading
// offline are indexed and found in their word forms; expunges, moves, a new UIDVALIDITY
// and a removed account act on the index; a lost index file is rebuilt at the next start
// from the bodies on disk; and the search needs no connection.

#include <QFile>
#include <QtTest>

#include "core/search/body_index.h"
#include "store_fixture.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

QStringList subjectsFound(MailStore& store, const QString& query) {
    await(store.bodyIndex->flush());
    const std::optional<QList<BodyMatch>> found = await(store._bodySearch(query));
    QStringList out;
    for (const BodyMatch& m : found.value_or(QList<BodyMatch>())) {
        out.append(m.header->subject);
    }
    return out;
}

IndexKey keyOf(MailStore& store, const HeaderPtr& h) {
    const CachePtr* cache = store.caches.find(cacheKey(h->accountId, h->folderPath));
    return IndexKey{h->accountId, h->folderPath, (*cache)->uidValidity.value_or(0), h->uid};
}

}  // namespace

class TestStoreBodySearch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QV_REQUIRE_TESTENV();
        TestEnv::trustTestCa();
    }

    void downloadIndexSearch() {
        const MailUser user = TestEnv::newUser(u"fts"_s);
        TestEnv::deliver(user, makeMessage(u"Анна <anna@x.example>"_s, user.email, u"Квартира"_s,
                                           u"Добрый день! Высылаю письма с договором аренды "
                                           u"квартиры на Лесной. Подпишите, пожалуйста."_s));
        TestEnv::deliver(user, makeMessage(u"Бухгалтерия <buh@x.example>"_s, user.email,
                                           u"Квартал"_s, u"Квартальный отчёт готов."_s));
        TestEnv::deliver(user, makeMessage(u"Shop <shop@x.example>"_s, user.email, u"Order"_s,
                                           u"Two invoices are attached: NEAR(paid) -refund."_s));
        // Large enough that the index reads it back from its file rather than being
        // handed the downloaded source.
        TestEnv::deliver(user, makeMessage(u"Архив <arch@x.example>"_s, user.email, u"Выгрузка"_s,
                                           u"Строка выгрузки.\n"_s.repeated(5000) +
                                               u"В самом конце: гиппопотам."_s));
        // A file name the tokenizer splits into several words ("photo_237.png").
        TestEnv::deliver(user, QByteArrayLiteral("From: Igor <igor@x.example>\r\n"
                                                 "To: x@example.test\r\n"
                                                 "Subject: Photos\r\n"
                                                 "MIME-Version: 1.0\r\n"
                                                 "Content-Type: multipart/mixed; boundary=b\r\n"
                                                 "\r\n"
                                                 "--b\r\n"
                                                 "Content-Type: text/plain\r\n"
                                                 "\r\n"
                                                 "See the attachment.\r\n"
                                                 "--b\r\n"
                                                 "Content-Type: image/png\r\n"
                                                 "Content-Disposition: attachment; "
                                                 "filename=\"photo_237.png\"\r\n"
                                                 "Content-Transfer-Encoding: base64\r\n"
                                                 "\r\n"
                                                 "iVBORw0KGgo=\r\n"
                                                 "--b--\r\n"));
        // Older than the offline range: not downloaded.
        TestEnv::deliver(user, makeMessage(u"Old <old@x.example>"_s, user.email, u"Давнее"_s,
                                           u"Давний договор аренды."_s, {},
                                           u"Mon, 02 Jan 2023 10:00:00 +0300"_s));
        LiveStore s;
        await(s.store->init());
        const AccountPtr a = s.add(user);
        await(s.store->downloadOffline());
        QCOMPARE(s.store->offline.done, 5);
        QCOMPARE(s.store->offline.total, 5);
        QVERIFY(!s.store->offline.running);
        const HeaderPtr flat = s.bySubject(a->id, u"INBOX"_s, u"Квартира"_s);
        QVERIFY(QFile::exists(s.file(s.store->_bodyFile(*flat))));

        // Word forms, ё/е, prefixes, phrases; input syntax is no query syntax.
        QCOMPARE(subjectsFound(*s.store, u"письмо"_s), QStringList{u"Квартира"_s});
        QCOMPARE(subjectsFound(*s.store, u"письмами"_s), QStringList{u"Квартира"_s});
        QCOMPARE(subjectsFound(*s.store, u"отчет"_s), QStringList{u"Квартал"_s});
        QCOMPARE(subjectsFound(*s.store, u"догов*"_s), QStringList{u"Квартира"_s});
        QCOMPARE(subjectsFound(*s.store, u"\"договором аренды\""_s), QStringList{u"Квартира"_s});
        QCOMPARE(subjectsFound(*s.store, u"\"аренды договором\""_s), QStringList{});
        QCOMPARE(subjectsFound(*s.store, u"invoice"_s), QStringList{u"Order"_s});
        QCOMPARE(subjectsFound(*s.store, u"NEAR(paid) -refund"_s), QStringList{u"Order"_s});
        QCOMPARE(subjectsFound(*s.store, u"anna@x.example"_s), QStringList{u"Квартира"_s});
        QCOMPARE(subjectsFound(*s.store, u"гиппопотам"_s), QStringList{u"Выгрузка"_s});
        QCOMPARE(subjectsFound(*s.store, u"photo_237"_s), QStringList{u"Photos"_s});

        // The snippet shows the text around the first match, the words marked.
        const std::optional<QList<BodyMatch>> found = await(s.store->_bodySearch(u"лесной"_s));
        QCOMPARE(found->size(), 1);
        const BodyMatch& m = found->first();
        QVERIFY2(m.snippet.contains(u"договором аренды квартиры на Лесной"_s),
                 qPrintable(m.snippet));
        QCOMPARE(m.marks.size(), 1);
        QCOMPARE(m.snippet.mid(m.marks[0].first, m.marks[0].second), u"Лесной"_s);

        // Without a connection: a new start that never reaches the server.
        s.reopen();
        s.store->autoStart = false;
        await(s.store->init());
        QCOMPARE(subjectsFound(*s.store, u"аренды"_s), QStringList{u"Квартира"_s});
        QVERIFY(s.store->sessions.isEmpty());

        // The index file lost (as after a crash before its first write): the next start
        // indexes the bodies on disk again.
        s.store->dispose();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            QFile::remove(s.file(u"index.sqlite"_s) + QLatin1String(suffix));
        }
        s.reopen();
        s.store->autoStart = false;
        await(s.store->init());
        QCOMPARE(subjectsFound(*s.store, u"отчёты"_s), QStringList{u"Квартал"_s});
    }

    void followsTheServer() {
        const MailUser user = TestEnv::newUser(u"ftskeys"_s);
        TestEnv::doveadm({u"mailbox"_s, u"create"_s, u"-u"_s, user.login, u"Work"_s});
        TestEnv::deliver(user, makeMessage(u"a@x.example"_s, user.email, u"Первое"_s,
                                           u"Смета ремонта кухни."_s));
        TestEnv::deliver(user, makeMessage(u"b@x.example"_s, user.email, u"Второе"_s,
                                           u"Счёт за электричество."_s));
        TestEnv::deliver(
            user, makeMessage(u"c@x.example"_s, user.email, u"Третье"_s, u"Расписание поездов."_s));
        LiveStore s;
        await(s.store->init());
        const AccountPtr a = s.add(user);
        await(s.store->downloadOffline());
        const HeaderPtr first = s.bySubject(a->id, u"INBOX"_s, u"Первое"_s);
        const HeaderPtr second = s.bySubject(a->id, u"INBOX"_s, u"Второе"_s);
        const IndexKey secondKey = keyOf(*s.store, second);
        QCOMPARE(subjectsFound(*s.store, u"смета"_s), QStringList{u"Первое"_s});

        // Expunged on the server: gone from the index at the next synchronisation.
        TestEnv::doveadm({u"expunge"_s, u"-u"_s, user.login, u"mailbox"_s, u"INBOX"_s, u"uid"_s,
                          QString::number(second->uid)});
        await(s.store->refreshAccount(a));
        QCOMPARE(subjectsFound(*s.store, u"счета"_s), QStringList{});
        QVERIFY(!await(s.store->bodyIndex->contains(secondKey)));

        // Moved elsewhere: the row follows it by Message-ID, its body is not fetched again.
        TestEnv::doveadm({u"move"_s, u"-u"_s, user.login, u"Work"_s, u"mailbox"_s, u"INBOX"_s,
                          u"uid"_s, QString::number(first->uid)});
        await(s.store->refreshAccount(a));
        await(s.store->openFolder(a->id, u"Work"_s));
        const HeaderPtr moved = s.bySubject(a->id, u"Work"_s, u"Первое"_s);
        QVERIFY(moved);
        await(s.store->bodyIndex->flush());
        QVERIFY(await(s.store->bodyIndex->contains(keyOf(*s.store, moved))));
        QVERIFY(!QFile::exists(s.file(s.store->_bodyFile(*moved))));
        const std::optional<QList<BodyMatch>> found = await(s.store->_bodySearch(u"ремонт"_s));
        QCOMPARE(found->size(), 1);
        QCOMPARE(found->first().header, moved);
        // Its body file stayed under the old place: the snippet is the header's.
        QCOMPARE(found->first().snippet, moved->snippet);

        // A new UIDVALIDITY of the inbox drops its rows.
        const HeaderPtr third = s.bySubject(a->id, u"INBOX"_s, u"Третье"_s);
        const IndexKey thirdKey = keyOf(*s.store, third);
        QVERIFY(await(s.store->bodyIndex->contains(thirdKey)));
        TestEnv::doveadm({u"mailbox"_s, u"update"_s, u"-u"_s, user.login, u"--uid-validity"_s,
                          QString::number(thirdKey.uidValidity + 1), u"INBOX"_s});
        await(s.store->refreshAccount(a));
        await(s.store->bodyIndex->flush());
        QVERIFY(!await(s.store->bodyIndex->contains(thirdKey)));
        QCOMPARE(subjectsFound(*s.store, u"поезд"_s), QStringList{});

        // A removed account takes its rows with it.
        await(s.store->removeAccount(a->id));
        await(s.store->bodyIndex->flush());
        QCOMPARE(await(s.store->bodyIndex->count()), 0);
        QCOMPARE(subjectsFound(*s.store, u"ремонт"_s), QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestStoreBodySearch)
#include "tst_store_body_search.moc"
