// Undoable moves and deletes (they wait out the undo delay before they reach the
// server) and flag changes (at once, rolled back when the server refuses).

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

QList<qint64> uidsOf(const QList<HeaderPtr>& headers) {
    QList<qint64> uids;
    uids.reserve(headers.size());
    for (const HeaderPtr& h : headers) {
        uids.append(h->uid);
    }
    return uids;
}

}  // namespace

PendingPtr MailStore::_defer(const QString& label, QList<HeaderPtr> headers,
                             std::function<QCoro::Task<>()> work) {
    auto action = std::make_shared<PendingAction>();
    action->id = newId();
    action->label = label;
    action->headers = std::move(headers);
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
    connect(action->timer, &QTimer::timeout, this, [this, id, work = std::move(work)] {
        detach([](MailStore* self, QString actionId,
                  std::function<QCoro::Task<>()> job) -> QCoro::Task<> {
            PendingPtr* held = self->pending.find(actionId);
            if (!held) {
                co_return;  // undone meanwhile
            }
            (*held)->timer->deleteLater();
            (*held)->timer = nullptr;
            self->pending.remove(actionId);
            try {
                co_await job();
            } catch (const std::exception& e) {
                self->notice(explainError(e));
            }
            self->notify();
        }(this, id, work));
    });
    action->timer->start(clock.second * seconds);
    pending.insert(id, action);
    notify();
    return action;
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
    return _defer(oneOrCount(headers.size(), u"Письмо удалено"_s, u"Удалено: "_s), headers,
                  [this, headers] { return _deleteNow(headers); });
}

PendingPtr MailStore::archive(QList<HeaderPtr> headers) {
    return _defer(oneOrCount(headers.size(), u"Письмо в архиве"_s, u"В архиве: "_s), headers,
                  [this, headers] { return _archiveNow(headers); });
}

PendingPtr MailStore::spam(QList<HeaderPtr> headers) {
    return _defer(u"Отправлено в спам"_s, headers, [this, headers] { return _spamNow(headers); });
}

PendingPtr MailStore::moveTo(QList<HeaderPtr> headers, QString folderPath) {
    return _defer(countLabel(u"Перемещено: "_s, headers.size()), headers,
                  [this, headers, folderPath]() { return _moveNow(headers, folderPath); });
}

QCoro::Task<> MailStore::_deleteNow(QList<HeaderPtr> headers) {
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
            co_await _moveNow(toTrash, trash->path);
        }
        if (forGood.isEmpty()) {
            continue;
        }
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        const QList<std::pair<QString, QList<HeaderPtr>>> groups = groupBy(forGood, folderOf);
        for (const auto& [folder, group] : groups) {
            const QList<qint64> uids = uidsOf(group);
            co_await session->expungeMessages(folder, uids);
            _dropFromCache(cacheKey(acc->id, folder), uids);
        }
    }
}

QCoro::Task<> MailStore::_archiveNow(QList<HeaderPtr> headers) {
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
            co_await _moveNow(outside, path);
        }
    }
}

QCoro::Task<> MailStore::_spamNow(QList<HeaderPtr> headers) {
    for (const AccountPtr& acc : QList<AccountPtr>(accounts)) {
        const QList<HeaderPtr> mine = ofAccount(headers, acc->id);
        const std::optional<FolderInfo> junk = folderByRole(acc->id, FolderRole::junk);
        if (!mine.isEmpty() && junk) {
            co_await _moveNow(mine, junk->path);
        }
    }
}

QCoro::Task<> MailStore::_moveNow(QList<HeaderPtr> headers, QString targetPath) {
    const QList<std::pair<QString, QList<HeaderPtr>>> groups = groupBy(headers, cacheKeyOf);
    for (const auto& [key, group] : groups) {
        const HeaderPtr& first = group.first();
        AccountPtr acc = account(first->accountId);
        if (!acc) {
            throw MailError(u"Ящик удалён"_s);
        }
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        const QList<qint64> uids = uidsOf(group);
        co_await session->move(first->folderPath, uids, targetPath);
        _dropFromCache(key, uids);
    }
}

void MailStore::_dropFromCache(const QString& key, const QList<qint64>& uids) {
    if (CachePtr* cache = caches.find(key)) {
        const QSet<qint64> gone(uids.cbegin(), uids.cend());
        (*cache)->items.removeIf([&gone](const HeaderPtr& h) { return gone.contains(h->uid); });
    }
    _saveSoon(u"cache:"_s + key);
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
    header->seen = seen;
    notify();
    QStringList flags;
    flags.append(u"\\Seen"_s);
    // Lambdas are never built inside a co_await expression: GCC 12 destroys them twice.
    std::function<void()> revert = [header, seen] {
        header->seen = !seen;
    };
    co_await _serverFlags(header, flags, seen, std::move(revert));
}

QCoro::Task<> MailStore::toggleFlag(HeaderPtr header) {
    const bool flagged = !header->flagged;
    header->flagged = flagged;
    notify();
    QStringList flags;
    flags.append(u"\\Flagged"_s);
    std::function<void()> revert = [header, flagged] {
        header->flagged = !flagged;
    };
    co_await _serverFlags(header, flags, flagged, std::move(revert));
}

QCoro::Task<> MailStore::_serverFlags(HeaderPtr header, QStringList flags, bool add,
                                      std::function<void()> revert) {
    AccountPtr acc = account(header->accountId);
    if (!acc) {
        co_return;
    }
    try {
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        QList<qint64> uids;
        uids.append(header->uid);
        co_await session->setFlags(header->folderPath, uids, flags, add);
        _saveSoon(u"cache:"_s + cacheKey(header->accountId, header->folderPath));
    } catch (const std::exception& e) {
        revert();
        notify();
        notice(explainError(e));
    }
}

}  // namespace quorvel
