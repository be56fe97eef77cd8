// ImapSession against each IMAP server of the test environment: lenient Dovecot and
// strict Cyrus (bare LF and NUL refused in APPEND, lower-case special-use attributes,
// "/" separator with other users' and shared namespaces, LOGINDISABLED after login).
// Every case runs once per server.

#include <QtTest>

#include "core/errors.h"
#include "core/imap/connection.h"
#include "core/mail_engine/header_lists.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// Drives an ImapSession against a real server as one client while TestEnv plays the others: it
// seeds mail, changes it behind the session's back and reads the server's state for comparison.
// Rows are made per server and currentImapServer() gives the row's one, so a case needs a _data
// slot even without data of its own. Cases take a new user, so a fresh folder hands out UIDs from
// 1 in order of delivery and tests can name them outright. A FolderCache carries one folder's
// state from pass to pass.
AccountConfig accountFor(const ImapServer& server, const MailUser& user,
                         Security security = Security::none) {
    AccountConfig c;
    c.id = u"acc_"_s + user.login;
    c.email = user.email;
    c.login = user.login;
    c.imapHost = server.host;
    // Implicit TLS has its own port; STARTTLS begins on the cleartext one and upgrades there.
    c.imapPort = security == Security::ssl ? server.tlsPort : server.port;
    c.imapSecurity = security;
    // With this off, the TLS cases depend on initTestCase() having made the test CA trusted.
    c.allowBadCertificate = false;
    return c;
}

QByteArray message(int minute, const QString& subject, const QString& body) {
    // The minute fixes the Date header: message(10, ...) is dated 00:10 UTC on 1 January 2024, so
    // a higher number is a newer message, however long the delivery took.
    const QDateTime when = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(minute * 60);
    return makeMessage(u"Анна Петрова <anna@example.ru>"_s, u"me@example.test"_s, subject, body, {},
                       when.toString(Qt::RFC2822Date));
}

void fill(const ImapServer& server, const MailUser& user, const QString& folder, int count,
          int first = 0) {
    // i is minute, subject and text at once. A count of 4 gives Письмо 0 to Письмо 3, UIDs 1 to 4
    // in an empty folder, and a later call with count 1 and first 50 adds Письмо 50, newer than
    // those.
    for (int i = first; i < first + count; ++i) {
        TestEnv::deliver(server, user,
                         message(i, u"Письмо %1"_s.arg(i), u"Привет, это текст номер %1."_s.arg(i)),
                         folder);
    }
}

// insert() replaces an equal key, so a path listed twice would count once here.
QHash<QString, FolderInfo> byPath(const QList<FolderInfo>& folders) {
    QHash<QString, FolderInfo> out;
    for (const FolderInfo& f : folders) {
        out.insert(f.path, f);
    }
    return out;
}

}  // namespace

class TestImapServers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QV_REQUIRE_TESTENV();
        TestEnv::trustTestCa();
    }

    // Special-use folders by their attributes in either case, "/" paths, and other users'
    // or shared folders kept out of the user's own.
    void foldersAndRoles_data() { addImapServerRows(); }
    void foldersAndRoles() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"roles"_s);
        const MailUser other = TestEnv::newUser(u"owner"_s);
        TestEnv::imapAs(server, user, {"CREATE " + quotedMailbox(u"Работа/Отчёты"_s)});
        // The rights lrs let the first user look up and read the folder and keep seen flags in it.
        // Without this share, the check below on other users' paths would have little to find on
        // Cyrus.
        if (server.isCyrus()) {
            // Another user shares a folder: it shows under "Other Users/".
            TestEnv::imapAs(
                server, other,
                {"CREATE \"Shared\"", "SETACL \"Shared\" " + user.login.toUtf8() + " lrs"});
        }
        ImapSession session(accountFor(server, user), user.password);
        const QList<FolderInfo> folders = await(session.listFolders());
        const QHash<QString, FolderInfo> paths = byPath(folders);
        QCOMPARE(folders.first().role, FolderRole::inbox);
        QCOMPARE(paths.value(u"Drafts"_s).role, FolderRole::drafts);
        QCOMPARE(paths.value(u"Sent"_s).role, FolderRole::sent);
        QCOMPARE(paths.value(u"Trash"_s).role, FolderRole::trash);
        QCOMPARE(paths.value(u"Junk"_s).role, FolderRole::junk);
        QCOMPARE(paths.value(u"Archive"_s).role, FolderRole::archive);
        // value() gives a default FolderInfo for a path that is not there, so this also proves
        // that the folder was listed. The name is the last segment after the separator.
        QCOMPARE(paths.value(u"Работа/Отчёты"_s).name, u"Отчёты"_s);
        for (const FolderInfo& f : folders) {
            QVERIFY2(!f.path.contains(other.login) && !f.path.startsWith(u"Other Users"_s) &&
                         !f.path.startsWith(u"Shared Folders"_s),
                     qPrintable(f.path));
        }
        // Re-listing gives the same folders.
        QCOMPARE(byPath(await(session.listFolders())).keys().size(), paths.size());
    }

    // First sync, then changes made by another client: a flag, an expunge, a new
    // message (CONDSTORE/QRESYNC where offered), then an emptied folder.
    void syncAndResync_data() { addImapServerRows(); }
    void syncAndResync() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"resync"_s);
        fill(server, user, u"INBOX"_s, 4);
        ImapSession session(accountFor(server, user), user.password);
        auto cache = std::make_shared<FolderCache>();
        const SyncResult first = await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(first.added.size(), 4);
        QCOMPARE(cache->items.first()->snippet, u"Привет, это текст номер 3."_s);
        // Held across the next pass on purpose: the check of flagged->flagged below passes only if
        // the pass changes this very object and does not replace it in the cache.
        const HeaderPtr flagged = bySubject(cache->items, u"Письмо 1"_s);
        // UID 3 is Письмо 2, so the flag on Письмо 1 (UID 2) lands on a message that stays. UIDs
        // do not shift after the EXPUNGE, as sequence numbers would.
        TestEnv::imapAs(
            server, user,
            {"SELECT INBOX", "UID STORE 3 +FLAGS.SILENT (\\Deleted)", "EXPUNGE",
             "UID STORE " + QByteArray::number(flagged->uid) + " +FLAGS.SILENT (\\Flagged)"});
        fill(server, user, u"INBOX"_s, 1, 50);
        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, 300));
        // One of each: the cache holds 4 - 1 + 1 = 4 messages afterwards, the number the emptied
        // folder reports as removed below.
        QCOMPARE(result.removed, 1);
        QCOMPARE(result.changed, 1);
        QCOMPARE(result.added.size(), 1);
        QVERIFY(flagged->flagged);
        QVERIFY(!uidsOf(cache->items).contains(3));
        QVERIFY(!await(session.syncFolder(u"INBOX"_s, cache, 300)).any());

        TestEnv::imapAs(server, user,
                        {"SELECT INBOX", "STORE 1:* +FLAGS.SILENT (\\Deleted)", "EXPUNGE"});
        const SyncResult emptied = await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(emptied.removed, 4);
        QVERIFY(cache->items.isEmpty());
    }

    // Flags, move to another folder and back (the undo), delete for good.
    void flagsMoveAndDelete_data() { addImapServerRows(); }
    void flagsMoveAndDelete() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"move"_s);
        fill(server, user, u"INBOX"_s, 3);
        ImapSession session(accountFor(server, user), user.password);
        auto inbox = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, inbox, 300));
        // $Important is a keyword, a flag without a backslash, and goes in the same call as the
        // system flag. The last argument true adds the flags.
        await(session.setFlags(u"INBOX"_s, {1, 2}, {u"\\Seen"_s, u"$Important"_s}, true));
        QCOMPARE(TestEnv::uidsOn(server, user, u"INBOX"_s, "SEEN"), (QList<qint64>{1, 2}));

        await(session.move(u"INBOX"_s, {1, 3}, u"Archive"_s));
        QCOMPARE(TestEnv::uidsOn(server, user, u"INBOX"_s), QList<qint64>{2});
        QCOMPARE(TestEnv::uidsOn(server, user, u"Archive"_s).size(), 2);
        const SyncResult after = await(session.syncFolder(u"INBOX"_s, inbox, 300));
        QCOMPARE(after.removed, 2);

        // Undo: back from the archive.
        auto archive = std::make_shared<FolderCache>();
        // Messages get new UIDs in the target folder, so 1 and 3 mean nothing in the archive: it
        // is synced to learn the UIDs the move back needs.
        await(session.syncFolder(u"Archive"_s, archive, 300));
        await(session.move(u"Archive"_s, uidsOf(archive->items), u"INBOX"_s));
        QCOMPARE(TestEnv::uidsOn(server, user, u"INBOX"_s).size(), 3);
        QVERIFY(TestEnv::uidsOn(server, user, u"Archive"_s).isEmpty());

        await(session.syncFolder(u"INBOX"_s, inbox, 300));
        QCOMPARE(inbox->items.size(), 3);
        // UID 2 stayed in the INBOX throughout and still names the same message, while the two
        // that came back have new UIDs.
        await(session.expungeMessages(u"INBOX"_s, {2}));
        QCOMPARE(TestEnv::uidsOn(server, user, u"INBOX"_s).size(), 2);
    }

    // Drafts and Sent copies: the source as the composer or another program made it,
    // bare LF lines and a NUL byte included, is stored by either server and reads back.
    void appendSources_data() {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("text");
        // Bare LF is the raw form, and the CRLF row derives its own from it. The subject is
        // unencoded UTF-8, and %1 waits for the login of the row's user.
        const QByteArray head =
            "From: me@example.test\nTo: ann@example.ru\nSubject: Копия\n"
            "Message-ID: <append-%1@example.test>\nMIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Content-Transfer-Encoding: 8bit\n\n";
        for (const QString& server : imapServerNames()) {
            QTest::addRow("%s/CRLF", qPrintable(server))
                << QByteArray(head).replace("\n", "\r\n") + "Строка 1\r\nСтрока 2\r\n"
                << u"Строка 1\nСтрока 2"_s;
            QTest::addRow("%s/bare LF", qPrintable(server)) << head + "Строка 1\nСтрока 2\n"
                                                            << u"Строка 1\nСтрока 2"_s;
            // A lone \r between the lines has to come back as a line break, not vanish and join
            // them.
            QTest::addRow("%s/bare CR and mixed", qPrintable(server))
                << head + "Строка 1\rСтрока 2\r\n"
                << u"Строка 1\nСтрока 2"_s;
            // QByteArray(1, '\0') makes the byte explicitly, since a NUL inside a string literal
            // would end it on conversion. The expected text shows it gone without a trace.
            QTest::addRow("%s/NUL byte", qPrintable(server))
                << head + "Строка 1" + QByteArray(1, '\0') + "\nСтрока 2\n"
                << u"Строка 1\nСтрока 2"_s;
        }
    }
    void appendSources() {
        QFETCH(QByteArray, source);
        QFETCH(QString, text);
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"append"_s);
        ImapSession session(accountFor(server, user), user.password);
        // Gives the Message-ID a value of its own per user, for the hasMessageId() check at the
        // end.
        source.replace("%1", user.login.toUtf8());
        await(session.append(u"Sent"_s, source, {u"\\Seen"_s}));
        await(session.append(u"Drafts"_s, source, {u"\\Seen"_s, u"\\Draft"_s}));
        for (const QString& folder : {u"Sent"_s, u"Drafts"_s}) {
            auto cache = std::make_shared<FolderCache>();
            await(session.syncFolder(folder, cache, 150));
            QCOMPARE(cache->items.size(), 1);
            QVERIFY(cache->items.first()->seen);
            QCOMPARE(cache->items.first()->subject, u"Копия"_s);
            const mime::Message full = await(session.fetchFull(folder, cache->items.first()->uid));
            const MailBody body = parseBody(full);
            // A body without text becomes an empty string and fails the comparison. Dropping \r
            // and trimming leaves the break between the two lines as the thing compared.
            QString read = body.text.value_or(QString());
            read.remove(u'\r');
            QCOMPARE(read.trimmed(), text);
            QVERIFY(await(session.hasMessageId(folder, *cache->items.first()->messageId)));
        }
    }

    // Body download and server search (a Cyrillic word goes as a UTF-8 literal).
    void bodiesAndSearch_data() { addImapServerRows(); }
    void bodiesAndSearch() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"search"_s);
        fill(server, user, u"INBOX"_s, 3);
        TestEnv::deliver(server, user, message(10, u"Сказка"_s, u"Пришла Снегурочка."_s));
        ImapSession session(accountFor(server, user), user.password);
        // The body has the word with a capital letter; the lower-case query has to find it all the
        // same.
        const QList<HeaderPtr> found = await(session.search(u"INBOX"_s, u"снегурочка"_s));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first()->subject, u"Сказка"_s);
        QVERIFY(await(session.search(u"INBOX"_s, u"nothing-like-this"_s)).isEmpty());
        const mime::Message full = await(session.fetchFull(u"INBOX"_s, found.first()->uid));
        QCOMPARE(parseBody(full).text->trimmed(), u"Пришла Снегурочка."_s);
        const QByteArray source = await(session.fetchSource(u"INBOX"_s, 1));
        QVERIFY(source.contains("Subject: "));
    }

    // TLS: implicit on its own port, and STARTTLS on the cleartext one; the CA is the
    // server's own.
    void tlsLogin_data() {
        QTest::addColumn<int>("security");
        for (const QString& server : imapServerNames()) {
            QTest::addRow("%s/implicit", qPrintable(server)) << int(Security::ssl);
            QTest::addRow("%s/STARTTLS", qPrintable(server)) << int(Security::starttls);
        }
    }
    void tlsLogin() {
        QFETCH(int, security);
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"tls"_s);
        fill(server, user, u"INBOX"_s, 1);
        ImapSession session(accountFor(server, user, Security(security)), user.password);
        await(session.testLogin());
        auto cache = std::make_shared<FolderCache>();
        QCOMPARE(await(session.syncFolder(u"INBOX"_s, cache, 10)).added.size(), 1);
    }

    // Folders other programs made with names outside ASCII, with "&" (sent as "&-"),
    // and with the separator of the other server ("." on a "/" server).
    void foreignFolderNames_data() {
        QTest::addColumn<QString>("name");
        for (const QString& server : imapServerNames()) {
            QTest::addRow("%s/Cyrillic", qPrintable(server)) << u"Входящие от Пети"_s;
            QTest::addRow("%s/ampersand", qPrintable(server)) << u"R&D"_s;
            QTest::addRow("%s/ampersand and Cyrillic", qPrintable(server)) << u"Счета & акты"_s;
            // On a server with / as separator the dot is an ordinary character: the folder stays
            // one level and its name equals its path.
            QTest::addRow("%s/other separator", qPrintable(server)) << u"v1.2 отчёты"_s;
        }
    }
    void foreignFolderNames() {
        QFETCH(QString, name);
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"names"_s);
        // The delivery is the first to name the folder here, so the way its name is encoded on the
        // server is not the session's doing.
        TestEnv::deliver(server, user, message(1, u"Внутри"_s, u"текст"_s), name);
        ImapSession session(accountFor(server, user), user.password);
        const QHash<QString, FolderInfo> paths = byPath(await(session.listFolders()));
        QVERIFY2(paths.contains(name), qPrintable(paths.keys().join(u", "_s)));
        QCOMPARE(paths.value(name).name, name);
        auto cache = std::make_shared<FolderCache>();
        const SyncResult result = await(session.syncFolder(name, cache, 10));
        QCOMPARE(result.added.size(), 1);
        QCOMPARE(result.added.first()->folderPath, name);
        // The client's own move into it lands there.
        fill(server, user, u"INBOX"_s, 1);
        // The folder then holds the delivered message and the moved one, so the session encoded
        // the name to the same folder the delivery used.
        await(session.move(u"INBOX"_s, {1}, name));
        QCOMPARE(TestEnv::uidsOn(server, user, name).size(), 2);
    }

    // A folder deleted by another client while this one has it selected: the next pass
    // fails with a clear error, the cache keeps what it had, and the rest goes on.
    void folderDeletedWhileSelected_data() { addImapServerRows(); }
    void folderDeletedWhileSelected() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"gone"_s);
        fill(server, user, u"Work"_s, 2);
        fill(server, user, u"INBOX"_s, 1);
        ImapSession session(accountFor(server, user), user.password);
        auto work = std::make_shared<FolderCache>();
        // Leaves Work selected, so that the deletion hits a session in the middle of using it.
        await(session.syncFolder(u"Work"_s, work, 10));
        QCOMPARE(work->items.size(), 2);
        TestEnv::imapAs(server, user, {"DELETE \"Work\""});
        // awaitError() gives the exception, or null if the call succeeds. No type is asked for,
        // just a message that is not empty, so the servers may fail in different ways.
        const std::exception_ptr error = awaitError(session.syncFolder(u"Work"_s, work, 10));
        QVERIFY(error);
        QVERIFY(!errorMessage(error).isEmpty());
        // The same session object goes on from here, so the failed pass must not have left it
        // unusable.
        QVERIFY(!byPath(await(session.listFolders())).contains(u"Work"_s));
        auto inbox = std::make_shared<FolderCache>();
        QCOMPARE(await(session.syncFolder(u"INBOX"_s, inbox, 10)).added.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestImapServers)
#include "tst_imap_servers.moc"
