// The body index kept in step with the caches and the body files, the search of the
// bodies, and the download of bodies for reading without a connection.

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <limits>

#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "core/search/body_index.h"
#include "core/search/word_forms.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The same limit as for bodies the user opens: larger sources are never stored.
constexpr qint64 kMaxStoredSource = 8388608;
// One download command: this many messages, or fewer when they are large.
constexpr int kDownloadBatch = 1000;
constexpr qint64 kDownloadBatchBytes = 8 << 20;
constexpr qint64 kDayMs = 86400LL * 1000;
// Downloaded sources are handed to the index in memory while it has fewer than this many
// waiting and they are small (so that at most a few megabytes wait); else the index
// reads them back from their files when it gets to them.
constexpr qsizetype kIndexBacklog = 256;
constexpr qsizetype kIndexHeldSource = 64 << 10;
// Candidates asked of the index per wanted hit when the query holds a phrase.
constexpr int kPhraseCandidates = 4;

// What the index needs of a header (the texts are shared, not copied).
struct Source {
    IndexKey key;
    QString messageId;
    qint64 date = 0;
    QString subject;
    Addr from;
    QList<Addr> to;
    QList<Addr> cc;
};

Source sourceOf(const MailHeader& h, qint64 validity) {
    const std::optional<QString> messageId = h.messageId;
    return Source{IndexKey{h.accountId, h.folderPath, validity, h.uid},
                  messageId.value_or(QString()),
                  h.date,
                  h.subject,
                  h.from,
                  h.to,
                  h.cc};
}

// The attachments' file names, as they are indexed: one a line.
QString fileNamesOf(const MailBody& body) {
    QStringList files;
    for (const MailAttachment& a : body.attachments) {
        files.append(a.name);
    }
    return files.join(u'\n');
}

IndexedMessage indexedOf(const Source& s, const MailBody& body) {
    IndexedMessage m;
    m.key = s.key;
    m.messageId = s.messageId;
    m.date = s.date;
    m.subject = s.subject;
    QStringList people;
    auto addPerson = [&people](const Addr& a) {
        people.append(a.name);
        people.append(a.email);
    };
    addPerson(s.from);
    for (const Addr& a : s.to) {
        addPerson(a);
    }
    for (const Addr& a : s.cc) {
        addPerson(a);
    }
    m.people = people.join(u' ');
    m.text = MailStore::plainTextOf(body);
    m.files = fileNamesOf(body);
    return m;
}

std::optional<MailBody> bodyOfFile(const QString& fullPath) {
    QFile file(fullPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray source = file.readAll();
    return parseBody(mime::Message::parse(source));
}

// What is indexed of the message whose body file is at `fullPath`; none without the file.
std::optional<IndexedMessage> indexedOfFile(const Source& s, const QString& fullPath) {
    const std::optional<MailBody> body = bodyOfFile(fullPath);
    if (!body) {
        return std::nullopt;
    }
    return indexedOf(s, *body);
}

// The UIDVALIDITY of the header's folder, when its cache is held and knows one.
std::optional<qint64> heldValidity(const OrderedMap<QString, CachePtr>& caches,
                                   const MailHeader& h) {
    const CachePtr* cache = caches.find(cacheKey(h.accountId, h.folderPath));
    return cache ? (*cache)->uidValidity : std::nullopt;
}

QList<IndexKey> keysOf(const QString& cacheKey, qint64 validity, const QList<qint64>& uids) {
    const qsizetype bar = cacheKey.indexOf(u'|');
    QList<IndexKey> keys;
    for (qint64 uid : uids) {
        keys.append(IndexKey{cacheKey.left(bar), cacheKey.mid(bar + 1), validity, uid});
    }
    return keys;
}

}  // namespace

QString bodyFileFor(const QString& accountId, const QString& folderPath, qint64 uidValidity,
                    qint64 uid) {
    return u"bodies/"_s + accountId + u'/' + safeName(folderPath) + u'/' +
           QString::number(uidValidity) + u'_' + QString::number(uid) + u".eml"_s;
}

// ---- keeping the index in step ----

void MailStore::_openIndex() {
    if (bodyIndex) {
        return;
    }
    bodyIndex = std::make_shared<BodyIndex>(storage.path(u"index.sqlite"_s));
    // Made anew (damaged, compacted, an account left): every held cache feeds it again.
    connect(bodyIndex.get(), &BodyIndex::rebuilt, this, [this] {
        for (const auto& [key, cache] : std::as_const(caches)) {
            _indexCatchUp(key);
        }
    });
    for (const auto& [key, cache] : std::as_const(caches)) {
        _indexCatchUp(key);
    }
}

void MailStore::_indexCatchUp(const QString& key) {
    const CachePtr* cache = std::as_const(caches).find(key);
    if (!bodyIndex || !cache || !(*cache)->uidValidity) {
        return;
    }
    const qint64 validity = *(*cache)->uidValidity;
    // One queued write for the whole cache, and nothing made here for each header: the
    // list is shared with the worker, which reads only what never changes in a header,
    // and looks for the body file of each there.
    auto items = std::make_shared<const QList<HeaderPtr>>((*cache)->items);
    const QString bodies = storage.path(QString());
    bodyIndex->addMissing(
        items->size(),
        [items, validity](qsizetype i) {
            const MailHeader& h = *items->at(i);
            return IndexKey{h.accountId, h.folderPath, validity, h.uid};
        },
        [items, validity, bodies](qsizetype i) {
            const MailHeader& h = *items->at(i);
            return indexedOfFile(sourceOf(h, validity),
                                 bodies + bodyFileFor(h.accountId, h.folderPath, validity, h.uid));
        });
}

void MailStore::_indexBody(const MailHeader& header, std::shared_ptr<const MailBody> body) {
    const std::optional<qint64> validity = heldValidity(caches, header);
    if (!bodyIndex || !validity) {
        return;
    }
    Source source = sourceOf(header, *validity);
    bodyIndex->addIfMissing(source.key, [source, body]() -> std::optional<IndexedMessage> {
        return indexedOf(source, *body);
    });
}

void MailStore::_indexSource(const MailHeader& header, QByteArray source) {
    const std::optional<qint64> validity = heldValidity(caches, header);
    if (!bodyIndex || !validity) {
        return;
    }
    Source s = sourceOf(header, *validity);
    bodyIndex->addIfMissing(s.key, [s, source]() -> std::optional<IndexedMessage> {
        return indexedOf(s, parseBody(mime::Message::parse(source)));
    });
}

void MailStore::_indexAfterSync(const QString& key, const SyncResult& result,
                                std::optional<qint64> validityBefore) {
    const CachePtr* cache = std::as_const(caches).find(key);
    if (!bodyIndex || !cache || !(*cache)->uidValidity) {
        return;
    }
    const qint64 validity = *(*cache)->uidValidity;
    const qsizetype bar = key.indexOf(u'|');
    if (validityBefore && *validityBefore != validity) {
        bodyIndex->dropFolder(key.left(bar), key.mid(bar + 1), validity);
    } else if (!result.removedUids.isEmpty()) {
        bodyIndex->remove(keysOf(key, validity, result.removedUids));
    }
    for (const HeaderPtr& h : result.added) {
        const std::optional<QString> messageId = h->messageId;
        if (messageId && !messageId->isEmpty()) {
            bodyIndex->adopt(IndexKey{h->accountId, h->folderPath, validity, h->uid}, *messageId);
        }
    }
}

void MailStore::_indexRemove(const QString& key, const QList<qint64>& uids) {
    const CachePtr* cache = std::as_const(caches).find(key);
    if (bodyIndex && cache && (*cache)->uidValidity && !uids.isEmpty()) {
        bodyIndex->remove(keysOf(key, *(*cache)->uidValidity, uids));
    }
}

// ---- search ----

QCoro::Task<std::optional<QList<BodyMatch>>> MailStore::_bodySearch(QString query, int limit) {
    QList<BodyMatch> out;
    if (!bodyIndex) {
        co_return out;
    }
    std::shared_ptr<BodyIndex> index = bodyIndex;
    // A phrase is checked in the text of each candidate: more are asked for.
    const bool phrase = hasPhrase(query);
    const std::optional<QList<BodyHit>> hits =
        co_await index->search(query, phrase ? limit * kPhraseCandidates : limit);
    if (!hits) {
        co_return std::nullopt;
    }
    // Hits in folders whose caches are not in memory yet: their caches are read.
    for (const BodyHit& hit : *hits) {
        if (account(hit.key.accountId) &&
            !caches.contains(cacheKey(hit.key.accountId, hit.key.folderPath))) {
            co_await _loadCache(hit.key.accountId, hit.key.folderPath);
        }
    }
    QStringList paths;
    QStringList fallbacks;  // the header's snippet when the body file is not there
    QStringList heads;      // what else a phrase may stand in: subject and names
    for (const BodyHit& hit : *hits) {
        const CachePtr* cache =
            std::as_const(caches).find(cacheKey(hit.key.accountId, hit.key.folderPath));
        if (!cache || (*cache)->uidValidity != hit.key.uidValidity) {
            continue;
        }
        for (const HeaderPtr& h : std::as_const((*cache)->items)) {
            if (h->uid == hit.key.uid) {
                out.append(BodyMatch{h, {}, {}});
                paths.append(storage.path(bodyFileFor(hit.key.accountId, hit.key.folderPath,
                                                      hit.key.uidValidity, hit.key.uid)));
                fallbacks.append(h->snippet);
                if (phrase) {
                    QStringList head{h->subject, h->from.name, h->from.email};
                    for (const Addr& a : h->to + h->cc) {
                        head << a.name << a.email;
                    }
                    heads.append(head.join(u'\n'));
                }
                break;
            }
        }
    }
    // The snippets come from the body files, read and parsed on a worker; a candidate
    // without the query's phrases in its text, head or file names gets none and is left
    // out.
    std::function<QList<std::optional<MatchSnippet>>()> snippets = [paths, fallbacks, heads, query,
                                                                    phrase] {
        QList<std::optional<MatchSnippet>> made;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            const std::optional<MailBody> body = bodyOfFile(paths[i]);
            const std::optional<QString> text =
                body ? std::optional<QString>(MailStore::plainTextOf(*body)) : std::nullopt;
            if (phrase && body && !phrasesMatch(heads[i], query) && !phrasesMatch(*text, query) &&
                !phrasesMatch(fileNamesOf(*body), query)) {
                made.append(std::nullopt);
                continue;
            }
            made.append(matchSnippet(text ? *text : fallbacks[i], query));
        }
        return made;
    };
    const QList<std::optional<MatchSnippet>> made = co_await QtConcurrent::run(std::move(snippets));
    QList<BodyMatch> kept;
    for (qsizetype i = 0; i < out.size() && i < made.size() && kept.size() < limit; ++i) {
        if (made[i]) {
            out[i].snippet = made[i]->text;
            out[i].marks = made[i]->marks;
            kept.append(std::move(out[i]));
        }
    }
    co_return kept;
}

QCoro::Task<> MailStore::searchBodies(QString query) {
    const quint64 generation = ++bodySearchGeneration_;
    query = query.trimmed();
    if (query.isEmpty()) {
        if (!bodyQuery.isEmpty() || !bodyMatches.isEmpty()) {
            bodyQuery.clear();
            bodyMatches.clear();
            notify();
        }
        co_return;
    }
    // Typing goes on: only the query that stays a moment is searched.
    co_await QCoro::sleepFor(120ms);
    if (generation != bodySearchGeneration_ || disposed_) {
        co_return;
    }
    const std::optional<QList<BodyMatch>> found = co_await _bodySearch(query);
    if (!found || generation != bodySearchGeneration_ || disposed_) {
        co_return;
    }
    bodyQuery = query;
    bodyMatches = *found;
    notify();
}

QList<BodyMatch> MailStore::bodyMatchesBeside(const ViewSpec& spec,
                                              const QList<HeaderPtr>& shown) const {
    QList<BodyMatch> out;
    if (spec.kind != ViewKind::search || bodyMatches.isEmpty() ||
        spec.query.value_or(QString()).trimmed() != bodyQuery) {
        return out;
    }
    QSet<QString> seen;
    for (const HeaderPtr& h : shown) {
        seen.insert(quorvel::metaKey(*h));
    }
    QSet<QString> hidden;
    for (const auto& [id, action] : pending) {
        for (const HeaderPtr& h : action->headers) {
            hidden.insert(h->key());
        }
    }
    for (const BodyMatch& m : bodyMatches) {
        if (!hidden.contains(m.header->key()) && !seen.contains(quorvel::metaKey(*m.header))) {
            seen.insert(quorvel::metaKey(*m.header));
            out.append(m);
        }
    }
    return out;
}

// ---- bodies for reading without a connection ----

QCoro::Task<> MailStore::downloadOffline() {
    if (std::shared_ptr<Completion> running = offlineRun_) {
        co_await *running;
        co_return;
    }
    auto done = std::make_shared<Completion>();
    offlineRun_ = done;
    co_await _downloadOffline();
    if (offlineRun_ == done) {
        offlineRun_.reset();
    }
    done->finish();
}

QCoro::Task<> MailStore::_downloadOffline() {
    const int days = settings.offlineDays;
    if (days == 0 || disposed_) {
        offline = OfflineProgress{};
        notify();
        co_return;
    }
    const qint64 since =
        days < 0 ? std::numeric_limits<qint64>::min() : clock.now() - days * kDayMs;
    // Every held cache of the synchronised folders: the newest wanted messages first.
    struct Wanted {
        HeaderPtr header;
        qint64 validity;
        QString file;
    };
    std::vector<Wanted> wanted;
    for (const auto& [key, cache] : std::as_const(caches)) {
        if (!cache->uidValidity) {
            continue;
        }
        for (const HeaderPtr& h : std::as_const(cache->items)) {
            if (h->date >= since && h->size < kMaxStoredSource) {
                wanted.push_back(
                    {h, *cache->uidValidity,
                     bodyFileFor(h->accountId, h->folderPath, *cache->uidValidity, h->uid)});
            }
        }
    }
    std::sort(wanted.begin(), wanted.end(),
              [](const Wanted& a, const Wanted& b) { return a.header->date > b.header->date; });
    // Which are on disk already: looked up on a worker.
    QStringList files;
    for (const Wanted& w : wanted) {
        files.append(storage.path(w.file));
    }
    std::function<QList<bool>()> look = [files] {
        QList<bool> have;
        have.reserve(files.size());
        for (const QString& f : files) {
            have.append(QFileInfo::exists(f));
        }
        return have;
    };
    const QList<bool> have = co_await QtConcurrent::run(std::move(look));
    offline = OfflineProgress{0, int(wanted.size()), true};
    std::vector<Wanted> missing;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (have.value(qsizetype(i))) {
            ++offline.done;
        } else {
            missing.push_back(wanted[i]);
        }
    }
    notify();
    // A batch's bodies are written while the next batch is fetched; they are indexed once
    // they are on disk.
    struct Writing {
        QString accountId;
        QList<Wanted> stored;
        QList<std::pair<QString, QByteArray>> files;
        QCoro::Task<QList<bool>> written;
    };
    std::optional<Writing> writing;
    auto finishWriting = [this, &writing]() -> QCoro::Task<> {
        if (!writing) {
            co_return;
        }
        Writing w = std::move(*writing);
        writing.reset();
        const QList<bool> written = co_await std::move(w.written);
        if (!account(w.accountId)) {
            co_return;
        }
        for (qsizetype i = 0; i < w.stored.size() && i < written.size(); ++i) {
            if (!written[i]) {
                continue;
            }
            ++offline.done;
            const Wanted& stored = w.stored[i];
            if (!bodyIndex || (bodyIndex->queued() < kIndexBacklog &&
                               w.files[i].second.size() <= kIndexHeldSource)) {
                _indexSource(*stored.header, w.files[i].second);
                continue;
            }
            // Rather than hold more sources in memory (or hold up the download), the
            // index reads this one back from its file when it gets to it.
            if (heldValidity(caches, *stored.header) == stored.validity) {
                Source s = sourceOf(*stored.header, stored.validity);
                bodyIndex->addIfMissing(s.key, [s, file = storage.path(stored.file)] {
                    return indexedOfFile(s, file);
                });
            }
        }
        notify();
    };
    // Batches of one folder each, in the order of the list (newest first).
    size_t at = 0;
    while (at < missing.size() && !disposed_ && settings.offlineDays == days) {
        const HeaderPtr first = missing[at].header;
        const QString accountId = first->accountId;
        const QString path = first->folderPath;
        const qint64 validity = missing[at].validity;
        QList<qint64> uids;
        QHash<qint64, Wanted> byUid;
        qint64 bytes = 0;
        size_t next = at;
        // The batch: following messages of the same folder.
        for (; next < missing.size() && uids.size() < kDownloadBatch && bytes < kDownloadBatchBytes;
             ++next) {
            const Wanted& w = missing[next];
            if (w.header->accountId != accountId || w.header->folderPath != path) {
                break;
            }
            uids.append(w.header->uid);
            byUid.insert(w.header->uid, w);
            bytes += w.header->size;
        }
        at = next;
        AccountPtr acc = account(accountId);
        if (!acc) {
            continue;
        }
        QList<std::pair<qint64, QByteArray>> sources;
        try {
            std::shared_ptr<ImapSession> session = co_await _session(acc);
            std::function<void(qint64, QByteArray)> take = [&sources](qint64 uid, QByteArray s) {
                sources.append({uid, std::move(s)});
            };
            co_await session->fetchSources(path, uids, std::move(take));
        } catch (const std::exception&) {
            // The next pass tries again; this account's other batches are skipped now.
            while (at < missing.size() && missing[at].header->accountId == accountId) {
                ++at;
            }
            continue;
        }
        co_await finishWriting();
        const CachePtr* cache = std::as_const(caches).find(cacheKey(accountId, path));
        if (!account(accountId) || !cache || (*cache)->uidValidity != validity) {
            continue;  // the account left, or the folder's UIDs name other messages now
        }
        // Kept as loadBody keeps them, all of the batch with one wait for the disk; parsed
        // and indexed on the index's worker.
        Writing w;
        w.accountId = accountId;
        for (auto& [uid, source] : sources) {
            const auto found = byUid.constFind(uid);
            if (found != byUid.constEnd() && source.size() < kMaxStoredSource) {
                w.files.append({found->file, source});
                w.stored.append(*found);
            }
        }
        // Started here, awaited after the next batch is fetched.
        w.written = storage.writeBytesMany(w.files);
        writing = std::move(w);
    }
    co_await finishWriting();
    offline.running = false;
    notify();
}

QCoro::Task<qint64> MailStore::offlineBytes() {
    std::function<qint64()> sum = [dir = storage.path(u"bodies"_s)] {
        qint64 total = 0;
        QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            total += it.fileInfo().size();
        }
        return total;
    };
    co_return co_await QtConcurrent::run(std::move(sum));
}

QCoro::Task<> MailStore::clearOfflineBodies() {
    for (const AccountPtr& a : QList<AccountPtr>(accounts)) {
        co_await storage.deleteDir(u"bodies/"_s + a->id);
        if (bodyIndex) {
            bodyIndex->dropAccount(a->id);
        }
    }
    offline.done = 0;
    notify();
}

}  // namespace quorvel
