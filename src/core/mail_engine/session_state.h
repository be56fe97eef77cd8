#pragma once

// The shared state block of an ImapSession and the helpers its sources share.

#include <QSet>
#include <QTimer>
#include <coroutine>
#include <deque>
#include <functional>

#include "core/mail_engine/imap_session.h"

namespace quorvel {

struct ImapSession::State {
    AccountConfig config;
    Credentials credentials;
    imap::Timeouts timeouts;
    std::unique_ptr<imap::Connection> client;
    // The folder selected on the connection; none when none is, or after a command
    // changed that folder (move, expunge, append), so the next use selects it again.
    std::optional<QString> selectedPath;
    // The UIDVALIDITY that folder's SELECT reported.
    std::optional<qint64> selectedUidValidity;
    // The connection's count of EXISTS reports before the last synchronisation pass
    // over the selected folder looked for new messages: while it stands, none came.
    std::optional<qint64> existsMark;

    // The FIFO lock: whoever holds it runs; the others wait in order.
    bool locked = false;
    std::deque<std::coroutine_handle<>> waiters;
    // The session object is gone: nothing reconnects, the connection is released.
    bool disposed = false;
    // Snippets of new headers are fetched (off only for measurements).
    bool snippets = true;
    // Mod-sequences (CONDSTORE, QRESYNC) are used when the server offers them (off only
    // for measurements).
    bool changeTracking = true;
    // Bytes read by the connections that are gone.
    qint64 bytesOfClosed = 0;
};

using StatePtr = std::shared_ptr<ImapSession::State>;

namespace session {

// Waits for the session's lock (FIFO).
struct Lock {
    ImapSession::State* state;
    bool await_ready() noexcept {
        if (!state->locked) {
            state->locked = true;
            return true;
        }
        return false;
    }
    void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
    void await_resume() noexcept {}
};

// Hands the lock to the next waiter (resumed from the event loop, not from inside the
// finishing operation), or frees it; a disposed idle session lets its connection go.
void unlock(const StatePtr& state);

struct Unlocker {
    StatePtr state;
    ~Unlocker() { unlock(state); }
};

// Runs `action` under the lock with the logged-in connection (the retry rule).
QCoro::Task<> runLocked(StatePtr state, std::function<QCoro::Task<>(imap::Connection&)> action);

using Action = std::function<QCoro::Task<>(imap::Connection&)>;
template <class T>
using ValueAction = std::function<QCoro::Task<T>(imap::Connection&)>;

// runLocked for an action with a result. (Lambdas that capture by value are never
// written inside a co_await expression here: GCC 12 destroys such temporaries twice.)
template <class T>
QCoro::Task<T> runValue(StatePtr state, ValueAction<T> action) {
    auto result = std::make_shared<std::optional<T>>();
    Action keep = [result, action = std::move(action)](imap::Connection& c) -> QCoro::Task<> {
        result->emplace(co_await action(c));
    };
    co_await runLocked(std::move(state), std::move(keep));
    co_return std::move(**result);
}

// SELECT `path` unless it is still selected.
QCoro::Task<> ensureSelected(StatePtr state, imap::Connection& client, QString path);
// SELECT `path` now, for its current counts.
QCoro::Task<imap::MailboxStatus> selectFresh(StatePtr state, imap::Connection& client, QString path,
                                             imap::SelectOptions options = {},
                                             imap::Connection::Handler handler = {});

// The full-header item list of every header fetch.
inline constexpr char kHeaderItems[] =
    "(UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE "
    "BODY.PEEK[HEADER.FIELDS (LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])";

// Builds a header from a FETCH response (none without a UID).
HeaderPtr toHeader(ImapSession::State& state, const imap::FetchResponse& message,
                   const QString& path);

// The unfolded value of the first field called `name` (any letter case) in a header
// block; none when the block has none.
std::optional<QByteArray> headerField(QByteArrayView block, QByteArrayView name);

// UIDs of the answer's SEARCH responses.
QList<qint64> searchNumbers(const imap::CommandResult& result);

// ---- guards of the server operations (server_guards.cpp) ----

// Marks the messages \Deleted and expunges exactly them: UID EXPUNGE with UIDPLUS;
// without it a plain EXPUNGE, around which the \Deleted marks of other messages (set
// by another client) are lifted and set again. `shielded` collects those messages; it
// outlives a repeat after a dropped connection, so marks lifted by the first try are
// set again by the second.
QCoro::Task<> deleteForGood(imap::Connection& client, QList<qint64> uids,
                            std::shared_ptr<QSet<qint64>> shielded);

// True when `path` holds a message with this Message-ID (UID SEARCH HEADER Message-ID);
// `path` is selected afterwards.
QCoro::Task<bool> holdsMessageId(StatePtr state, imap::Connection& client, QString path,
                                 QString messageId);

// For a COPY that is repeated after the connection dropped: of `uids` in `fromPath`,
// those still there whose copy `toPath` does not hold yet (found by Message-ID; a
// message without one counts as not copied). `fromPath` is selected afterwards.
QCoro::Task<QList<qint64>> notYetCopied(StatePtr state, imap::Connection& client, QString fromPath,
                                        QList<qint64> uids, QString toPath);

// The Message-ID of a message source, with its angle brackets; none when the header
// block has none.
std::optional<QString> messageIdOf(QByteArrayView source);

}  // namespace session
}  // namespace quorvel
