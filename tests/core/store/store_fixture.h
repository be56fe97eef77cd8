#pragma once

// A store on a temporary data directory with short timers, and accounts on the test
// mail servers.

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/mail_engine/mail_body.h"
#include "core/mime/gmime.h"
#include "core/store/mail_store.h"
#include "support/testsupport.h"

namespace quorvel::test {

// Ends a store's life in a test. The program keeps its store until it exits, so work
// still under way (a flag sent to the server, say) may resume after a test is done with
// the store: it is disposed, which makes it inert, and deliberately never freed.
inline void retire(std::unique_ptr<MailStore>& store) {
    if (store) {
        store->dispose();
        (void)store.release();
    }
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct LiveStore {
    QTemporaryDir dir;
    std::unique_ptr<MailStore> store;

    LiveStore() { reopen(); }
    ~LiveStore() { retire(store); }

    // A new store on the same data directory (a restart).
    void reopen() {
        retire(store);
        store = std::make_unique<MailStore>(Storage(dir.path()),
                                            SecureSecretStore(QStringLiteral("QuorvelTest")));
        store->clock.saveDelay = std::chrono::milliseconds(20);
        store->clock.second = std::chrono::milliseconds(100);  // undo delays and send delays
        store->clock.tick = std::chrono::milliseconds(50);
        store->clock.sentCopyDelay = std::chrono::milliseconds(100);
    }
    QString file(const QString& rel) const { return dir.path() + u'/' + rel; }

    AccountPtr add(const MailUser& user) {
        return add(TestEnv::imapServer(QStringLiteral("dovecot")), user);
    }
    // The account on the named IMAP server.
    AccountPtr add(const ImapServer& server, const MailUser& user) {
        auto account = std::make_shared<AccountConfig>(liveAccountFor(server, user));
        await(store->addAccount(account, user.password));
        waitIdle(account->id);
        return account;
    }
    void waitIdle(const QString& id) {
        QTRY_VERIFY_WITH_TIMEOUT(!store->isSyncingAccount(id) && !store->refreshing.contains(id),
                                 60000);
    }
    CachePtr cache(const QString& id, const QString& path) {
        const CachePtr* c = store->caches.find(cacheKey(id, path));
        return c ? *c : nullptr;
    }
    HeaderPtr bySubject(const QString& id, const QString& path, const QString& subject) {
        if (CachePtr c = cache(id, path)) {
            for (const HeaderPtr& h : c->items) {
                if (h->subject == subject) {
                    return h;
                }
            }
        }
        return nullptr;
    }
};

// A short outgoing mail from an account to one named recipient.
inline std::shared_ptr<OutgoingMail> letter(const AccountPtr& from, const QString& to,
                                            const QString& subject) {
    auto mail = std::make_shared<OutgoingMail>();
    mail->id = newId();
    mail->accountId = from->id;
    mail->to = {Addr(QStringLiteral("Получатель"), to)};
    mail->subject = subject;
    mail->text = QStringLiteral("Текст письма");
    return mail;
}

// Number of messages in a user's folder on the server.
inline int countOnServer(const MailUser& user, const QString& folder, bool nomove = false) {
    const QByteArray out =
        TestEnv::doveadm({QStringLiteral("search"), QStringLiteral("-u"), user.login,
                          QStringLiteral("mailbox"), folder, QStringLiteral("ALL")},
                         nomove);
    return int(out.count('\n'));
}

// Subjects of a user's folder on the server.
inline QStringList subjectsOnServer(const MailUser& user, const QString& folder) {
    const QByteArray out = TestEnv::doveadm(
        {QStringLiteral("fetch"), QStringLiteral("-u"), user.login, QStringLiteral("hdr.subject"),
         QStringLiteral("mailbox"), folder, QStringLiteral("ALL")});
    // doveadm prints each header as stored: encoded words, folded over several lines.
    QList<QByteArray> raw;
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith("hdr.subject: ")) {
            raw.append(line.mid(13));
        } else if (!raw.isEmpty() && (line.startsWith(' ') || line.startsWith('\t'))) {
            raw.last() += line;
        }
    }
    QStringList subjects;
    mime::ensureInit();
    for (const QByteArray& value : raw) {
        char* decoded = g_mime_utils_header_decode_text(nullptr, value.trimmed().constData());
        subjects.append(QString::fromUtf8(decoded));
        g_free(decoded);
    }
    return subjects;
}

// The same on the named IMAP server, read over IMAP as another client would (a
// folder that does not exist raises).
inline int countOnServer(const ImapServer& server, const MailUser& user, const QString& folder) {
    return int(TestEnv::uidsOn(server, user, folder).size());
}

inline QStringList subjectsOnServer(const ImapServer& server, const MailUser& user,
                                    const QString& folder) {
    if (TestEnv::uidsOn(server, user, folder).isEmpty()) {
        return {};
    }
    const QList<QByteArray> lines = TestEnv::imapAs(
        server, user,
        {"EXAMINE " + quotedMailbox(folder), "FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"});
    QStringList subjects;
    mime::ensureInit();
    for (const QByteArray& line : lines) {
        // "* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {n}\r\nSubject: …\r\n\r\n)"
        const qsizetype at = line.indexOf("\r\nSubject:");
        if (!line.contains(" FETCH ") || at < 0) {
            continue;
        }
        QByteArray value = line.mid(at + 10);
        value = value.left(value.indexOf("\r\n\r\n"));
        value.replace("\r\n", "");  // unfolded: the fold's white space stays
        char* decoded = g_mime_utils_header_decode_text(nullptr, value.trimmed().constData());
        subjects.append(QString::fromUtf8(decoded));
        g_free(decoded);
    }
    return subjects;
}

}  // namespace quorvel::test
