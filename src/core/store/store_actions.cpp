// Undoable moves and deletes (they wait out the undo delay before they reach the
// server) and flag changes (at once, rolled back when the server refuses).

#include "core/imap/imap_errors.h"
#include "core/mail_engine/explain_error.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

QString countLabel(const QString& prefix, qsizetype n) {
    return prefix + QString::number(n);
}

// `one` for a single message, otherwise the prefix with the count.
QString oneOrCount(qsizetype n, const QString& one, const QString& prefix) {
    return n == 1 ? one : countLabel(prefix, n);
}

// The headers of one account, in their order.
QList<HeaderPtr> ofAccount(const QList<HeaderPtr>& headers, const QString& accountId) {
    QList<HeaderPtr> out;
    for (const HeaderPtr& h : headers) {
        if (h->accountId == accountId) {
            out.append(h);
        }
    }
    return out;
}

QString folderOf(const MailHeader& h) {
    return h.folderPath;
}

QString cacheKeyOf(const MailHeader& h) {
    return cacheKey(h.accountId, h.folderPath);
}

// Groups headers by a key, groups in the order of their first appearance and headers
// in their order within each group.
QList<std::pair<QString, QList<HeaderPtr>>> groupBy(const QList<HeaderPtr>& headers,
                                                    QString (*keyOf)(const MailHeader&)) {
    QList<std::pair<QString, QList<HeaderPtr>>> groups;
    QHash<QString, qsizetype> index;
    for (const HeaderPtr& h : headers) {
        QString key = keyOf(*h);
        auto it = index.constFind(key);
        if (it == index.constEnd()) {
            index.insert(key, groups.size());
            groups.append({std::move(key), {h}});
        } else {
            groups[*it].second.append(h);
        }
    }
    return groups;
}

// What the user is told when pending actions lose the messages of a folder whose UIDs
// the server has reset.
QString resetNotice(const QHash<QString, QList<FolderInfo>>& folders, const QString& cacheKey) {
    const qsizetype bar = cacheKey.indexOf(u'|');
    QString name = cacheKey.mid(bar + 1);
    for (const FolderInfo& f : folders.value(cacheKey.left(bar))) {
        if (f.path == name) {
            name = f.name;
            break;
        }
    }
    return u"Папка «"_s + name +
           u"» изменилась на сервере: отложенные действия с её письмами отменены."_s;
}

// True when a failure came for want of a connection (none, dropped, timed out, or its
// encryption failed), not from the server's refusal.
bool wantOfConnection(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const imap::ImapError&) {
        return false;  // NO or BAD: the server refused
    } catch (const TlsHandshakeError&) {
        return true;
    } catch (const std::exception& e) {
        return ImapSession::_isConnectionProblem(e);
    } catch (...) {
        return false;
    }
}

// Takes these headers out of an action's list.
void leave(PendingAction& action, const QList<HeaderPtr>& headers) {
    action.headers.removeIf([&headers](const HeaderPtr& h) { return headers.contains(h); });
}

QList<qint64> uidsOf(const QList<HeaderPtr>& headers) {
    QList<qint64> uids;
    uids.reserve(headers.size());
    for (const HeaderPtr& h : headers) {
        uids.append(h->uid);
    }
    return uids;
}

}  // namespace

PendingPtr MailStore::_defer(ActionKind kind, QList<HeaderPtr> headers, QString target) {
    auto action = std::make_shared<PendingAction>();
    action->id = newId();
    action->kind = kind;
    action->target = std::move(target);
    action->headers = std::move(headers);
    const qsizetype n = action->headers.size();
    switch (kind) {
        case ActionKind::deleteMessages:
            action->label = oneOrCount(n, u"Письмо удалено"_s, u"Удалено: "_s);
            break;
        case ActionKind::archive:
            action->label = oneOrCount(n, u"Письмо в архиве"_s, u"В архиве: "_s);
            break;
        case ActionKind::spam:
            action->label = u"Отправлено в спам"_s;
            break;
        case ActionKind::moveTo:
            action->label = countLabel(u"Перемещено: "_s, n);
            break;
    }
    for (const HeaderPtr& h : action->headers) {
        const QString key = cacheKeyOf(*h);
        if (!action->validity.contains(key)) {
            const CachePtr* cache = caches.find(key);
            action->validity.insert(key, cache ? (*cache)->uidValidity : std::nullopt);
        }
    }
    for (const HeaderPtr& h : action->headers) {
        if (selectedKey == h->key()) {
            selectedKey.reset();
            break;
        }
    }
    const int seconds = std::clamp(settings.undoSeconds, 2, 30);
    action->timer = new QTimer(this);
    action->timer->setSingleShot(true);
    const QString id = action->id;
    connect(action->timer, &QTimer::timeout, this, [this, id] { detach(_fire(id)); });
    action->timer->start(clock.second * seconds);
    pending.insert(id, action);
    notify();
    return action;
}

QCoro::Task<> MailStore::_fire(QString actionId) {
    const PendingPtr* held = pending.find(actionId);
    if (!held) {
        co_return;  // undone meanwhile
    }
    PendingPtr action = *held;
    if (action->timer) {
        action->timer->stop();
        action->timer->deleteLater();
        action->timer = nullptr;
    }
    pending.remove(actionId);
    running_.insert(actionId, action);
    const bool wasKept = action->kept;
    std::exception_ptr failure;
    try {
        co_await _runAction(action);
    } catch (...) {
        failure = std::current_exception();
    }
    running_.remove(actionId);
    if (failure && !disposed_ && !action->headers.isEmpty() && wantOfConnection(failure)) {
        // Kept for the next pass: its messages stay hidden.
        action->kept = true;
        pending.insert(actionId, action);
    } else {
        action->kept = false;
        if (failure) {
            notice(explainError(failure));
        }
    }
    if (wasKept || action->kept) {
        _persistPending(false);
    }
    notify();
}

QCoro::Task<> MailStore::_retryKept(AccountPtr account) {
    QStringList ids;
    for (const auto& [id, action] : pending) {
        const bool mine =
            std::any_of(action->headers.cbegin(), action->headers.cend(),
                        [&account](const HeaderPtr& h) { return h->accountId == account->id; });
        if (action->kept && mine) {
            ids.append(id);
        }
    }
    for (const QString& id : std::as_const(ids)) {
        if (disposed_) {
            co_return;
        }
        co_await _fire(id);
    }
    co_await _retryKeptFlags(account->id);
}

QCoro::Task<> MailStore::_runAction(PendingPtr action) {
    // A folder whose UIDs the server has reset since the request: its UIDs now name
    // other messages, so nothing is done with them.
    // (The folders whose cache is not held are checked on the server as the work runs.)
    QList<HeaderPtr> headers;
    QList<HeaderPtr> gone;
    QString reset;
    for (const HeaderPtr& h : action->headers) {
        const QString key = cacheKeyOf(*h);
        const CachePtr* cache = caches.find(key);
        const std::optional<qint64> now = cache ? (*cache)->uidValidity : std::nullopt;
        const std::optional<qint64> then = action->validity.value(key);
        if (then && now && then != now) {
            reset = key;
            gone.append(h);
        } else {
            headers.append(h);
        }
    }
    leave(*action, gone);
    if (!reset.isEmpty()) {
        notice(resetNotice(folders, reset));
    }
    if (headers.isEmpty()) {
        co_return;
    }
    switch (action->kind) {
        case ActionKind::deleteMessages:
            co_await _deleteNow(action, headers);
            break;
        case ActionKind::archive:
            co_await _archiveNow(action, headers);
            break;
        case ActionKind::spam:
            co_await _spamNow(action, headers);
            break;
        case ActionKind::moveTo:
            co_await _moveNow(action, headers, action->target);
            break;
    }
    // What is left was not for the server to do (spam without a junk folder).
    action->headers.clear();
}

void MailStore::undo(const QString& actionId) {
    if (PendingPtr* held = pending.find(actionId)) {
        if ((*held)->timer) {
            (*held)->timer->stop();
            (*held)->timer->deleteLater();
            (*held)->timer = nullptr;
        }
        pending.remove(actionId);
    }
    notify();
}

PendingPtr MailStore::deleteMessages(QList<HeaderPtr> headers) {
    return _defer(ActionKind::deleteMessages, std::move(headers));
}

PendingPtr MailStore::archive(QList<HeaderPtr> headers) {
    return _defer(ActionKind::archive, std::move(headers));
}

PendingPtr MailStore::spam(QList<HeaderPtr> headers) {
    return _defer(ActionKind::spam, std::move(headers));
}

PendingPtr MailStore::moveTo(QList<HeaderPtr> headers, QString folderPath) {
    return _defer(ActionKind::moveTo, std::move(headers), std::move(folderPath));
}

QCoro::Task<> MailStore::_deleteNow(PendingPtr action, QList<HeaderPtr> headers) {
    for (const AccountPtr& acc : QList<AccountPtr>(accounts)) {
        const QList<HeaderPtr> mine = ofAccount(headers, acc->id);
        if (mine.isEmpty()) {
            continue;
        }
        const std::optional<FolderInfo> trash = folderByRole(acc->id, FolderRole::trash);
        QList<HeaderPtr> toTrash;
        QList<HeaderPtr> forGood;
        for (const HeaderPtr& h : mine) {
            (trash && h->folderPath != trash->path ? toTrash : forGood).append(h);
        }
        if (!toTrash.isEmpty()) {
            co_await _moveNow(action, toTrash, trash->path);
        }
        if (forGood.isEmpty()) {
            continue;
        }
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        const QList<std::pair<QString, QList<HeaderPtr>>> groups = groupBy(forGood, folderOf);
        for (const auto& [folder, group] : groups) {
            const QList<qint64> uids = uidsOf(group);
            const QString key = cacheKey(acc->id, folder);
            bool reset = false;
            try {
                co_await session->expungeMessages(folder, uids, action->validity.value(key));
            } catch (const FolderResetError&) {
                reset = true;
            }
            leave(*action, group);
            if (reset) {
                notice(resetNotice(folders, key));
            } else {
                _dropFromCache(key, uids);
            }
        }
    }
}

QCoro::Task<> MailStore::_archiveNow(PendingPtr action, QList<HeaderPtr> headers) {
    for (const AccountPtr& acc : QList<AccountPtr>(accounts)) {
        const QList<HeaderPtr> mine = ofAccount(headers, acc->id);
        if (mine.isEmpty()) {
            continue;
        }
        const QString path = co_await _archivePath(acc);
        QList<HeaderPtr> outside;
        for (const HeaderPtr& h : mine) {
            if (h->folderPath != path) {
                outside.append(h);
            }
        }
        if (!outside.isEmpty()) {
            co_await _moveNow(action, outside, path);
        }
    }
}

QCoro::Task<> MailStore::_spamNow(PendingPtr action, QList<HeaderPtr> headers) {
    for (const AccountPtr& acc : QList<AccountPtr>(accounts)) {
        const QList<HeaderPtr> mine = ofAccount(headers, acc->id);
        const std::optional<FolderInfo> junk = folderByRole(acc->id, FolderRole::junk);
        if (!mine.isEmpty() && junk) {
            co_await _moveNow(action, mine, junk->path);
        }
    }
}

QCoro::Task<> MailStore::_moveNow(PendingPtr action, QList<HeaderPtr> headers, QString targetPath) {
    const QList<std::pair<QString, QList<HeaderPtr>>> groups = groupBy(headers, cacheKeyOf);
    for (const auto& [key, group] : groups) {
        const HeaderPtr& first = group.first();
        AccountPtr acc = account(first->accountId);
        if (!acc) {
            throw MailError(u"Ящик удалён"_s);
        }
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        const QList<qint64> uids = uidsOf(group);
        bool reset = false;
        try {
            co_await session->move(first->folderPath, uids, targetPath,
                                   action->validity.value(key));
        } catch (const FolderResetError&) {
            reset = true;
        }
        leave(*action, group);
        if (reset) {
            notice(resetNotice(folders, key));
        } else {
            _dropFromCache(key, uids);
        }
    }
}

void MailStore::_dropFromCache(const QString& key, const QList<qint64>& uids) {
    _indexRemove(key, uids);
    if (CachePtr* cache = caches.find(key)) {
        const QSet<qint64> gone(uids.cbegin(), uids.cend());
        (*cache)->items.removeIf([&gone](const HeaderPtr& h) { return gone.contains(h->uid); });
    }
    const qsizetype bar = key.indexOf(u'|');
    _recountFolder(key.left(bar), key.mid(bar + 1));
    _saveSoon(u"cache:"_s + key);
}

bool MailStore::_recountFolder(const QString& accountId, const QString& folderPath) {
    const CachePtr* cache = std::as_const(caches).find(cacheKey(accountId, folderPath));
    const auto list = folders.find(accountId);
    if (!cache || list == folders.end()) {
        return false;
    }
    const QList<HeaderPtr>& items = (*cache)->items;
    const int total = int(items.size());
    const int unseen = int(
        std::count_if(items.cbegin(), items.cend(), [](const HeaderPtr& h) { return !h->seen; }));
    bool changed = false;
    for (FolderInfo& f : *list) {
        if (f.path == folderPath && (f.total != total || f.unseen != unseen)) {
            f.total = total;
            f.unseen = unseen;
            changed = true;
        }
    }
    return changed;
}

QCoro::Task<QString> MailStore::_archivePath(AccountPtr acc) {
    if (std::optional<FolderInfo> archive = folderByRole(acc->id, FolderRole::archive)) {
        co_return archive->path;
    }
    std::shared_ptr<ImapSession> session = co_await _session(acc);
    const QString path = co_await session->createFolder();
    co_await _listFolders(acc, session);
    co_return path;
}

QCoro::Task<> MailStore::setSeen(HeaderPtr header, bool seen) {
    if (header->seen == seen) {
        co_return;
    }
    const QString flag = u"\\Seen"_s;
    _beginFlagChange(header, flag, seen);
    header->seen = seen;
    _recountFolder(header->accountId, header->folderPath);
    notify();
    co_await _serverFlags(header, QStringList(flag), seen);
}

QCoro::Task<> MailStore::toggleFlag(HeaderPtr header) {
    const bool flagged = !header->flagged;
    const QString flag = u"\\Flagged"_s;
    _beginFlagChange(header, flag, flagged);
    header->flagged = flagged;
    notify();
    co_await _serverFlags(header, QStringList(flag), flagged);
}

namespace {

// The header's field that mirrors a system flag; none for other flags.
bool* flagField(MailHeader& h, const QString& flag) {
    if (flag.compare(u"\\Seen"_s, Qt::CaseInsensitive) == 0) {
        return &h.seen;
    }
    if (flag.compare(u"\\Flagged"_s, Qt::CaseInsensitive) == 0) {
        return &h.flagged;
    }
    if (flag.compare(u"\\Answered"_s, Qt::CaseInsensitive) == 0) {
        return &h.answered;
    }
    return nullptr;
}

}  // namespace

// Called before the header shows `value`: remembers what the server holds as long as
// changes of this flag are on their way (or kept for the next pass).
void MailStore::_beginFlagChange(const HeaderPtr& header, const QString& flag, bool value) {
    bool* field = flagField(*header, flag);
    if (!field) {
        return;
    }
    auto [it, fresh] = flagChanges_.try_emplace(FlagKey{header.get(), flag});
    FlagChange& change = it->second;
    if (fresh) {
        change.header = header;
        change.server = *field;
    }
    change.wanted = value;
    ++change.running;
}

// One change of the flag is over; `applied` tells whether the server took `value`.
// When it was the last one under way, the header shows what the server holds.
bool MailStore::_endFlagChange(const HeaderPtr& header, const QString& flag, bool value,
                               bool applied, bool keep) {
    const auto it = flagChanges_.find(FlagKey{header.get(), flag});
    bool* field = flagField(*header, flag);
    if (it == flagChanges_.end() || !field) {
        return false;
    }
    FlagChange& change = it->second;
    if (keep) {
        if (!change.kept) {
            const CachePtr* cache =
                std::as_const(caches).find(cacheKey(header->accountId, header->folderPath));
            change.validity = cache ? (*cache)->uidValidity : std::nullopt;
        }
        change.kept = true;
    } else if (applied) {
        change.server = value;
        // What the user wants has reached the server: nothing is kept any more.
        change.kept = change.kept && value != change.wanted;
    } else {
        change.kept = false;  // refused by the server: it holds what it holds
    }
    if (--change.running > 0) {
        return false;
    }
    if (change.kept) {
        if (*field == change.wanted) {
            return false;
        }
        *field = change.wanted;
        return true;
    }
    const bool server = change.server;
    flagChanges_.erase(it);
    if (*field == server) {
        return false;
    }
    *field = server;
    return true;
}

QCoro::Task<> MailStore::_serverFlags(HeaderPtr header, QStringList flags, bool add,
                                      bool rollBack) {
    AccountPtr acc = account(header->accountId);
    // A change kept from before is sent with the folder's UIDVALIDITY of then.
    std::optional<qint64> validity;
    bool wasKept = false;
    for (const QString& flag : std::as_const(flags)) {
        const auto it = flagChanges_.find(FlagKey{header.get(), flag});
        if (it != flagChanges_.end() && it->second.kept) {
            wasKept = true;
            validity = it->second.validity;
        }
    }
    std::exception_ptr failure;
    if (acc) {
        try {
            std::shared_ptr<ImapSession> session = co_await _session(acc);
            QList<qint64> uids;
            uids.append(header->uid);
            co_await session->setFlags(header->folderPath, uids, flags, add, validity);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Without an account the local change stays, as it does when nothing is rolled back.
    const bool applied = !failure || !rollBack;
    // Without a connection the change is kept and sent after the next pass.
    const bool keep = failure && rollBack && acc && !disposed_ && wantOfConnection(failure);
    bool changed = false;
    for (const QString& flag : std::as_const(flags)) {
        changed = _endFlagChange(header, flag, add, applied, keep) || changed;
    }
    if (changed) {
        _recountFolder(header->accountId, header->folderPath);
    }
    if (wasKept || keep) {
        _persistPending(false);
    }
    if (!failure || keep) {
        if (acc) {
            _saveSoon(u"cache:"_s + cacheKey(header->accountId, header->folderPath));
        }
        if (changed) {
            notify();
        }
        co_return;
    }
    if (changed) {
        notify();
    }
    notice(explainError(failure));
}

QCoro::Task<> MailStore::_retryKeptFlags(QString accountId) {
    QList<std::pair<HeaderPtr, QString>> kept;
    for (const auto& [key, change] : flagChanges_) {
        if (change.kept && change.running == 0 && change.header->accountId == accountId) {
            kept.append({change.header, key.second});
        }
    }
    for (const auto& [header, flag] : std::as_const(kept)) {
        const auto it = flagChanges_.find(FlagKey{header.get(), flag});
        if (disposed_ || it == flagChanges_.end() || !it->second.kept) {
            continue;
        }
        const bool value = it->second.wanted;
        ++it->second.running;
        co_await _serverFlags(header, QStringList(flag), value);
    }
}

// ---- after a folder synchronisation ----

void MailStore::_afterFolderSync(const QString& key, std::optional<qint64> validityBefore) {
    const CachePtr* cache = caches.find(key);
    if (!cache) {
        return;
    }
    if (validityBefore && (*cache)->uidValidity != validityBefore) {
        _folderReset(key);
    }
    // A flag change the server has not confirmed yet wins over the flags the sync saw
    // (they may predate it); what the sync saw is what the server holds for now.
    for (auto& [flagKey, change] : flagChanges_) {
        MailHeader& h = *change.header;
        if (bool* field = flagField(h, flagKey.second);
            field && cacheKey(h.accountId, h.folderPath) == key) {
            change.server = *field;
            *field = change.wanted;
        }
    }
}

namespace {

template <class Map>
void eraseWithPrefix(Map& map, const QString& prefix) {
    for (auto it = map.begin(); it != map.end();) {
        it = it.key().startsWith(prefix) ? map.erase(it) : std::next(it);
    }
}

}  // namespace

void MailStore::_folderReset(const QString& key) {
    const QString prefix = key + u'|';
    bodyOrder.removeIf([&prefix](const QString& k) { return k.startsWith(prefix); });
    eraseWithPrefix(mimeCache, prefix);
    eraseWithPrefix(bodyCache, prefix);
    if (selectedKey && selectedKey->startsWith(prefix)) {
        selectedKey.reset();
    }
    // Kept flag changes of its messages are forgotten: the sync showed what it holds.
    bool keptFlags = false;
    for (auto it = flagChanges_.begin(); it != flagChanges_.end();) {
        FlagChange& change = it->second;
        if (!change.kept || cacheKeyOf(*change.header) != key) {
            ++it;
            continue;
        }
        keptFlags = true;
        change.kept = false;
        it = change.running == 0 ? flagChanges_.erase(it) : std::next(it);
    }
    // Pending actions forget the folder's messages: their UIDs name others now.
    bool dropped = false;
    pending.removeIf([&](const QString&, const PendingPtr& action) {
        const qsizetype before = action->headers.size();
        action->headers.removeIf([&key](const HeaderPtr& h) { return cacheKeyOf(*h) == key; });
        dropped = dropped || action->headers.size() != before;
        if (!action->headers.isEmpty()) {
            return false;
        }
        if (action->timer) {
            action->timer->stop();
            action->timer->deleteLater();
            action->timer = nullptr;
        }
        return true;
    });
    if (dropped) {
        notice(resetNotice(folders, key));
    }
    if (dropped || keptFlags) {
        _persistPending(false);
    }
}

}  // namespace quorvel
