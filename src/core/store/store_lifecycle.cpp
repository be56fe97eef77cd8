// Start-up, shutdown, debounced saving, accounts, settings and the store's timers.

#include <QDateTime>
#include <QFile>
#include <algorithm>

#include "core/mail_engine/imap_idler.h"
#include "core/mail_engine/imap_session.h"
#include "core/models/binary_cache.h"
#include "core/search/body_index.h"
#include "core/storage/built_files.h"
#include "core/store/cache_files.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QLatin1StringView kCacheSection("cache:");
// Undoable actions and flag changes that had not reached the server when the program
// quit, or that wait for it to be reachable again.
constexpr QLatin1StringView kPendingFile("pending.json");
// The "kind" of a flag change in that file (after the kinds of ActionKind).
constexpr int kFlagChangeKind = int(ActionKind::moveTo) + 1;
// How long the buffer of the last cache save is kept for the next one (ms).
constexpr int kCacheRoomKept = 60'000;

// Reads a JSON array file and converts each element; an element the reader refuses is
// skipped so that one bad record does not cost the rest of the file.
template <class T, class Convert>
QList<T> readEach(const JsonValue& array, Convert convert) {
    QList<T> out;
    for (const JsonValue& item : array.GetArray()) {
        try {
            out.append(convert(item));
        } catch (const FormatError&) {
        }
    }
    return out;
}

}  // namespace

qint64 StoreClock::now() const {
    return fixedNow ? *fixedNow : QDateTime::currentMSecsSinceEpoch();
}

MailStore::MailStore(Storage storage_, SecureSecretStore secrets_, QObject* parent)
    : QObject(parent), storage(std::move(storage_)), secrets(std::move(secrets_)) {}

MailStore::~MailStore() = default;

void MailStore::detach(QCoro::Task<> task) {
    // A QCoro task that is dropped keeps running and frees itself when it ends.
    Q_UNUSED(task);
}

// ---- start-up ----

QCoro::Task<> MailStore::init() {
    // The per-user client IDs of the OAuth2 providers, over those of this build.
    if (auto clients = co_await storage.readText(QString::fromUtf16(oauth::kClientOverridesFile))) {
        if (!oauth::applyClientOverrides(oauthProviders, clients->toUtf8())) {
            notice(u"Файл «oauth-clients.json» не прочитан: это не объект JSON."_s);
        }
    }
    if (auto doc = co_await storage.readJson(u"accounts.json"_s); doc && doc->IsArray()) {
        for (AccountConfig& a : readEach<AccountConfig>(
                 *doc, [](const JsonValue& v) { return AccountConfig::fromJson(v); })) {
            accounts.append(std::make_shared<AccountConfig>(std::move(a)));
        }
    }
    if (auto doc = co_await storage.readJson(u"settings.json"_s); doc && doc->IsObject()) {
        try {
            settings.load(doc.get());
        } catch (const FormatError&) {
            // a settings file of the wrong shape counts as absent: defaults stay
        }
    }
    if (auto doc = co_await storage.readJson(u"rules.json"_s); doc && doc->IsObject()) {
        for (const auto& m : doc->GetObject()) {
            if (m.value.IsString()) {
                rules.insert(json::toQString(m.name), BoxName::parse(json::toQString(m.value)));
            }
        }
    }
    if (auto doc = co_await storage.readJson(u"meta.json"_s); doc && doc->IsObject()) {
        for (const auto& m : doc->GetObject()) {
            try {
                meta.insert(json::toQString(m.name), LocalMeta::fromJson(m.value));
            } catch (const FormatError&) {
            }
        }
    }
    if (auto doc = co_await storage.readJson(u"contacts.json"_s); doc && doc->IsObject()) {
        if (const JsonValue* names = json::find(*doc, "names"); names && names->IsObject()) {
            for (const auto& m : names->GetObject()) {
                if (m.value.IsString()) {
                    contactNames.insert(json::toQString(m.name), json::toQString(m.value));
                }
            }
        }
        if (const JsonValue* list = json::find(*doc, "sentTo"); list && list->IsArray()) {
            for (const JsonValue& v : list->GetArray()) {
                if (v.IsString()) {
                    sentTo.insert(json::toQString(v), true);
                }
            }
        }
    }
    if (auto doc = co_await storage.readJson(u"outbox.json"_s); doc && doc->IsArray()) {
        for (OutgoingMail& m : readEach<OutgoingMail>(
                 *doc, [](const JsonValue& v) { return OutgoingMail::fromJson(v); })) {
            // What waited to be tried again by itself is tried at start: the connection
            // may well be back.
            if (m.error && m.retryAt) {
                m.retryAt = clock.now();
            }
            outbox.append(std::make_shared<OutgoingMail>(std::move(m)));
        }
    }
    co_await _loadInitialCaches();
    // Actions the last run could not carry out before it ended.
    std::shared_ptr<JsonDocument> left = co_await storage.readJson(QString(kPendingFile));
    if (disposed_) {
        co_return;  // the program ended while the files were read
    }
    // The counts of the folders file are those of its last listing.
    for (const AccountPtr& a : accounts) {
        for (const FolderInfo& f : folders.value(a->id)) {
            _recountFolder(a->id, f.path);
        }
    }
    // A store that does nothing by itself leaves the kept work alone (and its file).
    if (autoStart) {
        pendingRead_ = true;
        if (left && left->IsArray()) {
            _resumePending(*left);  // carried out after the first pass of their accounts
        }
    }
    _openIndex();

    loaded = true;
    notify();
    if (!autoStart) {
        co_return;
    }
    _restartSyncTimer();
    tickTimer = new QTimer(this);
    connect(tickTimer, &QTimer::timeout, this, [this] { _onTick(); });
    tickTimer->start(clock.tick);
    detach(refreshAll());
}

// The folder lists, then the inbox and Sent caches of every account, so that the most
// used caches are in memory before the first screen shows mail. The cache files are
// read side by side on background threads and taken in account order.
QCoro::Task<> MailStore::_loadInitialCaches() {
    // Bound to a variable first: GCC 12 destroys a lambda temporary twice when it is
    // converted for a coroutine template inside a co_await expression.
    const std::function<QList<FolderInfo>(const JsonValue&)> readFolders = [](const JsonValue& v) {
        if (!v.IsArray()) {
            throw FormatError(u"folders"_s);
        }
        return readEach<FolderInfo>(v, [](const JsonValue& f) { return FolderInfo::fromJson(f); });
    };
    for (const AccountPtr& a : accounts) {
        auto list = co_await storage.readJsonAs<QList<FolderInfo>>(
            u"folders/"_s + a->id + u".json"_s, readFolders);
        if (list) {
            folders.insert(a->id, *list);
        }
    }
    struct Wanted {
        QString accountId;
        QString path;
        QCoro::Task<std::optional<CachePtr>> read;
    };
    std::vector<Wanted> wanted;
    for (const AccountPtr& a : accounts) {
        for (FolderRole role : {FolderRole::inbox, FolderRole::sent}) {
            QString path;
            if (role == FolderRole::inbox) {
                path = inboxPath(a->id);
            } else if (std::optional<FolderInfo> f = folderByRole(a->id, role)) {
                path = f->path;
            }
            if (path.isEmpty() || caches.contains(cacheKey(a->id, path))) {
                continue;
            }
            wanted.push_back({a->id, path, _readCache(a->id, path)});
        }
    }
    for (Wanted& w : wanted) {
        std::optional<CachePtr> cache = co_await std::move(w.read);
        const QString key = cacheKey(w.accountId, w.path);
        if (!caches.contains(key)) {
            caches.insert(key, cache ? *cache : std::make_shared<FolderCache>());
        }
    }
}

void MailStore::dispose() {
    disposed_ = true;
    // Finishes the index's write under way; what is still queued is indexed again at the
    // next start.
    bodyIndex.reset();
    if (syncTimer) {
        syncTimer->stop();
    }
    if (tickTimer) {
        tickTimer->stop();
    }
    for (auto& [id, action] : pending) {
        if (action->timer) {
            action->timer->stop();
            action->timer->deleteLater();
            action->timer = nullptr;
        }
    }
    pending.clear();
    for (const QString& id : idlers.keys()) {
        _stopPush(id);
    }
    for (const std::shared_ptr<ImapSession>& session : sessions) {
        detach(_closeSession(session));
    }
    // Saves requested but not yet due are dropped here; shutdown() writes them first.
    for (QTimer* timer : std::as_const(saveTimers)) {
        timer->stop();
    }
    onNewMail = nullptr;
    onNotice = nullptr;
    cacheRoom_ = QByteArray();
    disconnect(this, &MailStore::changed, nullptr, nullptr);
}

// ---- quitting ----

namespace {

// An outbox entry that only waits out its undo delay: closing the window ends the
// delay. Mail the user scheduled for later stays in the outbox.
bool dueAtQuit(const OutgoingMail& mail, qint64 now, qint64 undoMs) {
    return !mail.error && mail.sendAt <= now + std::max<qint64>(undoMs, 0);
}

}  // namespace

bool MailStore::hasWorkBeforeQuit() const {
    if (disposed_) {
        return false;
    }
    if (!pending.isEmpty() || !running_.isEmpty() || !sending.isEmpty() || filing_ > 0) {
        return true;
    }
    const qint64 now = clock.now();
    const qint64 undoMs = qint64(settings.undoSeconds) * qint64(clock.second.count());
    return std::any_of(outbox.begin(), outbox.end(),
                       [&](const auto& mail) { return dueAtQuit(*mail, now, undoMs); });
}

QCoro::Task<> MailStore::finishBeforeQuit(std::chrono::milliseconds limit) {
    if (disposed_) {
        co_return;
    }
    quitting_ = true;
    QStringList ids;
    for (const auto& [id, action] : pending) {
        ids.append(id);
    }
    for (const QString& id : std::as_const(ids)) {
        detach(_fire(id));
    }
    const qint64 now = clock.now();
    const qint64 undoMs = qint64(settings.undoSeconds) * qint64(clock.second.count());
    for (const auto& mail : QList<std::shared_ptr<OutgoingMail>>(outbox)) {
        if (dueAtQuit(*mail, now, undoMs) && !sending.contains(mail->id)) {
            detach(_deliver(mail));
        }
    }
    // Done when nothing is under way any more (an action kept for want of a connection
    // waits for the next start), or when the time is up.
    auto done = std::make_shared<Completion>();
    auto check = [this, done] {
        const bool waiting = std::any_of(pending.begin(), pending.end(), [](const auto& entry) {
            return entry.second->timer != nullptr;
        });
        if (!waiting && running_.isEmpty() && sending.isEmpty() && filing_ == 0) {
            done->finish();
        }
    };
    const QMetaObject::Connection watching = connect(this, &MailStore::changed, this, check);
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, [done] { done->finish(); });
    deadline.start(limit);
    check();
    co_await *done;
    disconnect(watching);
}

void MailStore::shutdown() {
    if (disposed_) {
        return;
    }
    if (tickTimer) {
        tickTimer->stop();
    }
    try {
        _persistPending();
    } catch (const std::exception&) {
        // Nothing more can be done about it while quitting.
    }
    _flushSaves();
    dispose();
}

// Actions and flag changes that did not reach the server go to "pending.json" (and are
// carried out at the next start); without any the file goes away.
void MailStore::_persistPending(bool all) {
    // Before the file was read, what it holds is not in memory: it stays as it is.
    if (!pendingRead_ || (disposed_ && !all)) {
        return;
    }
    QList<PendingPtr> left;
    for (const auto& [id, action] : std::as_const(running_)) {
        if (all || action->kept) {
            left.append(action);
        }
    }
    for (const auto& [id, action] : std::as_const(pending)) {
        if (all || action->kept) {
            left.append(action);
        }
    }
    QList<std::pair<QString, const FlagChange*>> flags;
    for (const auto& [key, change] : flagChanges_) {
        if (change.kept) {
            flags.append({key.second, &change});
        }
    }
    if (left.isEmpty() && flags.isEmpty()) {
        if (QFile::exists(storage.path(QString(kPendingFile)))) {
            storage.deleteFileNow(QString(kPendingFile));
        }
        return;
    }
    JsonOut out;
    out.startArray();
    for (const PendingPtr& action : std::as_const(left)) {
        out.startObject();
        out.key("id");
        out.string(action->id);
        out.key("kind");
        out.integer(int(action->kind));
        out.key("target");
        out.string(action->target);
        out.key("items");
        out.startArray();
        for (const HeaderPtr& h : std::as_const(action->headers)) {
            out.startObject();
            out.key("a");
            out.string(h->accountId);
            out.key("p");
            out.string(h->folderPath);
            out.key("uid");
            out.integer(h->uid);
            if (const std::optional<qint64> uv =
                    action->validity.value(cacheKey(h->accountId, h->folderPath))) {
                out.key("uv");
                out.integer(*uv);
            }
            out.endObject();
        }
        out.endArray();
        out.endObject();
    }
    for (const auto& [flag, change] : std::as_const(flags)) {
        const MailHeader& h = *change->header;
        out.startObject();
        out.key("id");
        out.string(QString(cacheKey(h.accountId, h.folderPath) + u'|' + QString::number(h.uid) +
                           u'|' + flag));
        out.key("kind");
        out.integer(kFlagChangeKind);
        out.key("flag");
        out.string(flag);
        out.key("add");
        out.boolean(change->wanted);
        out.key("items");
        out.startArray();
        out.startObject();
        out.key("a");
        out.string(h.accountId);
        out.key("p");
        out.string(h.folderPath);
        out.key("uid");
        out.integer(h.uid);
        if (change->validity) {
            out.key("uv");
            out.integer(*change->validity);
        }
        out.endObject();
        out.endArray();
        out.endObject();
    }
    out.endArray();
    storage.writeJsonNow(QString(kPendingFile), out.bytes());
}

void MailStore::_flushSaves() {
    for (auto it = saveTimers.constBegin(); it != saveTimers.constEnd(); ++it) {
        if (!it.value()->isActive()) {
            continue;
        }
        it.value()->stop();
        try {
            if (std::optional<std::pair<QString, QByteArray>> json = _sectionJson(it.key())) {
                storage.writeJsonNow(json->first, json->second);
            }
        } catch (const std::exception&) {
            // As with a debounced save: the others are still written.
        }
    }
}

namespace {

// The header a kept entry names: the cached one when its folder's cache is held (so the
// lists hide or show it), otherwise one that carries its key alone.
HeaderPtr keptHeader(const OrderedMap<QString, CachePtr>& caches, const JsonValue& item) {
    json::requireObject(item, "письмо");
    auto h = std::make_shared<MailHeader>();
    h->accountId = json::requiredString(item, "a");
    h->folderPath = json::requiredString(item, "p");
    h->uid = json::requiredInt(item, "uid");
    if (const CachePtr* cache = caches.find(cacheKey(h->accountId, h->folderPath))) {
        for (const HeaderPtr& cached : std::as_const((*cache)->items)) {
            if (cached->uid == h->uid) {
                return cached;
            }
        }
    }
    return h;
}

}  // namespace

// Puts the actions left at the last run back into `pending` (hidden from the lists as
// before) and its flag changes back on their messages; both are kept and carried out
// after the first pass of their account has checked its folders.
void MailStore::_resumePending(const JsonValue& list) {
    for (const JsonValue& item : list.GetArray()) {
        try {
            json::requireObject(item, "отложенное действие");
            const qint64 kind = json::requiredInt(item, "kind");
            if (kind == kFlagChangeKind) {
                const QString flag = json::requiredString(item, "flag");
                const JsonValue* items = json::optionalArray(item, "items");
                const JsonValue* add = json::find(item, "add");
                if (!items || items->Empty() || !add || !add->IsBool() ||
                    (flag != u"\\Seen"_s && flag != u"\\Flagged"_s)) {
                    continue;
                }
                const JsonValue& first = (*items)[0];
                HeaderPtr h = keptHeader(caches, first);
                const bool value = add->GetBool();
                bool& field = flag == u"\\Seen"_s ? h->seen : h->flagged;
                auto [it, fresh] = flagChanges_.try_emplace(FlagKey{h.get(), flag});
                FlagChange& change = it->second;
                if (fresh) {
                    change.header = h;
                    change.server = field;
                }
                change.wanted = value;
                change.kept = true;
                change.validity = json::optionalIntOrNone(first, "uv");
                field = value;
                continue;
            }
            if (kind < 0 || kind > int(ActionKind::moveTo)) {
                continue;
            }
            auto action = std::make_shared<PendingAction>();
            action->id = json::requiredString(item, "id");
            action->kind = ActionKind(kind);
            action->target = json::optionalString(item, "target");
            action->kept = true;
            if (const JsonValue* items = json::optionalArray(item, "items")) {
                for (const JsonValue& m : items->GetArray()) {
                    HeaderPtr h = keptHeader(caches, m);
                    action->validity.insert(cacheKey(h->accountId, h->folderPath),
                                            json::optionalIntOrNone(m, "uv"));
                    action->headers.append(h);
                }
            }
            if (action->id.isEmpty() || action->headers.isEmpty() || pending.contains(action->id)) {
                continue;
            }
            pending.insert(action->id, action);
        } catch (const FormatError&) {
        }
    }
}

// ---- saving ----

void MailStore::_saveSoon(const QString& section) {
    if (disposed_) {
        return;
    }
    QTimer*& timer = saveTimers[section];
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, section] {
            detach([](MailStore* self, QString s) -> QCoro::Task<> {
                try {
                    co_await self->_save(s);
                } catch (const std::exception&) {
                    // A failed debounced save is not reported; the next change saves again.
                }
            }(this, section));
        });
    }
    timer->start(clock.saveDelay);
}

QString MailStore::_cacheFile(const QString& accountId, const QString& folderPath) {
    return u"cache/"_s + accountId + u'/' + safeName(folderPath) + u".cache"_s;
}

QString jsonCacheFile(const QString& accountId, const QString& folderPath) {
    return u"cache/"_s + accountId + u'/' + safeName(folderPath) + u".json"_s;
}

std::optional<std::pair<QString, QByteArray>> MailStore::_sectionJson(const QString& section) {
    JsonOut out;
    QString file;
    if (section == u"accounts"_s) {
        file = u"accounts.json"_s;
        out.startArray();
        for (const AccountPtr& a : accounts) {
            a->writeJson(out);
        }
        out.endArray();
    } else if (section == u"settings"_s) {
        file = u"settings.json"_s;
        settings.writeJson(out);
    } else if (section == u"rules"_s) {
        file = u"rules.json"_s;
        out.startObject();
        for (auto it = rules.constBegin(); it != rules.constEnd(); ++it) {
            out.key(it.key());
            out.string(valueName(it.value()));
        }
        out.endObject();
    } else if (section == u"meta"_s) {
        file = u"meta.json"_s;
        meta.removeIf([](const QString&, const LocalMeta& m) { return m.isEmpty(); });
        out.startObject();
        for (const auto& [key, m] : meta) {
            out.key(key);
            m.writeJson(out);
        }
        out.endObject();
    } else if (section == u"contacts"_s) {
        file = u"contacts.json"_s;
        out.startObject();
        out.key("names");
        out.startObject();
        for (const auto& [address, name] : contactNames) {
            out.key(address);
            out.string(name);
        }
        out.endObject();
        out.key("sentTo");
        out.startArray();
        for (const auto& [address, unused] : sentTo) {
            out.string(address);
        }
        out.endArray();
        out.endObject();
    } else if (section == u"outbox"_s) {
        file = u"outbox.json"_s;
        out.startArray();
        for (const auto& m : outbox) {
            m->writeJson(out);
        }
        out.endArray();
    } else if (section.startsWith(kCacheSection)) {
        const QString key = section.mid(kCacheSection.size());
        const qsizetype bar = key.indexOf(u'|');
        const CachePtr* cache = caches.find(key);
        // Nothing is written for an account that no longer exists.
        if (bar < 0 || !cache || !account(key.left(bar))) {
            return std::nullopt;
        }
        // The binary form (writeJsonNow and writeJson write any bytes crash-safely), in the
        // kept buffer: at quit the caches are written one after another.
        QByteArray bytes = binaryCache(**cache, std::exchange(cacheRoom_, QByteArray()));
        cacheRoom_ = bytes;
        return std::pair(_cacheFile(key.left(bar), key.mid(bar + 1)), std::move(bytes));
    } else {
        return std::nullopt;
    }
    return std::pair(file, out.bytes());
}

QCoro::Task<> MailStore::_save(QString section) {
    if (section.startsWith(kCacheSection)) {
        // Encoded and written on the writer thread; only a copy is taken here.
        const QString key = section.mid(kCacheSection.size());
        co_await _saveCache(key);
        co_return;
    }
    if (std::optional<std::pair<QString, QByteArray>> json = _sectionJson(section)) {
        co_await storage.writeJson(json->first, std::move(json->second));
    }
}

QCoro::Task<> MailStore::_saveCache(QString key) {
    const qsizetype bar = key.indexOf(u'|');
    if (bar < 0) {
        co_return;
    }
    const CachePtr* cache = caches.find(key);
    // Nothing is written for an account that no longer exists.
    if (!cache || !account(key.left(bar))) {
        co_return;
    }
    // Only the copy is made here; encoding and writing a cache of many thousand headers
    // happen on the writer thread, and the copy is released there. The bytes go into the
    // kept buffer, which comes back once the file is written (no one else holds it then).
    auto copy = std::make_shared<const FolderCacheCopy>(**cache);
    auto room = std::make_shared<QByteArray>(std::exchange(cacheRoom_, QByteArray()));
    std::function<QByteArray()> build = [copy = std::move(copy), room] {
        QByteArray bytes = binaryCache(*copy, std::move(*room));
        *room = bytes;
        return bytes;
    };
    co_await writeBuilt(storage, _cacheFile(key.left(bar), key.mid(bar + 1)), std::move(build));
    if (disposed_) {
        co_return;
    }
    if (room->capacity() > cacheRoom_.capacity()) {
        cacheRoom_ = std::move(*room);
    }
    if (!cacheRoomTimer_) {
        cacheRoomTimer_ = new QTimer(this);
        cacheRoomTimer_->setSingleShot(true);
        connect(cacheRoomTimer_, &QTimer::timeout, this, [this] { cacheRoom_ = QByteArray(); });
    }
    cacheRoomTimer_->start(kCacheRoomKept);
}

// ---- accounts ----

AccountPtr MailStore::account(const QString& id) const {
    for (const AccountPtr& a : accounts) {
        if (a->id == id) {
            return a;
        }
    }
    return nullptr;
}

AccountPtr MailStore::accountByEmail(const QString& email) const {
    for (const AccountPtr& a : accounts) {
        if (a->email.compare(email, Qt::CaseInsensitive) == 0) {
            return a;
        }
    }
    return nullptr;
}

QCoro::Task<std::optional<QString>> MailStore::password(QString id) const {
    co_return co_await secrets.read(u"pw_"_s + id);
}

QCoro::Task<> MailStore::addAccount(AccountPtr account, QString password) {
    account->colorIndex = int(accounts.size() % 8);
    co_await secrets.write(u"pw_"_s + account->id, password);
    accounts.append(account);
    co_await _save(u"accounts"_s);
    notify();
    detach(refreshAccount(account, true));
}

QCoro::Task<> MailStore::updateAccount(AccountPtr account, QString password) {
    if (!password.isEmpty()) {
        co_await secrets.write(u"pw_"_s + account->id, password);
    }
    // A pass still running with the old settings is given up (its connection too) and
    // leaves no trace; the new pass does not join it.
    ++passGeneration_[account->id];
    refreshing.remove(account->id);
    syncing.remove(account->id);
    if (std::shared_ptr<ImapSession> session = sessions.take(account->id)) {
        session->abort();
    }
    _stopPush(account->id);
    errors.remove(account->id);
    _saveSoon(u"accounts"_s);
    notify();
    detach(refreshAccount(account, true));
}

QCoro::Task<> MailStore::removeAccount(QString id) {
    accounts.removeIf([&id](const AccountPtr& a) { return a->id == id; });
    ++passGeneration_[id];
    refreshing.remove(id);
    syncing.remove(id);
    if (std::shared_ptr<ImapSession> session = sessions.take(id)) {
        session->abort();
    }
    _stopPush(id);
    folders.remove(id);
    const QString prefix = id + u'|';
    caches.removeIf(
        [&prefix](const QString& key, const CachePtr&) { return key.startsWith(prefix); });
    meta.removeIf(
        [&prefix](const QString& key, const LocalMeta&) { return key.startsWith(prefix); });
    errors.remove(id);
    if (bodyIndex) {
        bodyIndex->dropAccount(id);
    }
    tokenSources.remove(id);
    co_await secrets.remove(u"pw_"_s + id);
    co_await secrets.remove(oauth::refreshTokenName(id));
    co_await storage.deleteDir(u"cache/"_s + id);
    co_await storage.deleteDir(u"bodies/"_s + id);
    co_await storage.deleteFile(u"folders/"_s + id + u".json"_s);
    co_await _save(u"accounts"_s);
    co_await _save(u"meta"_s);
    if (view.accountId == id) {
        view = ViewSpec::of(ViewKind::imbox);
    }
    notify();
}

// ---- settings and timers ----

void MailStore::updateSettings(const std::function<void(AppSettings&)>& change) {
    const int before = settings.syncMinutes;
    change(settings);
    if (settings.syncMinutes != before) {
        _restartSyncTimer();
    }
    _saveSoon(u"settings"_s);
    notify();
}

void MailStore::_restartSyncTimer() {
    if (syncTimer) {
        syncTimer->stop();
        syncTimer->deleteLater();
    }
    syncTimer = new QTimer(this);
    connect(syncTimer, &QTimer::timeout, this, [this] { detach(refreshAll()); });
    const int minutes = std::clamp(settings.syncMinutes, 1, 120);
    syncTimer->start(clock.minute * minutes);
}

void MailStore::_onTick() {
    const qint64 now = clock.now();
    auto due = [now](const LocalMeta& entry) {
        return entry.snoozeUntil && *entry.snoozeUntil <= now;
    };
    QSet<QString> dueKeys;
    for (const auto& [key, entry] : meta) {
        if (due(entry)) {
            dueKeys.insert(key);
        }
    }
    if (!dueKeys.isEmpty()) {
        // The first header of each woken message, found in one walk over the caches.
        QHash<QString, HeaderPtr> headers;
        for (const auto& [unused, cache] : std::as_const(caches)) {
            for (const HeaderPtr& h : std::as_const(cache->items)) {
                QString key = metaKey(*h);
                if (dueKeys.contains(key) && !headers.contains(key)) {
                    headers.insert(std::move(key), h);
                }
            }
        }
        for (auto& [key, entry] : meta) {
            if (!due(entry)) {
                continue;
            }
            entry.snoozeUntil.reset();
            if (HeaderPtr h = headers.value(key)) {
                detach(setSeen(h, false));
            }
        }
        _saveSoon(u"meta"_s);
        notify();
    }
    detach(processOutbox());
}

}  // namespace quorvel
