// Header caches, folder lists, the current view and selection, and contacts.

#include <algorithm>

#include "core/models/binary_cache.h"
#include "core/storage/built_files.h"
#include "core/store/cache_files.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

// The binary file, else its ".bak"; else the JSON file of an earlier version (or its
// ".bak"), which is then moved to the binary form. None when nothing can be read: the
// folder's next synchronisation fills it anew.
QCoro::Task<std::optional<CachePtr>> MailStore::_readCache(const QString& accountId,
                                                           const QString& folderPath) const {
    std::function<CachePtr(const char*, size_t)> parseBinary = [accountId, folderPath](
                                                                   const char* data, size_t size) {
        return readBinaryCache(accountId, folderPath, data, size);
    };
    std::optional<CachePtr> cache =
        co_await readMappedAs<CachePtr>(storage, _cacheFile(accountId, folderPath), parseBinary);
    if (cache) {
        co_return cache;
    }
    const QString jsonFile = jsonCacheFile(accountId, folderPath);
    std::function<CachePtr(const char*, size_t)> parseJson = [accountId, folderPath](
                                                                 const char* data, size_t size) {
        return FolderCache::fromJsonText(accountId, folderPath, data, size);
    };
    cache = co_await storage.readJsonTextAs<CachePtr>(jsonFile, parseJson);
    if (!cache || !account(accountId)) {
        co_return cache;
    }
    // The JSON file goes only once the binary one holds the same content.
    auto copy = std::make_shared<const FolderCacheCopy>(**cache);
    std::function<QByteArray()> build = [copy] {
        return binaryCache(*copy);
    };
    std::function<bool(const char*, size_t)> check = [copy](const char* data, size_t size) {
        JsonOut expected;
        copy->writeJson(expected);
        return toJsonBytes(*readBinaryCache(QString(), QString(), data, size)) == expected.bytes();
    };
    try {
        co_await writeReplacing(storage, _cacheFile(accountId, folderPath), std::move(build),
                                jsonFile, std::move(check));
    } catch (const FileError&) {
        // The JSON file stays and is read again at the next start.
    }
    co_return cache;
}

QCoro::Task<CachePtr> MailStore::_loadCache(QString accountId, QString folderPath) {
    const QString key = cacheKey(accountId, folderPath);
    if (const CachePtr* held = caches.find(key)) {
        co_return *held;
    }
    std::optional<CachePtr> read = co_await _readCache(accountId, folderPath);
    // Another caller may have loaded the same cache while the file was read.
    if (const CachePtr* held = caches.find(key)) {
        co_return *held;
    }
    CachePtr cache = read ? *read : std::make_shared<FolderCache>();
    // The caches of an account that is gone (or went while the file was read) are not
    // kept: nothing of it may be written again.
    if (account(accountId)) {
        caches.insert(key, cache);
        _indexCatchUp(key);
    }
    co_return cache;
}

QCoro::Task<> MailStore::_writeFolders(QString accountId) {
    if (!account(accountId)) {
        co_return;  // nothing is written for an account that no longer exists
    }
    JsonOut out;
    out.startArray();
    for (const FolderInfo& f : folders.value(accountId)) {
        f.writeJson(out);
    }
    out.endArray();
    co_await storage.writeJson(u"folders/"_s + accountId + u".json"_s, out.bytes());
}

std::optional<FolderInfo> MailStore::folderByRole(const QString& accountId, FolderRole role) const {
    auto it = folders.constFind(accountId);
    if (it == folders.constEnd()) {
        return std::nullopt;
    }
    for (const FolderInfo& f : *it) {
        if (f.role == role) {
            return f;
        }
    }
    return std::nullopt;
}

QString MailStore::inboxPath(const QString& accountId) const {
    auto it = folders.constFind(accountId);
    if (it != folders.constEnd()) {
        for (const FolderInfo& f : *it) {
            if (f.role == FolderRole::inbox) {
                return f.path;
            }
        }
    }
    return u"INBOX"_s;
}

void MailStore::setView(const ViewSpec& spec) {
    if (spec.kind == ViewKind::folder && spec.accountId && spec.folderPath) {
        detach(openFolder(*spec.accountId, *spec.folderPath));
        return;
    }
    view = spec;
    selectedKey.reset();
    if (spec.kind != ViewKind::search) {
        serverResults.reset();
    }
    notify();
}

void MailStore::select(const HeaderPtr& header) {
    selectedKey = header ? std::optional<QString>(header->key()) : std::nullopt;
    notify();
}

bool MailStore::canLoadOlder(const QString& accountId, const QString& folderPath) const {
    const CachePtr* cache = caches.find(cacheKey(accountId, folderPath));
    return cache && !(*cache)->items.isEmpty() && !(*cache)->olderExhausted;
}

// Remembers one correspondent; `written` marks an address the user wrote to. A known
// name is never replaced by an empty one.
void MailStore::_rememberContact(const Addr& address, bool written) {
    const QString email = address.email.toLower();
    if (email.isEmpty()) {
        return;
    }
    bool changed = false;
    if (written && !sentTo.contains(email)) {
        sentTo.insert(email, true);
        changed = true;
    }
    QString* known = contactNames.find(email);
    if (!address.name.isEmpty() && (!known || *known != address.name)) {
        contactNames.insert(email, address.name);
        changed = true;
    } else if (!known) {
        contactNames.insert(email, QString());
        changed = true;
    }
    if (changed) {
        _saveSoon(u"contacts"_s);
    }
}

void MailStore::_learnContacts(const QList<HeaderPtr>& headers, bool isSent) {
    for (const HeaderPtr& h : headers) {
        if (isSent) {
            for (const Addr& a : h->to) {
                _rememberContact(a, true);
            }
            for (const Addr& a : h->cc) {
                _rememberContact(a, true);
            }
        } else {
            _rememberContact(h->from, false);
        }
    }
}

QList<std::pair<QString, QString>> MailStore::suggestContacts(const QString& text) const {
    const QString q = text.trimmed().toLower();
    if (q.isEmpty()) {
        return {};
    }
    QList<std::pair<QString, QString>> found;
    for (const auto& [address, name] : contactNames) {
        if (address.contains(q) || name.toLower().contains(q)) {
            found.append({address, name});
        }
    }
    std::sort(found.begin(), found.end(), [this](const auto& a, const auto& b) {
        const bool aWritten = sentTo.contains(a.first);
        const bool bWritten = sentTo.contains(b.first);
        if (aWritten != bWritten) {
            return aWritten;
        }
        return a.first < b.first;
    });
    if (found.size() > 8) {
        found.resize(8);
    }
    return found;
}

}  // namespace quorvel
