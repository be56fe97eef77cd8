// Synchronisation passes, the IMAP session of each account, folder opening, paging,
// server search and the account check.

#include <QElapsedTimer>
#include <algorithm>
#include <vector>

#include "core/imap/imap_errors.h"
#include "core/mail_engine/explain_error.h"
#include "core/mail_engine/imap_idler.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/smtp_sender.h"
#include "core/search/body_index.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

// Keeps the cached folders in step with the mail servers. refreshAccount lets one _refresh run per
// account; that pass lists the folders when needed, sends the inbox, Sent and the folder on screen
// through _syncFolder, then retries kept work and starts push. A pushed change goes through
// _onPush and _pushSync to the same _syncFolder, for the inbox alone. Passes, folder opening,
// paging and search share one session per account. Other code can run during each wait, so much of
// the code checks again that the account still exists before it records a result.
constexpr qint64 kNewMailWindowMs = 172800LL * 1000;  // 48 hours
// A pass lists the folders again when the last listing is older than this, so folders
// made, renamed or deleted elsewhere show up and roles follow them.
constexpr qint64 kFolderListAgeMs = 15LL * 60 * 1000;

// The folders one pass synchronises: the inbox, Sent, and the folder on screen.
QStringList passFolders(const MailStore& store, const QString& accountId) {
    QStringList paths{store.inboxPath(accountId)};
    if (std::optional<FolderInfo> sent = store.folderByRole(accountId, FolderRole::sent)) {
        paths.append(sent->path);
    }
    const ViewSpec& view = store.view;
    if (view.kind == ViewKind::folder && view.accountId == accountId && view.folderPath) {
        paths.append(*view.folderPath);
    }
    // The first of two equal paths is kept, so the inbox stays in front, where _refresh expects
    // it. With the inbox on screen, inbox, Sent, inbox becomes inbox, Sent.
    paths.removeDuplicates();
    return paths;
}

bool isListed(const MailStore& store, const QString& accountId, const QString& path) {
    // value() returns a list by value; holding it in a local makes begin and end belong to the
    // same list. An unknown account gives an empty list, so nothing counts as listed.
    const QList<FolderInfo> list = store.folders.value(accountId);
    return std::any_of(list.begin(), list.end(),
                       [&path](const FolderInfo& f) { return f.path == path; });
}

// The note for an account whose folders were synchronised without some of their
// messages (the server refused them); none when every message came.
std::optional<QString> partialNote(const MailStore& store, const QString& accountId,
                                   const QStringList& paths) {
    for (const QString& path : paths) {
        const CachePtr* cache = store.caches.find(cacheKey(accountId, path));
        // A folder with no cache is passed over. The first partial folder ends the search, so the
        // note names one folder even when several are incomplete.
        if (!cache || !(*cache)->partial) {
            continue;
        }
        // The path stands in for the name when the folder is not in the account's list.
        QString name = path;
        for (const FolderInfo& f : store.folders.value(accountId)) {
            if (f.path == path) {
                name = f.name;
            }
        }
        return u"Не все письма папки «"_s + name +
               u"» удалось загрузить с сервера; попробуем ещё раз при следующей синхронизации."_s;
    }
    return std::nullopt;
}

}  // namespace

// The session is taken by value: the coroutine's own reference keeps it alive until close has
// finished, even after the caller has dropped its own.
QCoro::Task<> MailStore::_closeSession(std::shared_ptr<ImapSession> session) {
    co_await session->close();
}

// Uses a session of its own that never enters sessions, so a trial of new credentials does not
// disturb the account's running one. Either failure reaches the caller as an exception, and SMTP
// is tried only once the IMAP login has passed.
QCoro::Task<> MailStore::verifyAccount(AccountConfig account, Credentials credentials) {
    auto session = std::make_shared<ImapSession>(account, credentials);
    // A catch block cannot contain co_await, so the failure is kept here, the session is closed on
    // both paths, and the failure is thrown again afterwards.
    std::exception_ptr failure;
    try {
        co_await session->testLogin();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await session->close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_await SmtpSender::verify(account, credentials);
}

QCoro::Task<> MailStore::refreshAll() {
    std::vector<QCoro::Task<>> running;
    // A QCoro task starts running when it is created, so this loop sets all accounts going before
    // the next one waits for any. It walks a copy, so a change to accounts meanwhile does not
    // upset the iteration.
    for (const AccountPtr& a : QList<AccountPtr>(accounts)) {
        running.push_back(refreshAccount(a, false));
    }
    for (QCoro::Task<>& t : running) {
        co_await std::move(t);
    }
    notify();
}

// Callers that arrive during a pass wait for that pass instead of starting another; their value of
// full is then not used.
QCoro::Task<> MailStore::refreshAccount(AccountPtr account, bool full) {
    const QString id = account->id;
    std::shared_ptr<Completion> running = refreshing.value(id);
    if (!running) {
        // A pass tries mail that failed for want of a connection again at once.
        _sendWaitingNow(id);
        running = std::make_shared<Completion>();
        refreshing.insert(id, running);
        // The lambda captures nothing and takes all it needs as parameters: a coroutine keeps its
        // parameters in its frame, while captures would be gone with the temporary lambda.
        detach([](MailStore* self, AccountPtr a, bool f,
                  std::shared_ptr<Completion> done) -> QCoro::Task<> {
            co_await self->_refresh(a, f);
            // The entry is removed only if it is still this pass's own, and before finish(), so a
            // waiter that wakes up and refreshes again starts a new pass rather than joining a
            // finished one.
            if (self->refreshing.value(a->id) == done) {
                self->refreshing.remove(a->id);
            }
            done->finish();
        }(this, account, full, running));
    }
    co_await *running;
}

QCoro::Task<std::shared_ptr<ImapSession>> MailStore::_session(AccountPtr account) {
    if (std::shared_ptr<ImapSession> held = sessions.value(account->id)) {
        co_return held;
    }
    const Credentials signIn = co_await credentials(account);
    // Another caller may have made the session while the password was read.
    if (std::shared_ptr<ImapSession> held = sessions.value(account->id)) {
        co_return held;
    }
    // Nothing is awaited between the second look and the insert, so two callers cannot both store
    // a session for the account.
    auto session = std::make_shared<ImapSession>(*account, signIn);
    sessions.insert(account->id, session);
    co_return session;
}

QCoro::Task<> MailStore::_refresh(AccountPtr account, bool full) {
    const QString id = account->id;
    // An account edit or removal gives this pass up: it then changes nothing more.
    const quint64 generation = passGeneration_.value(id);
    auto current = [this, &id, generation] {
        return passGeneration_.value(id) == generation;
    };
    syncing.insert(id);
    notify();
    bool passed = false;
    try {
        std::shared_ptr<ImapSession> session = co_await _session(account);
        const auto held = folders.constFind(id);
        const auto listedAt = foldersListedAt.constFind(id);
        bool listed = false;
        // The folders are listed on a full pass, when none are known, or when the listing is too
        // old. The limit is 900000 ms: a list made 600000 ms ago is used as it is.
        if (full || held == folders.constEnd() || held->isEmpty() ||
            listedAt == foldersListedAt.constEnd() || clock.now() - *listedAt >= kFolderListAgeMs) {
            co_await _listFolders(account, session);
            listed = true;
        }
        QStringList done;
        bool again = true;
        // Another round follows only a new folder listing, because Sent may now have another path.
        // Paths in done are skipped, so the inbox is not synchronised twice.
        while (again && current()) {
            again = false;
            const QStringList paths = passFolders(*this, id);
            for (const QString& path : paths) {
                if (!current()) {
                    break;
                }
                if (done.contains(path)) {
                    continue;
                }
                // A folder the server will not select may have been renamed or deleted
                // since the list was made: the list is made anew once, and a folder that
                // is gone from it is passed over.
                bool refused = false;
                try {
                    co_await _syncFolder(account, session, path, path == paths.first());
                } catch (const imap::ImapError& e) {
                    // Only a refused SELECT of a folder other than the inbox can be forgiven, and
                    // not when a listing made in this pass still names the folder. All else ends
                    // the pass as an error.
                    if (e.command() != "SELECT" || path == inboxPath(id) ||
                        (listed && isListed(*this, id, path))) {
                        throw;
                    }
                    // Listing the folders needs co_await, which a catch block does not allow, so
                    // the refusal is only noted here and handled below.
                    refused = true;
                }
                if (!refused) {
                    done.append(path);
                } else if (!listed && current()) {
                    co_await _listFolders(account, session);
                    listed = true;
                    again = true;
                    break;
                }
            }
        }
        if (current()) {
            errors.remove(id);
            if (const std::optional<QString> note = partialNote(*this, id, done)) {
                errors.insert(id, *note);
            }
        }
        passed = current();
    } catch (const std::exception& e) {
        if (current() && this->account(id)) {
            errors.insert(id, explainError(e));
        }
    }
    if (passed) {
        // What waited for the server to be reachable (its folders checked by the pass).
        co_await _retryKept(account);
    }
    // A pass that was given up leaves the mark alone, since it may by now belong to a newer pass.
    if (current()) {
        syncing.remove(id);
    }
    notify();
    if (passed) {
        if (offlineAfterPass) {
            detach(downloadOffline());
        }
        co_await _startPush(account);
    }
}

QCoro::Task<> MailStore::_startPush(AccountPtr account) {
    const QString id = account->id;
    // An idler counts as running only if it watches the present inbox path; one on a former path
    // is replaced further down.
    const auto running = [this, &id] {
        const std::shared_ptr<ImapIdler> held = idlers.value(id);
        return held && held->path() == inboxPath(id);
    };
    if (!push || disposed_ || running()) {
        co_return;
    }
    std::optional<Credentials> signIn;
    try {
        signIn = co_await credentials(account);
    } catch (const std::exception&) {
        co_return;  // the next pass tries again
    }
    // Reading the credentials may take a while, so everything that could have changed is tested
    // again: the store, the account, and an idler started by another caller.
    if (disposed_ || !this->account(id) || running()) {
        co_return;
    }
    _stopPush(id);
    ImapIdler::Timings timings;
    timings.reissue = clock.idleLimit;
    timings.quiet = clock.idleQuiet;
    timings.retryFirst = clock.pushRetry;
    timings.retryMax = clock.pushRetryMax;
    auto idler = std::make_shared<ImapIdler>(*account, *signIn, inboxPath(id), timings);
    // The callbacks copy id because they are called after this coroutine and its locals have
    // ended.
    idler->onChange = [this, id] {
        _onPush(id);
    };
    idler->onState = [this, id](ImapIdler::State state) {
        if (onPushState && !disposed_) {
            onPushState(id, state == ImapIdler::State::idling);
        }
    };
    idlers.insert(id, idler);
    idler->start();
}

void MailStore::_stopPush(const QString& accountId) {
    // take() removes the idler from the map before it is stopped, so code that runs during the
    // stop no longer finds it there.
    if (const std::shared_ptr<ImapIdler> idler = idlers.take(accountId)) {
        idler->stop();
        // A disposed store calls no one back: whoever set the callback may be gone.
        if (onPushState && !disposed_) {
            onPushState(accountId, false);
        }
    }
}

void MailStore::_onPush(const QString& accountId) {
    if (disposed_) {
        return;
    }
    // Changes during a running sync are merged: three of them set the same mark and cause one more
    // round, not three.
    if (pushSyncing_.contains(accountId)) {
        pushAgain_.insert(accountId);
        return;
    }
    detach(_pushSync(accountId));
}

QCoro::Task<> MailStore::_pushSync(QString accountId) {
    pushSyncing_.insert(accountId);
    do {
        // The mark is cleared before the sync, not after it, so a change reported while the sync
        // runs survives and brings another round.
        pushAgain_.remove(accountId);
        AccountPtr acc = account(accountId);
        if (!acc || disposed_) {
            break;
        }
        const QString inbox = inboxPath(accountId);
        try {
            std::shared_ptr<ImapSession> session = co_await _session(acc);
            co_await _syncFolder(acc, session, inbox, true, true);
            errors.remove(accountId);
            if (const std::optional<QString> note =
                    partialNote(*this, accountId, QStringList(inbox))) {
                errors.insert(accountId, *note);
            }
        } catch (const std::exception& e) {
            if (account(accountId)) {
                errors.insert(accountId, explainError(e));
            }
        }
        notify();
    } while (pushAgain_.contains(accountId) && !disposed_);
    // Nothing is awaited between the loop's last test and this removal, so no change can slip in
    // between and be left without a sync.
    pushSyncing_.remove(accountId);
}

QCoro::Task<> MailStore::_listFolders(AccountPtr account, std::shared_ptr<ImapSession> session) {
    const QString id = account->id;
    QList<FolderInfo> list = co_await session->listFolders();
    if (!this->account(id)) {
        co_return;
    }
    QHash<QString, FolderInfo> before;
    for (const FolderInfo& f : folders.value(id)) {
        before.insert(f.path, f);
    }
    for (FolderInfo& f : list) {
        const auto old = before.constFind(f.path);
        // A folder that is still there keeps its known counts and is taken out of before. If
        // before had A and B and the server lists A and C, only B is left to be dropped.
        if (old != before.constEnd()) {
            f.unseen = old->unseen;
            f.total = old->total;
            before.erase(old);
        }
    }
    // What is left is gone from the server: its headers leave the views and the index.
    for (const QString& path : before.keys()) {
        caches.remove(cacheKey(id, path));
        if (bodyIndex) {
            bodyIndex->dropFolder(id, path, std::nullopt);
        }
    }
    folders.insert(id, list);
    foldersListedAt.insert(id, clock.now());
    co_await _writeFolders(id);
}

QCoro::Task<> MailStore::_syncFolder(AccountPtr account, std::shared_ptr<ImapSession> session,
                                     QString folderPath, bool notifyNew, bool byPush) {
    const QString id = account->id;
    CachePtr cache = co_await _loadCache(id, folderPath);
    // An empty cache without a UIDVALIDITY has never been filled. A folder that was synchronised
    // while empty has one, so its first message still counts as new mail.
    const bool firstFill = cache->items.isEmpty() && !cache->uidValidity;
    const int limit = folderPath == inboxPath(id) ? 300 : 150;
    QElapsedTimer timer;
    timer.start();
    const qint64 bytesBefore = session->bytesRead();
    // Taken before the sync, which works on this same cache object and may change the value; the
    // steps afterwards need the earlier one.
    const std::optional<qint64> validityBefore = cache->uidValidity;
    const SyncResult result = co_await session->syncFolder(folderPath, cache, limit);
    const QString key = cacheKey(id, folderPath);
    if (!this->account(id)) {
        // The account was removed while the folder synchronised: keep nothing of it.
        caches.remove(key);
        co_return;
    }
    if (onFolderSynced) {
        onFolderSynced(FolderSyncReport{id, folderPath, result, int(cache->items.size()), firstFill,
                                        byPush, session->bytesRead() - bytesBefore,
                                        timer.elapsed()});
    }
    _afterFolderSync(key, validityBefore);
    _indexAfterSync(key, result, validityBefore);
    // The counts follow every pass, also one that found nothing new (they may have been
    // read from an old folders file).
    const bool recounted = _recountFolder(id, folderPath);
    // When nothing changed, the save and the contact learning are skipped, and views are told only
    // if the counts moved.
    if (!result.any() && !firstFill) {
        if (recounted) {
            notify();
        }
        co_return;
    }
    bool isSent = false;
    for (const FolderInfo& f : folders.value(id)) {
        if (f.path == folderPath) {
            isSent = f.role == FolderRole::sent;
        }
    }
    _learnContacts(result.added, isSent);
    _saveSoon(u"cache:"_s + key);
    // A first fill announces nothing, or every old message in the folder would be reported as new.
    if (notifyNew && !firstFill && !result.added.isEmpty() && settings.notifyNew) {
        const qint64 since = clock.now() - kNewMailWindowMs;
        QList<HeaderPtr> fresh;
        for (const HeaderPtr& h : result.added) {
            // Only unread mail in the imbox and inside the window is announced. The window is
            // 172800000 ms, so an unread message dated three days ago, 259200000 ms back, stays
            // silent.
            if (!h->seen && boxOf(*h) == Box::imbox && h->date > since) {
                fresh.append(h);
            }
        }
        if (!fresh.isEmpty() && onNewMail) {
            onNewMail(fresh);
        }
    }
    notify();
}

QCoro::Task<> MailStore::openFolder(QString accountId, QString folderPath) {
    view = ViewSpec::folder(accountId, folderPath);
    selectedKey.reset();
    // The cache is loaded and shown before the server is asked, so the folder's known messages
    // appear at once, even when the connection then fails.
    co_await _loadCache(accountId, folderPath);
    notify();
    AccountPtr acc = account(accountId);
    if (!acc) {
        co_return;
    }
    try {
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        syncing.insert(accountId);
        notify();
        co_await _syncFolder(acc, session, folderPath, false);
        errors.remove(accountId);
        if (const std::optional<QString> note =
                partialNote(*this, accountId, QStringList(folderPath))) {
            errors.insert(accountId, *note);
        }
    } catch (const std::exception& e) {
        if (account(accountId)) {
            errors.insert(accountId, explainError(e));
        }
    }
    syncing.remove(accountId);
    notify();
}

// A failure here is passed to notice() and leaves errors alone, so the account's sync state is not
// changed by paging.
QCoro::Task<> MailStore::loadOlder(QString accountId, QString folderPath) {
    AccountPtr acc = account(accountId);
    if (!acc) {
        co_return;
    }
    try {
        CachePtr cache = co_await _loadCache(accountId, folderPath);
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        co_await session->loadOlder(folderPath, cache);
        _saveSoon(u"cache:"_s + cacheKey(accountId, folderPath));
    } catch (const std::exception& e) {
        notice(explainError(e));
    }
    notify();
}

QCoro::Task<> MailStore::searchOnServer(QString text) {
    const QString query = text.trimmed();
    if (query.isEmpty()) {
        co_return;
    }
    // Results belong to the newest search only; an older one still running drops its own.
    const quint64 generation = ++searchGeneration_;
    searching = true;
    // An empty list, unlike no value, says that a server search has begun; append adds to it only
    // while it exists.
    serverResults = QList<HeaderPtr>();
    notify();
    // If search 4 starts while search 3 is waiting, 3 no longer equals searchGeneration_ and its
    // finds are dropped.
    auto append = [this, generation](const QList<HeaderPtr>& found) {
        if (generation == searchGeneration_ && serverResults) {
            serverResults->append(found);
        }
    };
    for (const AccountPtr& acc : QList<AccountPtr>(accounts)) {
        // Each account has its own try, so one unreachable server costs only its own results and
        // the loop goes on to the next.
        try {
            std::shared_ptr<ImapSession> session = co_await _session(acc);
            append(co_await session->search(inboxPath(acc->id), query));
            if (std::optional<FolderInfo> sent = folderByRole(acc->id, FolderRole::sent)) {
                append(co_await session->search(sent->path, query));
            }
        } catch (const std::exception& e) {
            notice(acc->email + u": "_s + explainError(e));
        }
    }
    // An overtaken search must not clear the flag, because the newer one is still running.
    if (generation == searchGeneration_) {
        searching = false;
    }
    notify();
}

}  // namespace quorvel
