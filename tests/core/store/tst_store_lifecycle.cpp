/*
 * Exercises the store from first start to removal of an account: what it reads from disk, what it
 * saves and when, and what its timers do. A test usually plants JSON files in the fixture's
 * directory, awaits init, then compares the store's fields and the files left behind. Each test
 * function builds its own LiveStore, so no store state passes from one to the next. Files must be
 * planted before init, which reads them. Saves that come later are polled for, since they land
 * after the call that asked for them. Servers are either a closed local port or a scripted one.
 */
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include "../mail_engine/scripted_server.h"
#include "core/store/cache_files.h"
#include "core/store/mail_store.h"
#include "store_fixture.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Creates the missing parent directories first, so callers can name nested paths such as
// cache/gone/INBOX_1.json. The bytes are on disk when it returns, because the QFile closes in its
// destructor. A failed open marks the test as failed, but QVERIFY returns from this helper and not
// from the test that called it.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// An account whose servers refuse every connection at once.
AccountPtr unreachableAccount(const QString& id, quint16 closedPort) {
    auto a = std::make_shared<AccountConfig>();
    a->id = id;
    a->email = id + u"@example.test"_s;
    a->login = a->email;
    a->imapHost = u"127.0.0.1"_s;
    a->imapPort = closedPort;
    a->imapSecurity = Security::none;
    a->smtpHost = u"127.0.0.1"_s;
    a->smtpPort = closedPort;
    a->smtpSecurity = Security::none;
    return a;
}

}  // namespace

class TestStoreLifecycle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The spy is attached before init, otherwise a change signalled during the load would be
    // missed. With no files on disk the settings must come out at their defaults.
    void emptyStart() {
        LiveStore f;
        QSignalSpy changed(f.store.get(), &MailStore::changed);
        await(f.store->init());
        QVERIFY(f.store->loaded);
        QVERIFY(!changed.isEmpty());
        QVERIFY(f.store->accounts.isEmpty());
        QCOMPARE(f.store->settings.syncMinutes, 3);
        QCOMPARE(f.store->settings.theme, u"system"_s);
        QVERIFY(f.store->view == ViewSpec::of(ViewKind::imbox));
        QVERIFY(f.store->tickTimer && f.store->tickTimer->isActive());
        QVERIFY(f.store->syncTimer && f.store->syncTimer->isActive());
    }

    // One bad value costs that value and not the file around it, and a bad file does not stop the
    // rest from loading. Each planted file mixes good and broken content, and the counts below say
    // what survives.
    void loadsWhatItCan() {
        LiveStore f;
        // The second account has neither servers nor ports and is dropped, which leaves one. The
        // first has no login, so its email serves as one, and its "tls" is read as the mode named
        // "ssl".
        writeFile(f.file(u"accounts.json"_s),
                  R"([{"id":"a1","email":"a@x.example","imapHost":"h","imapPort":993,)"
                  R"("smtpHost":"h","smtpPort":465,"imapSecurity":"tls"},)"
                  R"({"id":"broken","email":"b@x.example"}])");
        // Valid JSON of the wrong shape: an array where an object belongs leaves syncMinutes at
        // its default of 3.
        writeFile(f.file(u"settings.json"_s), R"(["not","an","object"])");
        // The number 7 is no rule and is dropped, so two of three entries stay. "Feed" is a string
        // but comes out as "screener", so an entry with such a value is kept and not lost.
        writeFile(f.file(u"rules.json"_s),
                  R"({"a@x.example":"paper","b@x.example":7,"@y":"Feed"})");
        // The flag must be a real boolean: "yes" does not count, its entry goes, and one of the
        // two remains.
        writeFile(f.file(u"meta.json"_s), R"({"a1|<m>":{"rl":true},"a1|<n>":{"rl":"yes"}})");
        writeFile(f.file(u"contacts.json"_s),
                  R"({"names":{"a@x.example":"Анна","b@x.example":3},"sentTo":["a@x.example",1]})");
        // The main file cannot be parsed, so the single entry expected in the outbox can come from
        // the .bak file alone.
        writeFile(f.file(u"outbox.json"_s), "{truncated");
        writeFile(f.file(u"outbox.json.bak"_s), R"([{"id":"o1","accountId":"a1","sendAt":1}])");
        await(f.store->init());
        QCOMPARE(f.store->accounts.size(), 1);
        QCOMPARE(f.store->accounts[0]->login, u"a@x.example"_s);
        QCOMPARE(valueName(f.store->accounts[0]->imapSecurity), u"ssl"_s);
        QCOMPARE(f.store->settings.syncMinutes, 3);
        QCOMPARE(f.store->rules.size(), 2);
        QCOMPARE(valueName(f.store->rules.value(u"@y"_s)), u"screener"_s);
        QCOMPARE(f.store->meta.size(), 1);
        QCOMPARE(f.store->contactNames.size(), 1);
        QVERIFY(f.store->sentTo.contains(u"a@x.example"_s));
        QCOMPARE(f.store->outbox.size(), 1);  // the backup of a broken file
    }

    // The inbox and Sent caches are in memory when the store reports itself loaded;
    // other folders come from their files on first use.
    // The program is closed while the store still reads its files: the actions kept
    // from the last run were not read yet, so their file stays as it is.
    void quitWhileLoadingKeepsThePendingFile() {
        LiveStore f;
        const QByteArray kept =
            R"([{"id":"k1","kind":0,"target":"","items":[{"a":"a1","p":"INBOX","uid":7,"uv":3}]}])";
        writeFile(f.file(u"pending.json"_s), kept);
        // The reader threads are held busy, so the store is surely still reading its
        // files when it is closed (a quick read could otherwise end before init waits).
        QThreadPool* pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        QSemaphore hold;
        // Frees the pool threads even when a QVERIFY below leaves the test early; they would
        // otherwise stay blocked for the tests that follow. On the normal path the semaphore is
        // released twice, and the surplus permits do nothing.
        const auto release = qScopeGuard([&hold, threads] { hold.release(threads); });
        // One blocking job for each thread the pool may have, so work queued afterwards has to
        // wait until the semaphore is released.
        for (int i = 0; i < threads; ++i) {
            pool->start([&hold] { hold.acquire(); });
        }
        // A QCoro task starts running at once and comes back at its first suspension, so init is
        // already under way here although nothing has awaited it.
        QCoro::Task<> loading = f.store->init();
        QVERIFY(!f.store->loaded);
        f.store->shutdown();
        QCOMPARE(readAll(f.file(u"pending.json"_s)), kept);
        hold.release(threads);
        // The load has to finish before the test ends, since the coroutine still works on the
        // store that LiveStore owns. The second comparison shows that a load completing after
        // shutdown does not rewrite the file either.
        await(std::move(loading));
        QCOMPARE(readAll(f.file(u"pending.json"_s)), kept);
    }

    // The check runs inside the changed signal, because looking after init has returned could not
    // tell whether the caches were there at the moment loaded became true.
    void startUpLoadsInboxAndSent() {
        LiveStore f;
        writeFile(f.file(u"accounts.json"_s),
                  R"([{"id":"a1","email":"a@x.example","imapHost":"127.0.0.1","imapPort":1,)"
                  R"("smtpHost":"127.0.0.1","smtpPort":1}])");
        writeFile(f.file(u"folders/a1.json"_s),
                  R"([{"path":"INBOX","name":"INBOX","role":"inbox"},)"
                  R"({"path":"Отправленные","name":"Отправленные","role":"sent"},)"
                  R"({"path":"Work","name":"Work","role":"other"}])");
        // The item names neither account nor folder. The account id checked below must therefore
        // be filled in by the store while loading, and "uv" is what comes back as uidValidity 7.
        const QByteArray cache =
            R"({"uv":7,"old":true,"items":[{"uid":5,"f":{"n":"","e":"x@y"},"d":1}]})";
        // Caches in the JSON form of earlier versions: read, and moved to the binary form.
        for (const QString& path : {u"INBOX"_s, u"Отправленные"_s, u"Work"_s}) {
            writeFile(f.file(jsonCacheFile(u"a1"_s, path)), cache);
        }
        bool checked = false;
        // A QVERIFY in here leaves the lambda and not the test, though it still records the
        // failure. The flag limits the check to the first signal after loading, and the test
        // asserts it afterwards so that a signal that never came cannot pass unnoticed.
        connect(f.store.get(), &MailStore::changed, this, [&] {
            if (f.store->loaded && !checked) {
                checked = true;
                QVERIFY(f.store->caches.contains(u"a1|INBOX"_s));
                QVERIFY(f.store->caches.contains(u"a1|Отправленные"_s));
                QVERIFY(!f.store->caches.contains(u"a1|Work"_s));
            }
        });
        await(f.store->init());
        QVERIFY(checked);
        QCOMPARE((*f.store->caches.find(u"a1|INBOX"_s))->items.size(), 1);
        QCOMPARE((*f.store->caches.find(u"a1|INBOX"_s))->items[0]->accountId, u"a1"_s);
        CachePtr work = await(f.store->_loadCache(u"a1"_s, u"Work"_s));
        QCOMPARE(work->uidValidity, std::optional<qint64>(7));
        // A cache that was never written starts empty.
        CachePtr fresh = await(f.store->_loadCache(u"a1"_s, u"Nowhere"_s));
        QVERIFY(fresh->items.isEmpty() && !fresh->uidValidity && !fresh->olderExhausted);
    }

    // Three updates in a row, with no return to the event loop between them, must end in a single
    // write that holds all three changes.
    void settingsBurstWritesOnce() {
        LiveStore f;
        await(f.store->init());
        f.store->updateSettings([](AppSettings& s) { s.theme = u"dark"_s; });
        f.store->updateSettings([](AppSettings& s) { s.undoSeconds = 7; });
        f.store->updateSettings([](AppSettings& s) { s.blockImages = false; });
        QTRY_VERIFY(QFile::exists(f.file(u"settings.json"_s)));
        // Waits for the save timer to run out before looking for a backup; a second write still
        // pending would otherwise be overlooked.
        QTRY_VERIFY(f.store->saveTimers.value(u"settings"_s)->isActive() == false);
        // A second write would have left the first version as a backup.
        QVERIFY(!QFile::exists(f.file(u"settings.json.bak"_s)));
        const QByteArray written = readAll(f.file(u"settings.json"_s));
        QVERIFY(written.contains(R"("theme":"dark")"));
        QVERIFY(written.contains(R"("undoSeconds":7)"));
        QVERIFY(written.contains(R"("blockImages":false)"));
    }

    // The interval is held between 1 and 120 minutes, and the rows cover below, inside and above
    // that range.
    void syncTimer_data() {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<int>("effective");
        QTest::newRow("0 means every minute") << 0 << 1;
        QTest::newRow("3") << 3 << 3;
        QTest::newRow("500 is capped at 120") << 500 << 120;
    }

    void syncTimer() {
        QFETCH(int, minutes);
        QFETCH(int, effective);
        LiveStore f;
        writeFile(f.file(u"settings.json"_s), u"{\"syncMinutes\":%1}"_s.arg(minutes).toUtf8());
        // Shrinks a minute to one second, so 500 minutes, capped at 120, gives an interval of
        // 120000 ms. It has to be set before init, which starts the timer.
        f.store->clock.minute = std::chrono::milliseconds(1000);
        await(f.store->init());
        QCOMPARE(f.store->syncTimer->interval(), effective * 1000);
        // Only a change of the interval restarts the timer (a new timer takes over).
        const QTimer* running = f.store->syncTimer;
        f.store->updateSettings([](AppSettings& s) { s.theme = u"light"_s; });
        QCOMPARE(f.store->syncTimer, running);
        QVERIFY(running->isActive());
        // Seven differs from the starting value of each row, so this is a real change every time:
        // 7 minutes of 1000 ms make 7000.
        f.store->updateSettings([](AppSettings& s) { s.syncMinutes = 7; });
        QVERIFY(f.store->syncTimer != running);
        QCOMPARE(f.store->syncTimer->interval(), 7000);
    }

    // Nine accounts are the fewest that show the wrap: indexes 0 to 7 go out in turn and the ninth
    // account gets 0 again.
    void accountsGetColoursInTurn() {
        LiveStore f;
        await(f.store->init());
        const quint16 port = closedPort();
        for (int i = 0; i < 9; ++i) {
            await(f.store->addAccount(unreachableAccount(u"acc"_s + QString::number(i), port),
                                      u"pw"_s));
        }
        QCOMPARE(f.store->accounts[7]->colorIndex, 7);
        QCOMPARE(f.store->accounts[8]->colorIndex, 0);
        // Written at once, passwords not among them.
        const QByteArray file = readAll(f.file(u"accounts.json"_s));
        QCOMPARE(file.count(R"("id":)"), 9);
        // Searched with its quotes, so that it matches a whole JSON string and not two letters
        // inside some other word.
        QVERIFY(!file.contains("\"pw\""));
        QCOMPARE(await(f.store->password(u"acc3"_s)), std::optional<QString>(u"pw"_s));
        // Each new account starts a pass, which fails here and records why.
        QTRY_VERIFY(f.store->errors.contains(u"acc8"_s) && !f.store->isSyncing());
        QCOMPARE(f.store->errors.value(u"acc8"_s),
                 u"Нет связи с сервером. Проверьте интернет и адрес сервера."_s);
        for (int i = 0; i < 9; ++i) {
            await(f.store->removeAccount(u"acc"_s + QString::number(i)));
        }
    }

    // No password is ever stored for this account, so the pass must end with the message about the
    // password, not the one about the connection, and must not leave the account marked as
    // syncing.
    void accountWithoutPassword() {
        LiveStore f;
        writeFile(f.file(u"accounts.json"_s),
                  R"([{"id":"nopw","email":"nopw@x.example","imapHost":"127.0.0.1","imapPort":1,)"
                  R"("smtpHost":"127.0.0.1","smtpPort":1}])");
        await(f.store->init());
        await(f.store->refreshAccount(f.store->accounts[0]));
        QCOMPARE(f.store->errors.value(u"nopw"_s),
                 u"Нет пароля для nopw@x.example. Откройте настройки ящика."_s);
        QVERIFY(!f.store->isSyncingAccount(u"nopw"_s));
    }

    // A second account, "kept", goes through the same steps, to show that removal takes what
    // belongs to one id and spares its neighbour.
    void removeAccountLeavesNothing() {
        LiveStore f;
        await(f.store->init());
        const quint16 port = closedPort();
        await(f.store->addAccount(unreachableAccount(u"gone"_s, port), u"secret"_s));
        await(f.store->addAccount(unreachableAccount(u"kept"_s, port), u"secret2"_s));
        // The passes started by addAccount must be over before files are planted, so that they do
        // not interfere with what is checked later.
        QTRY_VERIFY(!f.store->isSyncing());
        writeFile(f.file(u"cache/gone/INBOX_1.json"_s), "{}");
        writeFile(f.file(u"bodies/gone/INBOX_1/0_1.eml"_s), "x");
        writeFile(f.file(u"folders/gone.json"_s), "[]");
        writeFile(f.file(u"folders/kept.json"_s), "[]");
        f.store->caches.insert(u"gone|INBOX"_s, std::make_shared<FolderCache>());
        f.store->caches.insert(u"kept|INBOX"_s, std::make_shared<FolderCache>());
        f.store->meta.insert(u"gone|<m>"_s, LocalMeta{true, false, {}, {}});
        f.store->meta.insert(u"kept|<m>"_s, LocalMeta{true, false, {}, {}});
        // The open view points into the account about to go; after the removal it must have fallen
        // back to the imbox.
        f.store->view = ViewSpec::folder(u"gone"_s, u"INBOX"_s);

        await(f.store->removeAccount(u"gone"_s));
        QCOMPARE(f.store->accounts.size(), 1);
        QVERIFY(!QDir(f.file(u"cache/gone"_s)).exists());
        QVERIFY(!QDir(f.file(u"bodies/gone"_s)).exists());
        QVERIFY(!QFile::exists(f.file(u"folders/gone.json"_s)));
        QVERIFY(QFile::exists(f.file(u"folders/kept.json"_s)));
        QVERIFY(!f.store->caches.contains(u"gone|INBOX"_s));
        QVERIFY(f.store->caches.contains(u"kept|INBOX"_s));
        QVERIFY(!f.store->meta.contains(u"gone|<m>"_s));
        QVERIFY(readAll(f.file(u"meta.json"_s)).contains("kept|<m>"));
        QVERIFY(!readAll(f.file(u"meta.json"_s)).contains("gone|"));
        QVERIFY(!readAll(f.file(u"accounts.json"_s)).contains("\"gone\""));
        QVERIFY(!await(f.store->password(u"gone"_s)));
        QVERIFY(f.store->view == ViewSpec::of(ViewKind::imbox));
        await(f.store->removeAccount(u"kept"_s));
    }

    // A download still under way when its account is removed leaves nothing behind.
    void removedAccountGetsNoBodyBack() {
        const QByteArray source = "Subject: late\r\n\r\nbody\r\n";
        // The script stops at WAIT, after the fetch has been received and before its answer is
        // sent, which gives the test a fixed point at which to remove the account. The literal's
        // announced length has to match the bytes that follow, here 23, so it is taken from
        // source.
        ScriptedServer server(
            {u"S: * OK [CAPABILITY IMAP4rev1] ready"_s, u"C: A1 LOGIN \"u\" \"pw\""_s,
             u"S: A1 OK [CAPABILITY IMAP4rev1] Logged in"_s, u"C: A2 SELECT \"INBOX\""_s,
             u"S: * 1 EXISTS"_s, u"S: * OK [UIDVALIDITY 7] UIDs valid"_s,
             u"S: A2 OK [READ-WRITE] done"_s, u"C: A3 UID FETCH 5 (UID FLAGS BODY.PEEK[])"_s,
             u"WAIT"_s,
             u"S= * 1 FETCH (UID 5 FLAGS () BODY[] {%1}\\r\\n"
             u"Subject: late\\r\\n\\r\\nbody\\r\\n)\\r\\n"_s.arg(source.size()),
             u"S: A3 OK done"_s});
        LiveStore f;
        AccountPtr a = unreachableAccount(u"late"_s, server.port());
        a->login = u"u"_s;
        // Set directly, without init or addAccount: the latter starts a pass of its own, whose
        // commands the script does not expect.
        f.store->accounts = {a};
        await(f.store->secrets.write(u"pw_"_s + a->id, u"pw"_s));
        auto h = std::make_shared<MailHeader>();
        h->accountId = a->id;
        h->folderPath = u"INBOX"_s;
        h->uid = 5;
        QCoro::Task<std::shared_ptr<MailBody>> loading = f.store->loadBody(h);
        QTRY_VERIFY(server.waiting());  // the message is on its way
        await(f.store->removeAccount(a->id));
        server.proceed();
        // The answer arrives after the removal, so the load must end in the error for a removed
        // account rather than hand out the body or write it to disk.
        QCOMPARE(errorMessage(awaitError(std::move(loading))), u"Ящик удалён"_s);
        QVERIFY(!QDir(f.file(u"bodies"_s)).exists());
        QVERIFY(!f.store->caches.contains(u"late|INBOX"_s));
        QVERIFY(f.store->bodyCache.isEmpty());
    }

    // When its time has come, a snoozed message wakes as unread and the snooze time
    // leaves the metadata file.
    void tickWakesSnoozed() {
        LiveStore f;
        await(f.store->init());
        auto h = std::make_shared<MailHeader>();
        h->accountId = u"old"_s;  // no such account: the flag stays local
        h->folderPath = u"INBOX"_s;
        h->uid = 3;
        h->seen = true;
        h->messageId = u"<s@x>"_s;
        auto cache = std::make_shared<FolderCache>();
        cache->items = {h};
        f.store->caches.insert(u"old|INBOX"_s, cache);
        f.store->clock.fixedNow = 1'000'000;
        f.store->snooze(h, 2'000'000);
        // The note keeps the metadata entry alive once the snooze time is gone, so the last two
        // checks can tell a removed field from a removed entry.
        f.store->setNote(h, u"note"_s);
        QTRY_VERIFY(readAll(f.file(u"meta.json"_s)).contains("\"sz\":2000000"));
        // Exactly the snooze time and not a moment later: a message is due as soon as the clock
        // reaches it. The store's own tick has to notice this, which is why init was needed.
        f.store->clock.fixedNow = 2'000'000;
        QSignalSpy changed(f.store.get(), &MailStore::changed);
        QVERIFY(changed.wait());
        QVERIFY(!h->seen);
        QVERIFY(!f.store->metaOf(*h).snoozeUntil);
        QTRY_VERIFY(!readAll(f.file(u"meta.json"_s)).contains("\"sz\""));
        QVERIFY(readAll(f.file(u"meta.json"_s)).contains("\"n\":\"note\""));
    }
};

// Gives the tests a core application without a GUI; its event loop is what drives the timers,
// sockets and coroutines they wait on.
QTEST_GUILESS_MAIN(TestStoreLifecycle)
#include "tst_store_lifecycle.moc"
