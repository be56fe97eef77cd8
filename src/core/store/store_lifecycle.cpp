// Start-up, shutdown, debounced saving, accounts, settings and the store's timers.

#include <QDateTime>

#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QLatin1StringView kCacheSection("cache:");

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
            outbox.append(std::make_shared<OutgoingMail>(std::move(m)));
        }
    }
    co_await _loadInitialCaches();

    loaded = true;
    notify();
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
    for (const std::shared_ptr<ImapSession>& session : sessions) {
        detach(_closeSession(session));
    }
    // Saves requested but not yet due are dropped, not flushed: every change already
    // asked for its save, and a store that is going away writes nothing more.
    for (QTimer* timer : std::as_const(saveTimers)) {
        timer->stop();
    }
    onNewMail = nullptr;
    onNotice = nullptr;
    disconnect(this, &MailStore::changed, nullptr, nullptr);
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
    return u"cache/"_s + accountId + u'/' + safeName(folderPath) + u".json"_s;
}

QCoro::Task<> MailStore::_save(QString section) {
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
        co_await _saveCache(section.mid(kCacheSection.size()));
        co_return;
    } else {
        co_return;
    }
    co_await storage.writeJson(file, out.bytes());
}

QCoro::Task<> MailStore::_saveCache(QString key) {
    const qsizetype bar = key.indexOf(u'|');
    if (bar < 0) {
        co_return;
    }
    const CachePtr* cache = caches.find(key);
    if (!cache) {
        co_return;
    }
    // Only the copy is made here; encoding and writing a cache of many thousand headers
    // happen on the writer thread, through a small buffer, and the copy is released there.
    auto copy = std::make_shared<const FolderCacheCopy>(**cache);
    std::function<void(JsonOut&)> write = [copy = std::move(copy)](JsonOut& out) {
        copy->writeJson(out);
    };
    co_await storage.writeJsonStreamed(_cacheFile(key.left(bar), key.mid(bar + 1)),
                                       std::move(write));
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
    if (std::shared_ptr<ImapSession> session = sessions.take(account->id)) {
        detach(_closeSession(session));
    }
    errors.remove(account->id);
    _saveSoon(u"accounts"_s);
    notify();
    detach(refreshAccount(account, true));
}

QCoro::Task<> MailStore::removeAccount(QString id) {
    accounts.removeIf([&id](const AccountPtr& a) { return a->id == id; });
    if (std::shared_ptr<ImapSession> session = sessions.take(id)) {
        detach(_closeSession(session));
    }
    folders.remove(id);
    const QString prefix = id + u'|';
    caches.removeIf(
        [&prefix](const QString& key, const CachePtr&) { return key.startsWith(prefix); });
    meta.removeIf(
        [&prefix](const QString& key, const LocalMeta&) { return key.startsWith(prefix); });
    errors.remove(id);
    co_await secrets.remove(u"pw_"_s + id);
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
        for (const auto& [unused, cache] : caches) {
            for (const HeaderPtr& h : cache->items) {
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
