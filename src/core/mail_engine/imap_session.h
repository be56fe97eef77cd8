#pragma once

// One account's IMAP session: at most one live connection, the account's server
// operations strictly one after another (a FIFO where a failure does not stop the
// queue), one reconnect when an operation fails because the connection went bad,
// the folder list with roles, folder synchronisation and the server operations.
//
// The session's state lives in a shared block that running operations keep alive,
// so destroying the session while an operation still runs is safe: that operation
// finishes (or fails) without reconnecting, and the connection is released.

#include <qcoro/qcorotask.h>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/errors.h"
#include "core/imap/connection.h"
#include "core/mail_engine/credentials.h"
#include "core/mime/message.h"
#include "core/models/models.h"

namespace quorvel {

// The part of a message that carries its readable text, as found in its structure.
struct _TextPart {
    QString part = QStringLiteral("1");  // IMAP section number
    QString encoding = QStringLiteral("7bit");
    QString charset = QStringLiteral("utf-8");
    bool isHtml = false;
};

// A folder's UIDs no longer mean what they meant when an operation was asked for: the
// server gave the folder a new UIDVALIDITY (it was made anew). Nothing was changed.
class FolderResetError : public MailError {
public:
    explicit FolderResetError(QString path)
        : MailError(QStringLiteral("Папка «") + path + QStringLiteral("» изменилась на сервере.")),
          path_(std::move(path)) {}
    const QString& path() const { return path_; }

private:
    QString path_;
};

class ImapSession {
public:
    ImapSession(AccountConfig config, Credentials credentials);
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // Connects and logs in (NOOP).
    QCoro::Task<> testLogin();
    // LOGOUT (at most 5 s) and disconnect, after the queued operations; never fails.
    // The session stays usable: a later operation connects again.
    QCoro::Task<> close();
    // Gives the session up at once, for settings that changed or an account that went:
    // the running operation fails (its connection is cut), queued and later ones fail
    // without connecting, and nothing reconnects.
    void abort();

    QCoro::Task<QList<FolderInfo>> listFolders();

    // Folder synchronisation; `cache` is changed in place.
    QCoro::Task<SyncResult> syncFolder(QString path, CachePtr cache, int limit);
    QCoro::Task<int> loadOlder(QString path, CachePtr cache);
    QCoro::Task<QList<HeaderPtr>> search(QString path, QString query);

    // Server operations. With `uidValidity`, the folder is selected anew first and the
    // operation fails with FolderResetError when the server reports another one.
    QCoro::Task<> setFlags(QString path, QList<qint64> uids, QStringList flags, bool add,
                           std::optional<qint64> uidValidity = std::nullopt);
    QCoro::Task<> move(QString fromPath, QList<qint64> uids, QString toPath,
                       std::optional<qint64> uidValidity = std::nullopt);
    QCoro::Task<> expungeMessages(QString path, QList<qint64> uids,
                                  std::optional<qint64> uidValidity = std::nullopt);
    QCoro::Task<> append(QString path, QByteArray source, QStringList flags);
    QCoro::Task<bool> hasMessageId(QString path, QString messageId);
    QCoro::Task<QString> createFolder();
    // The message's source as the server keeps it.
    QCoro::Task<QByteArray> fetchSource(QString path, qint64 uid);
    // The sources of several messages of one folder in one command, each handed to
    // `take` as it arrives (UIDs the server no longer has are left out).
    QCoro::Task<> fetchSources(QString path, QList<qint64> uids,
                               std::function<void(qint64 uid, QByteArray source)> take);
    // The message parsed (a large one on a worker thread).
    QCoro::Task<mime::Message> fetchFull(QString path, qint64 uid);

    // True for the transport's socket and time-out errors, and for any error whose
    // text mentions a socket, a connection, "not connected", "closed" or "timeout".
    static bool _isConnectionProblem(const std::exception& error);

    // ---- header building and snippets (internal; public for tests) ----

    // The readable text part of a message's structure: the first text/plain, else the
    // first text/html, skipping parts marked as attachments.
    static std::optional<_TextPart> _findTextPart(const imap::FetchResponse& message);
    // Text of a prefix of a part that may end in the middle of an encoded unit.
    static QString _decodePartial(QByteArrayView bytes, const std::optional<_TextPart>& part);

    // Timeouts of the connections this session opens (tests shorten them).
    void setTimeouts(imap::Timeouts timeouts);
    // Turns the snippet fetch of new headers off or on; for measurements only.
    void setFetchSnippets(bool on);
    // Turns the use of mod-sequences (CONDSTORE, QRESYNC) off or on; for measurements
    // only: with it off every resync reads the flags of all cached messages.
    void setChangeTracking(bool on);
    // Bytes received from the server by this session's connections so far.
    qint64 bytesRead() const;

    struct State;

private:
    std::shared_ptr<State> d_;
};

}  // namespace quorvel
