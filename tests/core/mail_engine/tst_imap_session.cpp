// ImapSession against the real Dovecot of the test environment (and its twin without
// MOVE/UIDPLUS, whose raw log shows the commands actually sent); the cases that depend
// on the server's answers run against Cyrus too.

#include <QDateTime>
#include <QDir>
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
using namespace std::chrono_literals;
using imap::Command;

namespace {

// Seeds folders over a bare imap::Connection, changes them with doveadm or a second client, and
// checks what an ImapSession makes of it through its results, its FolderCache, the server's own
// search and the log of commands sent. Two Dovecots are in play: nomove picks the one without MOVE
// and UIDPLUS, and fill(), accountFor() and doveadm() in one test have to name the same one. Cases
// that count UIDs take a new user, so UIDs start at 1 and follow the seeding order. The CA stays
// untrusted until certificates(), which therefore has to come last.
AccountConfig accountFor(const MailUser& user, bool nomove = false) {
    AccountConfig c;
    c.id = u"acc_"_s + user.login;
    c.email = user.email;
    c.login = user.login;
    c.imapHost = TestEnv::host();
    c.imapPort = TestEnv::port(nomove ? "IMAP_NOMOVE_PORT" : "IMAP_PORT");
    c.imapSecurity = Security::none;
    return c;
}

// The same on the named IMAP server (its cleartext port).
AccountConfig accountFor(const ImapServer& server, const MailUser& user) {
    AccountConfig c = accountFor(user);
    c.imapHost = server.host;
    c.imapPort = server.port;
    return c;
}

// A message dated `minute` minutes into 2024, so that date order is delivery order.
QByteArray message(int minute, const QString& subject, const QString& body,
                   const QString& extra = {}) {
    // Minutes run past the hour: 349 gives 05:49 UTC on 1 January 2024. The Date header set here
    // is what the newest-first checks rely on.
    const QDateTime when = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(minute * 60);
    return makeMessage(u"Анна Петрова <anna@example.ru>"_s, u"me@example.test"_s, subject, body,
                       extra, when.toString(Qt::RFC2822Date));
}

// The parameters are taken by value because a coroutine keeps its own copies of those; a reference
// could point at an object that is gone when the coroutine resumes after a co_await.
QCoro::Task<> appendAll(QString host, quint16 port, MailUser user, QString folder,
                        QList<QByteArray> messages) {
    imap::Connection c;
    co_await c.open(host, port, Security::none, false);
    co_await c.login(user.login, user.password);
    // INBOX exists from the start; other folders may or may not. A refused CREATE is taken to mean
    // that the folder is there, and if it had another reason the APPEND below fails and tells.
    // Exceptions other than ImapError pass through.
    if (folder != u"INBOX"_s) {
        try {
            co_await c.execute(Command("CREATE").mailbox(folder));
        } catch (const imap::ImapError&) {
            // already there
        }
    }
    // One MULTIAPPEND for all of them.
    Command append("APPEND");
    // The literals are added in list order, and UIDs ascend in that order: the first message
    // becomes UID 1 in a new folder. The list must not be empty, as an APPEND needs at least one
    // message.
    append.mailbox(folder);
    for (const QByteArray& m : messages) {
        append.literal(m);
    }
    co_await c.execute(append);
    co_await c.logout(5s);
}

void fill(const MailUser& user, const QString& folder, const QList<QByteArray>& messages,
          bool nomove = false) {
    await(appendAll(TestEnv::host(),
                    quint16(TestEnv::port(nomove ? "IMAP_NOMOVE_PORT" : "IMAP_PORT")), user, folder,
                    messages));
}

void fill(const ImapServer& server, const MailUser& user, const QString& folder,
          const QList<QByteArray>& messages) {
    await(appendAll(server.host, server.port, user, folder, messages));
}

// A message has its minute as the number in subject and text. numbered(4) put into an empty folder
// gives Письмо 0 to 3 as UIDs 1 to 4, so there the number is the UID minus one; numbered(1, 50)
// gives Письмо 50 alone.
QList<QByteArray> numbered(int count, int firstMinute = 0, const QString& word = u"текст"_s) {
    QList<QByteArray> out;
    for (int i = 0; i < count; ++i) {
        out.append(message(firstMinute + i, u"Письмо %1"_s.arg(firstMinute + i),
                           u"Привет, это %1 номер %2."_s.arg(word).arg(firstMinute + i)));
    }
    return out;
}

// Matches from the start of the line, which keeps a plain EXPUNGE apart from UID EXPUNGE.
int countStarting(const QStringList& lines, const QString& prefix) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString& l) { return l.startsWith(prefix); }));
}

// UIDs of the messages of a folder on the server that match `query`, ascending.
QList<qint64> uidsOnServer(const MailUser& user, const QString& folder, bool nomove,
                           const QString& query = u"ALL"_s) {
    const QByteArray out =
        TestEnv::doveadm({u"search"_s, u"-u"_s, user.login, u"mailbox"_s, folder, query}, nomove);
    QList<qint64> uids;
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');  // "<guid> <uid>"
        if (fields.size() >= 2) {
            uids.append(fields[1].toLongLong());
        }
    }
    std::sort(uids.begin(), uids.end());
    return uids;
}

// The rows of the snippet cases on one server.
void addSnippetRows(const QByteArray& server) {
    const auto newRow = [&server](const char* name) -> QTestData& {
        return QTest::addRow("%s/%s", server.constData(), name);
    };
    // The = at the end of the encoded line is a soft break: it joins the lines, and the space
    // before it stays as the one between the words.
    newRow("plain, quoted-printable")
        << QByteArray(
               "Content-Type: text/plain; charset=utf-8\r\n"
               "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
               "=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82 =\r\n=D0=BC=D0=B8=D1=80\r\n")
        << u"Привет мир"_s;
    // The HTML comes first here, so taking the first text part would give "HTML text"; the plain
    // one is part 2.
    newRow("alternative takes the plain part")
        << QByteArray(
               "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
               "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>HTML text</p>\r\n"
               "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain text\r\n"
               "--a--\r\n")
        << u"Plain text"_s;
    // The bytes from \xcf to \xf2 are Привет in windows-1251, so the result needs base64, the
    // charset and the HTML undone in that order. The style rules must not show up, and the two
    // paragraphs are parted by a space.
    newRow("HTML only, windows-1251 in base64")
        << QByteArray(
               "Content-Type: text/html; charset=windows-1251\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n") +
               QByteArray(
                   "<html><head><style>p{}</style></head><body><p>\xcf\xf0\xe8\xe2\xe5\xf2"
                   "</p><p>world</p></body></html>")
                   .toBase64() +
               "\r\n"
        << u"Привет world"_s;
    // A text part marked as an attachment is not the message's body, and the image has no text, so
    // the snippet is empty and not "notes".
    newRow("the only text part is an attachment")
        << QByteArray(
               "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
               "--m\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
               "notes\r\n--m\r\nContent-Type: image/png\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--m--\r\n")
        << QString();
}

}  // namespace

class TestImapSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The test CA is left untrusted here: the rows of certificates() that refuse a self-signed
    // certificate or let it through would mean nothing otherwise.
    void initTestCase() { QV_REQUIRE_TESTENV(); }

    void foldersAndRoles() {
        const MailUser user = TestEnv::newUser(u"roles"_s);
        // The two Russian names rival Sent and Trash for their roles; Parent/Child brings a parent
        // that cannot be opened itself.
        for (const QString& f : {u"Отправленные"_s, u"Корзина"_s, u"Parent/Child"_s}) {
            TestEnv::doveadm({u"mailbox"_s, u"create"_s, u"-u"_s, user.login, f});
        }
        ImapSession session(accountFor(user), user.password);
        const QList<FolderInfo> folders = await(session.listFolders());
        QHash<QString, FolderInfo> byPath;
        QStringList order;
        for (const FolderInfo& f : folders) {
            byPath.insert(f.path, f);
            order.append(f.path);
        }
        QCOMPARE(folders.first().path, u"INBOX"_s);
        QCOMPARE(folders.first().role, FolderRole::inbox);
        QCOMPARE(byPath.value(u"Drafts"_s).role, FolderRole::drafts);
        QCOMPARE(byPath.value(u"Junk"_s).role, FolderRole::junk);
        QCOMPARE(byPath.value(u"Archive"_s).role, FolderRole::archive);
        QVERIFY(!byPath.contains(u"Parent"_s));  // \Noselect container
        // A name that suggests no role gives other, yet unlike its parent the folder can be
        // selected.
        QCOMPARE(byPath.value(u"Parent/Child"_s).role, FolderRole::other);
        QVERIFY(byPath.value(u"Parent/Child"_s).selectable);
        QCOMPARE(byPath.value(u"Работа/Отчёты"_s).name, u"Отчёты"_s);

        // Sent and Отправленные both claim `sent` (special use, name): the one the server
        // lists first keeps it. Likewise Trash and Корзина.
        imap::Connection raw;
        // The session sorts its list for display, so the order the server used has to come from a
        // LIST of its own on a second connection.
        await(
            raw.open(TestEnv::host(), quint16(TestEnv::port("IMAP_PORT")), Security::none, false));
        await(raw.login(user.login, user.password));
        const imap::CommandResult listed = await(
            raw.execute(Command("LIST").string(QByteArrayView("")).string(QByteArrayView("*"))));
        QStringList serverOrder;
        for (const imap::Response& r : listed.untagged) {
            if (const auto* l = std::get_if<imap::ListResponse>(&r)) {
                serverOrder.append(l->path);
            }
        }
        // Both paths have to be in the list: indexOf() gives -1 for one that is missing, and that
        // would win.
        const auto firstOf = [&](const QString& a, const QString& b) {
            return serverOrder.indexOf(a) < serverOrder.indexOf(b) ? a : b;
        };
        const QString sent = firstOf(u"Sent"_s, u"Отправленные"_s);
        const QString trash = firstOf(u"Trash"_s, u"Корзина"_s);
        QCOMPARE(byPath.value(sent).role, FolderRole::sent);
        // The loser falls back to other, so the role is not given to two folders.
        QCOMPARE(byPath.value(sent == u"Sent"_s ? u"Отправленные"_s : u"Sent"_s).role,
                 FolderRole::other);
        QCOMPARE(byPath.value(trash).role, FolderRole::trash);
        QCOMPARE(byPath.value(trash == u"Trash"_s ? u"Корзина"_s : u"Trash"_s).role,
                 FolderRole::other);

        // Display order: role rank, then names.
        int lastRank = -1;
        static const QList<FolderRole> rank = {
            FolderRole::inbox, FolderRole::drafts, FolderRole::sent, FolderRole::archive,
            FolderRole::junk,  FolderRole::trash,  FolderRole::other};
        for (const FolderInfo& f : folders) {
            // The position in rank is the sort key. It may repeat, as with several folders of the
            // role other, but must not fall; starting at -1 lets the first folder through. A role
            // missing from the list would give -1 and fail after INBOX.
            const int r = int(rank.indexOf(f.role));
            QVERIFY2(r >= lastRank, qPrintable(order.join(u", "_s)));
            lastRank = r;
        }

        // A Cyrillic folder is selected by its modified UTF-7 name.
        TestEnv::deliver(user, message(1, u"Отчёт"_s, u"Квартальный отчёт."_s), u"Работа/Отчёты"_s);
        auto cache = std::make_shared<FolderCache>();
        const SyncResult result = await(session.syncFolder(u"Работа/Отчёты"_s, cache, 150));
        QCOMPARE(result.added.size(), 1);
        QCOMPARE(result.added.first()->folderPath, u"Работа/Отчёты"_s);
        QCOMPARE(result.added.first()->subject, u"Отчёт"_s);
    }

    void firstFill_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("added");
        QTest::addColumn<bool>("exhausted");
        for (const QString& server : imapServerNames()) {
            const QByteArray name = server.toLatin1();
            QTest::addRow("%s/limit above the count", name.constData()) << 5 << 10 << 5 << true;
            // A full batch does not by itself mean that more is left: with 5 of 5 fetched nothing
            // older remains and the folder is exhausted. With 3 of 5, UIDs 1 and 2 are still to
            // come.
            QTest::addRow("%s/limit equal to the count", name.constData()) << 5 << 5 << 5 << true;
            QTest::addRow("%s/limit below the count", name.constData()) << 5 << 3 << 3 << false;
        }
    }

    void firstFill() {
        QFETCH(int, count);
        QFETCH(int, limit);
        QFETCH(int, added);
        QFETCH(bool, exhausted);
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"fill"_s);
        fill(server, user, u"INBOX"_s, numbered(count));
        ImapSession session(accountFor(server, user), user.password);
        auto cache = std::make_shared<FolderCache>();
        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, limit));
        QCOMPARE(result.added.size(), added);
        QCOMPARE(result.removed, 0);
        QCOMPARE(result.changed, 0);
        QCOMPARE(cache->items.size(), added);
        QCOMPARE(cache->olderExhausted, exhausted);
        QVERIFY(cache->uidValidity.has_value());
        // Newest first, the newest messages of the folder.
        QCOMPARE(cache->items.first()->subject, u"Письмо %1"_s.arg(count - 1));
        // With 5 messages and 3 added, the cache holds Письмо 4, 3 and 2: the first is count - 1
        // and the last count - added. Had the session taken the oldest instead, the last would be
        // Письмо 0.
        QCOMPARE(cache->items.last()->subject, u"Письмо %1"_s.arg(count - added));
        const HeaderPtr h = cache->items.first();
        QCOMPARE(h->accountId, u"acc_"_s + user.login);
        QCOMPARE(h->from.name, u"Анна Петрова"_s);
        QCOMPARE(h->from.email, u"anna@example.ru"_s);
        QCOMPARE(h->to.size(), 1);
        QVERIFY(h->messageId && h->messageId->startsWith(u'<'));
        QVERIFY(!h->replyTo);
        QVERIFY(!h->seen);
        QVERIFY(h->size > 0);
        QCOMPARE(h->snippet, u"Привет, это текст номер %1."_s.arg(count - 1));
        // The date comes from the Date header, minute count - 1, and not from the time of the
        // APPEND.
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(h->date, Qt::UTC),
                 QDateTime(QDate(2024, 1, 1), QTime(0, count - 1), Qt::UTC));
    }

    void uidValidityChange() {
        const MailUser user = TestEnv::newUser(u"uidv"_s);
        fill(user, u"Test"_s, numbered(3));
        ImapSession session(accountFor(user), user.password);
        auto cache = std::make_shared<FolderCache>();
        // A limit of 2 for 3 messages leaves the cache not exhausted, so the true expected at the
        // end can only come from the new folder.
        await(session.syncFolder(u"Test"_s, cache, 2));
        const auto before = cache->uidValidity;
        QCOMPARE(cache->items.size(), 2);
        QVERIFY(!cache->olderExhausted);
        // The folder is made anew: its UIDs start again under a new UIDVALIDITY.
        TestEnv::doveadm({u"mailbox"_s, u"delete"_s, u"-u"_s, user.login, u"Test"_s});
        // fill() creates the folder again. Its one message has a UID the old folder may have used
        // as well, which is why the cached headers cannot be matched by UID any more.
        fill(user, u"Test"_s, numbered(1, 100));
        const SyncResult result = await(session.syncFolder(u"Test"_s, cache, 2));
        QVERIFY(cache->uidValidity != before);
        // The old headers go with the old UIDVALIDITY and do not count as removed; what follows is
        // a first fill, with 1 message for a limit of 2.
        QCOMPARE(result.removed, 0);
        QCOMPARE(result.added.size(), 1);
        QCOMPARE(cache->items.size(), 1);
        QCOMPARE(cache->items.first()->subject, u"Письмо 100"_s);
        QVERIFY(cache->olderExhausted);
    }

    void changesMadeElsewhere() {
        const MailUser user = TestEnv::newUser(u"changes"_s);
        fill(user, u"INBOX"_s, numbered(4));
        ImapSession session(accountFor(user), user.password);
        auto cache = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(cache->items.size(), 4);
        const HeaderPtr flagged = bySubject(cache->items, u"Письмо 1"_s);
        // UID 3 is Письмо 2. The flag below goes to UID 2, so the removal and the change concern
        // different messages and are counted apart.
        TestEnv::doveadm(
            {u"expunge"_s, u"-u"_s, user.login, u"mailbox"_s, u"INBOX"_s, u"uid"_s, u"3"_s});
        TestEnv::doveadm({u"flags"_s, u"add"_s, u"-u"_s, user.login, u"\\Flagged"_s, u"mailbox"_s,
                          u"INBOX"_s, u"uid"_s, QString::number(flagged->uid)});
        fill(user, u"INBOX"_s, numbered(1, 50));

        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(result.removed, 1);
        QCOMPARE(result.changed, 1);
        QCOMPARE(result.added.size(), 1);
        QCOMPARE(result.added.first()->snippet, u"Привет, это текст номер 50."_s);
        QVERIFY(flagged->flagged);  // the same object, changed in place
        QCOMPARE(cache->items.size(), 4);
        // Compares pointers: the result hands out the very header that sits in the cache, and the
        // newest date puts it first.
        QCOMPARE(cache->items.first(), result.added.first());
        QVERIFY(!uidsOf(cache->items).contains(3));

        // Nothing new: no fetch of new messages, nothing counted.
        const SyncResult again = await(session.syncFolder(u"INBOX"_s, cache, 300));
        QVERIFY(!again.any());

        // An emptied folder empties the cache.
        TestEnv::doveadm({u"expunge"_s, u"-u"_s, user.login, u"mailbox"_s, u"INBOX"_s, u"all"_s});
        const SyncResult emptied = await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(emptied.removed, 4);
        QVERIFY(cache->items.isEmpty());
        QVERIFY(cache->olderExhausted);
    }

    // A message the cache lacks between its oldest and newest (an answer that skipped
    // it, a flags answer that left it out) comes back at the next pass.
    void gapInTheCacheIsFilled() {
        const MailUser user = TestEnv::newUser(u"gap"_s);
        fill(user, u"INBOX"_s, numbered(5));
        ImapSession session(accountFor(user), user.password);
        auto cache = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(uidsOf(cache->items), (QList<qint64>{5, 4, 3, 2, 1}));
        // Takes two headers out behind the session's back. The cache's oldest and newest UIDs stay
        // 1 and 5, so a pass that looked just above the newest would miss them.
        cache->items.removeIf([](const HeaderPtr& h) { return h->uid == 2 || h->uid == 3; });
        // The flag is set on the server while the cache lacks UID 3 (Письмо 2), so it has to
        // arrive with the header and not as a change.
        TestEnv::doveadm({u"flags"_s, u"add"_s, u"-u"_s, user.login, u"\\Seen"_s, u"mailbox"_s,
                          u"INBOX"_s, u"uid"_s, u"3"_s});

        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, 300));
        // What was filled in is listed in ascending UID order, while the cache is sorted newest
        // first.
        QCOMPARE(uidsOf(result.added), (QList<qint64>{2, 3}));
        QCOMPARE(result.removed, 0);
        QCOMPARE(uidsOf(cache->items), (QList<qint64>{5, 4, 3, 2, 1}));
        const HeaderPtr filled = bySubject(cache->items, u"Письмо 2"_s);
        QVERIFY(filled && filled->seen);
        QCOMPARE(filled->snippet, u"Привет, это текст номер 2."_s);
        QVERIFY(!cache->partial);
        QVERIFY(!await(session.syncFolder(u"INBOX"_s, cache, 300)).any());
    }

    // Without UIDPLUS a plain EXPUNGE would also take messages another client marked
    // \Deleted and left there: they are still there afterwards, still marked.
    void plainExpungeSparesOthersDeletedMessages_data() {
        QTest::addColumn<bool>("move");
        QTest::newRow("move without MOVE") << true;
        QTest::newRow("delete for good") << false;
    }

    void plainExpungeSparesOthersDeletedMessages() {
        QFETCH(bool, move);
        const MailUser user = TestEnv::newUser(u"spare"_s);
        // The last argument sends the messages to the server without MOVE and UIDPLUS; the doveadm
        // calls and the account below need the same true.
        fill(user, u"INBOX"_s, numbered(4), true);
        // Another client's half-finished deletion: UIDs 2 and 4 are marked, and a plain EXPUNGE
        // removes whatever is marked in the selected folder.
        for (const QString& uid : {u"2"_s, u"4"_s}) {
            TestEnv::doveadm({u"flags"_s, u"add"_s, u"-u"_s, user.login, u"\\Deleted"_s,
                              u"mailbox"_s, u"INBOX"_s, u"uid"_s, uid},
                             true);
        }
        ImapSession session(accountFor(user, true), user.password);
        if (move) {
            await(session.move(u"INBOX"_s, {1}, u"Trash"_s));
            QCOMPARE(uidsOnServer(user, u"Trash"_s, true).size(), 1);
        } else {
            await(session.expungeMessages(u"INBOX"_s, {1}));
        }
        // UID 1 alone is gone. The next line shows that 2 and 4 were not saved by simply losing
        // their mark: the client that wants them deleted still finds them so.
        QCOMPARE(uidsOnServer(user, u"INBOX"_s, true), (QList<qint64>{2, 3, 4}));
        QCOMPARE(uidsOnServer(user, u"INBOX"_s, true, u"DELETED"_s), (QList<qint64>{2, 4}));
    }

    void loadOlderPages_data() { addImapServerRows(); }
    void loadOlderPages() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"older"_s);
        // UIDs 1 to 350 carry Письмо 0 to 349. The number leaves room for a first fill, two full
        // pages and a short last one: 350 = 100 + 100 + 100 + 50.
        fill(server, user, u"INBOX"_s, numbered(350));
        ImapSession session(accountFor(server, user), user.password);
        auto cache = std::make_shared<FolderCache>();
        QCOMPARE(await(session.loadOlder(u"INBOX"_s, cache)), 0);  // empty cache: nothing
        await(session.syncFolder(u"INBOX"_s, cache, 100));
        QCOMPARE(cache->minUid(), 251);
        QVERIFY(!cache->olderExhausted);

        // 250 older messages: the 100 highest of them come first.
        QCOMPARE(await(session.loadOlder(u"INBOX"_s, cache)), 100);
        // Pages go down from the oldest cached UID: 151 to 250 here, with Письмо 150 as the last
        // since its UID is 151.
        QCOMPARE(cache->minUid(), 151);
        QVERIFY(!cache->olderExhausted);
        QCOMPARE(cache->items.size(), 200);
        QCOMPARE(cache->items.last()->subject, u"Письмо 150"_s);
        QCOMPARE(cache->items.last()->snippet, u"Привет, это текст номер 150."_s);
        QVERIFY(std::is_sorted(
            cache->items.begin(), cache->items.end(),
            [](const HeaderPtr& a, const HeaderPtr& b) { return a->date > b->date; }));

        QCOMPARE(await(session.loadOlder(u"INBOX"_s, cache)), 100);
        QVERIFY(!cache->olderExhausted);
        // UIDs 1 to 50 are left. Once they are in, the folder is exhausted and a further call
        // loads nothing.
        QCOMPARE(await(session.loadOlder(u"INBOX"_s, cache)), 50);
        QVERIFY(cache->olderExhausted);
        QCOMPARE(cache->minUid(), 1);
        QCOMPARE(await(session.loadOlder(u"INBOX"_s, cache)), 0);
        QCOMPARE(cache->items.size(), 350);
    }

    void cyrillicSearch() {
        const MailUser user = TestEnv::newUser(u"search"_s);
        // Set up before anything connects as this user, so that the session's commands end up in
        // it.
        const QString log = prepareRawLog(user);
        // UIDs 1 to 20 lack the word and 21 to 320 have it, so the hits exceed the 100 that
        // search() returns.
        fill(user, u"INBOX"_s, numbered(20, 0, u"обычный"_s) + numbered(300, 20, u"Снегурочка"_s),
             true);
        AccountConfig config = accountFor(user, true);
        ImapSession session(config, user.password);
        const QList<HeaderPtr> found = await(session.search(u"INBOX"_s, u"снегурочка"_s));
        QCOMPARE(found.size(), 100);
        QList<qint64> uids = uidsOf(found);
        std::sort(uids.begin(), uids.end());
        QCOMPARE(uids.first(), 221);  // the 100 highest of the 300 hits (UIDs 21-320)
        QCOMPARE(uids.last(), 320);
        QCOMPARE(found.first()->subject, u"Письмо 319"_s);  // newest first
        QVERIFY(found.first()->snippet.isEmpty());
        QVERIFY(await(session.search(u"INBOX"_s, u"nothing-like-this"_s)).isEmpty());
        // ASCII goes quoted, anything else as a UTF-8 literal with CHARSET.
        await(session.search(u"INBOX"_s, u"say \"hi\""_s));
        await(session.close());
        const QStringList sent = sentCommands(log);
        // The 10 Cyrillic letters take two bytes each in UTF-8, hence 20; the plus makes it a
        // literal sent without waiting for the server's go-ahead.
        QVERIFY2(sent.contains(u"UID SEARCH CHARSET UTF-8 TEXT {20+}"_s),
                 qPrintable(sent.join(u'\n')));
        QVERIFY2(sent.contains(u"UID SEARCH TEXT \"say \\\"hi\\\"\""_s),
                 qPrintable(sent.join(u'\n')));
    }

    void moveOnBothServers_data() {
        QTest::addColumn<bool>("nomove");
        QTest::newRow("server with MOVE") << false;
        QTest::newRow("server without MOVE and UIDPLUS") << true;
    }

    void moveOnBothServers() {
        QFETCH(bool, nomove);
        const MailUser user = TestEnv::newUser(u"move"_s);
        const QString log = prepareRawLog(user);
        fill(user, u"INBOX"_s, numbered(3), nomove);
        ImapSession session(accountFor(user, nomove), user.password);
        auto inbox = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, inbox, 300));
        await(session.move(u"INBOX"_s, {1, 3}, u"Trash"_s));
        const SyncResult after = await(session.syncFolder(u"INBOX"_s, inbox, 300));
        QCOMPARE(after.removed, 2);
        QCOMPARE(uidsOf(inbox->items), QList<qint64>{2});
        auto trash = std::make_shared<FolderCache>();
        await(session.syncFolder(u"Trash"_s, trash, 300));
        QCOMPARE(trash->items.size(), 2);
        if (nomove) {
            await(session.close());
            const QStringList sent = sentCommands(log);
            // The three commands a move comes down to without MOVE: copy to the target, mark the
            // originals, expunge what is marked.
            QVERIFY2(sent.contains(u"UID COPY 1,3 \"Trash\""_s), qPrintable(sent.join(u'\n')));
            QVERIFY(sent.contains(u"UID STORE 1,3 +FLAGS.SILENT (\\Deleted)"_s));
            QVERIFY(sent.contains(u"EXPUNGE"_s));
            QCOMPARE(countStarting(sent, u"UID MOVE"_s), 0);
            QCOMPARE(countStarting(sent, u"UID EXPUNGE"_s), 0);
        }
    }

    void appendAndSelection() {
        const MailUser user = TestEnv::newUser(u"append"_s);
        const QString log = prepareRawLog(user);
        // Seeding with appendAll() sends no SELECT, so the count below is the session's alone.
        fill(user, u"INBOX"_s, numbered(1), true);
        ImapSession session(accountFor(user, true), user.password);
        // The first SELECT. INBOX stays selected through the APPEND to Sent, so the call after
        // that needs none.
        await(session.setFlags(u"INBOX"_s, {1}, {u"\\Seen"_s}, true));
        const QByteArray sentCopy = message(5, u"Копия"_s, u"Отправлено."_s);
        await(session.append(u"Sent"_s, sentCopy, {u"\\Seen"_s}));
        await(session.setFlags(u"INBOX"_s, {1}, {u"\\Flagged"_s}, true));  // no SELECT
        // Appending to the folder that is selected costs the selection: the next call on INBOX
        // selects it again, the second of the two SELECTs counted below.
        await(session.append(u"INBOX"_s, message(6, u"Черновик"_s, u"..."_s),
                             {u"\\Seen"_s, u"\\Draft"_s}));
        await(session.setFlags(u"INBOX"_s, {1}, {u"\\Flagged"_s}, false));  // SELECT again
        await(session.close());
        const QStringList sent = sentCommands(log);
        QCOMPARE(countStarting(sent, u"SELECT"_s), 2);

        auto sentFolder = std::make_shared<FolderCache>();
        // close() is not the end of the session: the calls from here on use it again, after the
        // log was read.
        await(session.syncFolder(u"Sent"_s, sentFolder, 150));
        QCOMPARE(sentFolder->items.size(), 1);
        QVERIFY(sentFolder->items.first()->seen);
        auto inbox = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, inbox, 150));
        const HeaderPtr draft = bySubject(inbox->items, u"Черновик"_s);
        QVERIFY(draft && draft->seen);
        const HeaderPtr first = bySubject(inbox->items, u"Письмо 0"_s);
        QVERIFY(first->seen && !first->flagged);

        // The appended copy is found by its Message-ID, with or without a stray quote.
        const QString id = *sentFolder->items.first()->messageId;
        QVERIFY(await(session.hasMessageId(u"Sent"_s, id)));
        QVERIFY(await(session.hasMessageId(u"Sent"_s, id.left(3) + u'"' + id.mid(3))));
        QVERIFY(!await(session.hasMessageId(u"Sent"_s, u"<nope@example.test>"_s)));
        // The quote, the backslash and the line break must not end the value looked for. If the
        // quote closed the string, OR ALL would be read as search keys and the command would be a
        // different one.
        QVERIFY(!await(session.hasMessageId(u"Sent"_s, u"<x\\\" OR ALL\r\n>"_s)));
    }

    void expungeMessages() {
        const MailUser user = TestEnv::newUser(u"expunge"_s);
        fill(user, u"INBOX"_s, numbered(3));
        ImapSession session(accountFor(user), user.password);
        auto cache = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, cache, 300));
        // Runs against the server with UIDPLUS; plainExpungeSparesOthersDeletedMessages() covers
        // the one without.
        await(session.expungeMessages(u"INBOX"_s, {2}));
        const SyncResult result = await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(result.removed, 1);
        QCOMPARE(uidsOf(cache->items), (QList<qint64>{3, 1}));
    }

    // Cyrus refuses a CREATE of a folder that is there with a bare NO (no ALREADYEXISTS),
    // and the deletion of a special-use folder: its users keep their Archive.
    void createFolder_data() { addImapServerRows(); }
    void createFolder() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"create"_s);
        // A new Dovecot user has an Archive already; taking it away makes the first createFolder()
        // really create one. On Cyrus both calls meet the existing folder.
        if (!server.isCyrus()) {
            TestEnv::doveadm({u"mailbox"_s, u"delete"_s, u"-u"_s, user.login, u"Archive"_s});
        }
        ImapSession session(accountFor(server, user), user.password);
        QCOMPARE(await(session.createFolder()), u"Archive"_s);
        QCOMPARE(await(session.createFolder()), u"Archive"_s);  // already there: used as it is
        auto cache = std::make_shared<FolderCache>();
        await(session.syncFolder(u"Archive"_s, cache, 150));
        QVERIFY(cache->olderExhausted);
    }

    void fetchFull_data() { addImapServerRows(); }
    void fetchFull() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"full"_s);
        // JVBERg== is %PDF in base64, 4 octets, which fits size=4 and the content compared below.
        // The text is part 1 and the PDF part 2.
        const QByteArray source =
            "From: Ann <ann@example.ru>\r\nTo: me@example.test\r\nSubject: Files\r\n"
            "Message-ID: <full-1@example.test>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nСмотри файл.\r\n"
            "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
            "Content-Disposition: attachment; filename=\"a.pdf\"; size=4\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n";
        fill(server, user, u"INBOX"_s, {source, message(1, u"Второе"_s, u"..."_s)});
        ImapSession session(accountFor(server, user), user.password);
        auto cache = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, cache, 300));
        QVERIFY(bySubject(cache->items, u"Files"_s)->hasAttachments);
        QVERIFY(!bySubject(cache->items, u"Files"_s)->seen);

        const mime::Message full = await(session.fetchFull(u"INBOX"_s, 1));
        QVERIFY(!full.isNull());
        const MailBody body = parseBody(full);
        QCOMPARE(body.text->trimmed(), u"Смотри файл."_s);
        QCOMPARE(body.attachments.size(), 1);
        // fetchId is the section number within the message, and partContent() takes the same
        // string to return the decoded bytes.
        QCOMPARE(body.attachments.first().fetchId, u"2"_s);
        QCOMPARE(partContent(full, body.attachments.first().fetchId), QByteArray("%PDF"));
        // BODY.PEEK: reading the message does not mark it seen.
        await(session.syncFolder(u"INBOX"_s, cache, 300));
        QVERIFY(!bySubject(cache->items, u"Files"_s)->seen);

        TestEnv::imapAs(server, user,
                        {"SELECT INBOX", "UID STORE 2 +FLAGS.SILENT (\\Deleted)", "EXPUNGE"});
        if (server.isCyrus()) {
            // Cyrus still hands over a message expunged by another client until it has
            // told this session, which it does with the data.
            QVERIFY(!await(session.fetchFull(u"INBOX"_s, 2)).isNull());
        }
        // The fetch of a UID that is gone has to end in an error with a text for the user, and not
        // in a null message.
        const auto error = awaitError(session.fetchFull(u"INBOX"_s, 2));
        QVERIFY(error);
        QVERIFY(isA<MailError>(error));
        QCOMPARE(errorMessage(error), u"Письмо не найдено на сервере (возможно, удалено)."_s);
    }

    void snippets_data() {
        QTest::addColumn<QByteArray>("body");  // everything after the common headers
        QTest::addColumn<QString>("snippet");
        for (const QString& server : imapServerNames()) {
            addSnippetRows(server.toLatin1());
        }
    }

    void snippets() {
        QFETCH(QByteArray, body);
        QFETCH(QString, snippet);
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"snippet"_s);
        // The header block is left open: a row's bytes begin with its Content-Type and bring the
        // blank line themselves.
        const QByteArray source =
            "From: a@example.ru\r\nTo: me@example.test\r\nSubject: s\r\n"
            "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" +
            body;
        fill(server, user, u"INBOX"_s, {source});
        ImapSession session(accountFor(server, user), user.password);
        auto cache = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, cache, 300));
        QCOMPARE(cache->items.size(), 1);
        QCOMPARE(cache->items.first()->snippet, snippet);
    }

    void listHeaders_data() { addImapServerRows(); }
    void listHeaders() {
        const ImapServer server = currentImapServer();
        const MailUser user = TestEnv::newUser(u"lists"_s);
        // The extra headers are passed as raw lines, so they have to end with \r\n. The first
        // List-Unsubscribe is folded over two lines.
        fill(server, user, u"INBOX"_s,
             {message(1, u"News"_s, u"..."_s,
                      u"List-Unsubscribe: <mailto:u@lists.example.com>,\r\n "
                      u"<https://lists.example.com/u?1>\r\n"
                      "List-Id: News <news.example.com>\r\n"_s),
              message(2, u"Mailto only"_s, u"..."_s,
                      u"List-Unsubscribe: <mailto:u@lists.example.com>\r\n"_s),
              message(3, u"Bulk"_s, u"..."_s,
                      u"Precedence: Bulk\r\nReply-To: ANNA@example.ru\r\n"_s),
              message(4, u"Personal"_s, u"..."_s, u"Reply-To: Other <other@example.ru>\r\n"_s)});
        ImapSession session(accountFor(server, user), user.password);
        auto cache = std::make_shared<FolderCache>();
        await(session.syncFolder(u"INBOX"_s, cache, 300));
        const HeaderPtr news = bySubject(cache->items, u"News"_s);
        QVERIFY(news->isList);
        // The web address wins although mailto comes first in the header; the next check shows
        // that mailto is taken when it stands alone.
        QCOMPARE(news->unsubscribe, u"https://lists.example.com/u?1"_s);
        QCOMPARE(bySubject(cache->items, u"Mailto only"_s)->unsubscribe,
                 u"mailto:u@lists.example.com"_s);
        const HeaderPtr bulk = bySubject(cache->items, u"Bulk"_s);
        // No List-Id or List-Unsubscribe here: Precedence alone makes it a list, even with its
        // value written with a capital.
        QVERIFY(bulk->isList);
        QVERIFY(!bulk->unsubscribe);
        QVERIFY(!bulk->replyTo);  // same address as From apart from letter case
        const HeaderPtr personal = bySubject(cache->items, u"Personal"_s);
        QVERIFY(!personal->isList);
        QCOMPARE(personal->replyTo->email, u"other@example.ru"_s);
    }

    void passwordWithQuotesBackslashAndNonAscii_data() {
        QTest::addColumn<Security>("security");
        for (const QString& server : imapServerNames()) {
            QTest::addRow("%s/plain", qPrintable(server)) << Security::none;
            QTest::addRow("%s/STARTTLS", qPrintable(server)) << Security::starttls;
        }
    }

    void passwordWithQuotesBackslashAndNonAscii() {
        QFETCH(Security, security);
        const ImapServer server = currentImapServer();
        AccountConfig config;
        config.id = u"carol"_s;
        config.email = u"carol@example.test"_s;
        config.login = u"carol"_s;
        config.imapHost = server.host;
        config.imapPort = server.port;
        config.imapSecurity = security;
        // The test CA is not trusted yet at this point, so the STARTTLS rows have to let the
        // certificate pass.
        config.allowBadCertificate = true;
        // The space, the quote and the backslash need quoting and escaping, and ä does not fit a
        // plain ASCII quoted string, so a slip with one of these fails the login.
        ImapSession session(config, u"Pä ss\"w\\ord"_s);
        await(session.testLogin());
        // One character more must be refused, which shows that the first login was decided by the
        // password.
        ImapSession wrong(config, u"Pä ss\"w\\ord!"_s);
        const auto error = awaitError(wrong.testLogin());
        QVERIFY(isA<imap::ImapError>(error));
        QVERIFY2(errorMessage(error).toLower().contains(u"authenticat"_s),
                 qPrintable(errorMessage(error)));
    }

    void loginDisabledWithoutEncryption() {
        AccountConfig config;
        config.id = u"alice"_s;
        config.login = u"alice"_s;
        config.imapHost = TestEnv::strictHost();
        config.imapPort = TestEnv::port("IMAP_STRICT_PORT");
        config.imapSecurity = Security::none;
        // Account and password are the same in both attempts; just the encryption differs, so the
        // first failure is not about the password.
        ImapSession plain(config, TestEnv::value("PASS_ALICE"));
        QVERIFY(isA<MailError>(awaitError(plain.testLogin())));
        config.imapSecurity = Security::starttls;
        config.allowBadCertificate = true;
        ImapSession upgraded(config, TestEnv::value("PASS_ALICE"));
        await(upgraded.testLogin());
    }

    // Last: it changes the process's default TLS configuration.
    void certificates_data() {
        QTest::addColumn<bool>("trustCa");
        QTest::addColumn<bool>("allowBad");
        QTest::addColumn<bool>("succeeds");
        // Order matters: the trusted CA stays for the rest of the process, so the two rows that
        // need it unknown come first.
        QTest::newRow("self-signed refused") << false << false << false;
        QTest::newRow("self-signed accepted when allowed") << false << true << true;
        QTest::newRow("verified against the trusted CA") << true << false << true;
    }

    void certificates() {
        QFETCH(bool, trustCa);
        QFETCH(bool, allowBad);
        QFETCH(bool, succeeds);
        if (trustCa) {
            TestEnv::trustTestCa();
        }
        AccountConfig config;
        config.id = u"alice"_s;
        config.login = u"alice"_s;
        config.imapHost = TestEnv::host();
        config.imapPort = TestEnv::port("IMAPS_PORT");
        config.imapSecurity = Security::ssl;
        config.allowBadCertificate = allowBad;
        ImapSession session(config, TestEnv::value("PASS_ALICE"));
        const auto error = awaitError(session.testLogin());
        if (succeeds) {
            QVERIFY2(!error, qPrintable(errorMessage(error)));
        } else {
            // The type matters: a refused connection or a wrong password would be an error too,
            // but would say nothing about the certificate.
            QVERIFY2(isA<TlsHandshakeError>(error), qPrintable(errorMessage(error)));
        }
    }
};

QTEST_GUILESS_MAIN(TestImapSession)
#include "tst_imap_session.moc"
