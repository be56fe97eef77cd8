// Views, counters, the screener list, search, threads and local metadata. Each call
// walks the caches as they are. What does not change with a message's flags is kept
// between calls in the store's ViewIndex: per cached header its sender's number, the
// fingerprint of its Message-ID and its own box suggestion, kept as long as its cache's
// list of headers is the same list; and per sender its box, kept as long as the sender
// rules, the known correspondents, the accounts and the screener setting are the same.
// Within one call the metadata of each message and the hidden messages are looked up
// through small per-call indexes. A pass then reads the flags of each header and a few
// dense arrays, and allocates nothing per header.

#include <QRegularExpression>
#include <QStringMatcher>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <string_view>

#include "core/store/folded_search.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

struct UidKey {
    QString accountId;
    QString folderPath;
    qint64 uid;
    bool operator==(const UidKey&) const = default;
};

size_t qHash(const UidKey& k, size_t seed = 0) {
    return qHashMulti(seed, k.accountId, k.folderPath, k.uid);
}

struct MessageIdKey {
    QString accountId;
    QString messageId;
    bool operator==(const MessageIdKey&) const = default;
};

size_t qHash(const MessageIdKey& k, size_t seed = 0) {
    return qHashMulti(seed, k.accountId, k.messageId);
}

// A small open-addressing table keyed by pointers: the per-header lookups of a pass
// cost a few instructions instead of a general hash table's walk.
template <class V>
class PointerMap {
public:
    const V* find(const void* key) const {
        if (slots_.empty()) {
            return nullptr;
        }
        for (size_t i = index(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].key == key) {
                return &slots_[i].value;
            }
            if (!slots_[i].key) {
                return nullptr;
            }
        }
    }
    const V& insert(const void* key, const V& value) {
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
        }
        size_t i = index(key);
        while (slots_[i].key && slots_[i].key != key) {
            i = (i + 1) & (slots_.size() - 1);
        }
        if (!slots_[i].key) {
            ++size_;
        }
        slots_[i] = {key, value};
        return slots_[i].value;
    }

private:
    struct Slot {
        const void* key = nullptr;
        V value{};
    };
    size_t index(const void* key) const {
        auto bits = quintptr(key);
        bits ^= bits >> 17;
        bits *= 0x9E3779B97F4A7C15ull;
        return size_t(bits >> 20) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<size_t>(1024, old.size() * 2), Slot{});
        size_ = 0;
        for (const Slot& s : old) {
            if (s.key) {
                insert(s.key, s.value);
            }
        }
    }
    std::vector<Slot> slots_;
    size_t size_ = 0;
};

// Local search uses several threads only over more headers than this, and gives none of
// them fewer: below it a thread costs more than it saves.
constexpr qsizetype kSearchRunMin = 8192;

// The threads of local search, for it alone: the UI thread waits for them, so no other
// work (a dictionary loading, a message being cleaned) may hold them up.
QThreadPool& searchPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(QThread::idealThreadCount());
        return p;
    }();
    return *pool;
}

// A cheap fingerprint of a key: its length and its first `chars` characters, where
// message ids carry their random part (or, in ids made of a date, a counter and a host
// name, the counter).
constexpr size_t kFilterBits = 1 << 16;
size_t signature(QStringView key, qsizetype chars = 16) {
    const qsizetype n = key.size();
    size_t h = size_t(n) * 0x9E3779B1u;
    for (qsizetype i = 1; i < std::min<qsizetype>(n, chars); ++i) {
        h = (h ^ key[i].unicode()) * 0x01000193u;
    }
    h ^= key.isEmpty() ? 0 : key[n - 2 < 0 ? 0 : n - 2].unicode();
    return (h ^ (h >> 15)) & (kFilterBits - 1);
}

// A set of signatures, one bit each: what it was given it always holds, and now and then
// another one too.
class SignatureFilter {
public:
    void add(size_t bit) { bits_[bit / 64] |= quint64(1) << (bit % 64); }
    bool mayHold(size_t bit) const { return (bits_[bit / 64] >> (bit % 64)) & 1; }

private:
    std::vector<quint64> bits_ = std::vector<quint64>(kFilterBits / 64);
};

}  // namespace

// What the views know of one cached header beyond its flags. A header's sender,
// subject and Message-ID do not change once it is in a cache.
struct HeaderFacts {
    qint32 sender = 0;        // the sender's number in the ViewIndex
    quint16 idSignature = 0;  // signature() of the Message-ID
    bool hasMessageId = false;
    size_t idHash = 0;     // the hash of the account and the Message-ID
    qint8 suggested = -1;  // suggestBox() of the header as a Box, or -1: not asked yet
};

struct CacheFacts {
    // A copy of the cache's list: while the two share their data, the cache holds these
    // very headers in this order (any change to the cache's list makes it a new one).
    QList<HeaderPtr> items;
    std::vector<HeaderFacts> facts;
    bool hashed = false;  // the facts' idHash is worked out (for searches only)
};

struct ViewIndex {
    // Senders by their address as written and lower-cased; by number, the lower-cased
    // address and the sender's part of the box decision once it is made.
    QHash<QString, qint32> byAddress;
    QHash<QString, qint32> byLowerAddress;
    std::vector<QString> lowerAddress;
    std::vector<std::optional<Box>> box;
    std::vector<bool> decided;
    // What the decisions were made with.
    SenderRules rules;
    quint64 sentToRevision = 0;
    QStringList own;
    bool screenerOn = false;
    bool valid = false;
    QHash<QString, CacheFacts> caches;  // by cache key
    quint64 generation = 0;             // changes whenever the facts of a cache change
    // The hashes of account and Message-ID that more than one cached header has (two
    // copies of a message, or by chance): only these headers may stand for a message
    // another one stands for too. Made for the facts of `twinsGeneration`, the caches
    // in the order of `twinsOrder`.
    QSet<size_t> twinHashes;
    quint64 twinsGeneration = ~quint64(0);
    QStringList twinsOrder;

    qint32 senderNumber(const QString& email) {
        if (auto it = byAddress.constFind(email); it != byAddress.constEnd()) {
            return *it;
        }
        QString lower = email.toLower();
        auto it = byLowerAddress.constFind(lower);
        if (it == byLowerAddress.constEnd()) {
            it = byLowerAddress.insert(lower, qint32(lowerAddress.size()));
            lowerAddress.push_back(std::move(lower));
            box.emplace_back();
            decided.push_back(false);
        }
        byAddress.insert(email, *it);
        return *it;
    }

    // The facts of a cache's headers, worked out again when its list changed.
    CacheFacts& factsOf(const QString& key, const FolderCache& cache) {
        CacheFacts& cf = caches[key];
        if (cf.items.isSharedWith(cache.items) && cf.facts.size() == size_t(cache.items.size())) {
            return cf;
        }
        ++generation;
        cf.hashed = false;
        cf.items = cache.items;
        cf.facts.assign(size_t(cf.items.size()), HeaderFacts{});
        for (qsizetype i = 0; i < cf.items.size(); ++i) {
            const MailHeader& h = *cf.items.at(i);
            HeaderFacts& f = cf.facts[size_t(i)];
            f.sender = senderNumber(h.from.email);
            f.hasMessageId = h.messageId && !h.messageId->isEmpty();
            if (f.hasMessageId) {
                f.idSignature = quint16(signature(*h.messageId));
            }
        }
        return cf;
    }
};

ViewIndex& MailStore::_viewIndex() const {
    if (!viewIndex_) {
        viewIndex_ = std::make_shared<ViewIndex>();
    }
    return *viewIndex_;
}

namespace {

// The state one view computation needs, built once per call.
class Pass {
public:
    explicit Pass(const MailStore& store)
        : store_(store), index_(store._viewIndex()), now_(store.clock.now()) {
        for (const auto& [key, m] : store.meta) {
            if (m.isEmpty()) {
                continue;
            }
            const qsizetype bar = key.indexOf(u'|');
            if (bar > 0) {
                metaIndex_[key.left(bar)].insert(key.mid(bar + 1), &m);
                addToFilter(QStringView(key).mid(bar + 1));
            }
        }
        QStringList own;
        for (const AccountPtr& a : store.accounts) {
            own.append(a->email.toLower());
            own_.insert(own.last());
        }
        // The senders' boxes hold as long as what decided them holds.
        if (!index_.valid || !index_.rules.isSharedWith(store.rules) ||
            index_.sentToRevision != store.sentTo.revision() || index_.own != own ||
            index_.screenerOn != store.settings.screenerOn) {
            index_.rules = store.rules;
            index_.sentToRevision = store.sentTo.revision();
            index_.own = own;
            index_.screenerOn = store.settings.screenerOn;
            index_.valid = true;
            std::fill(index_.decided.begin(), index_.decided.end(), false);
        }
        for (const auto& [id, action] : store.pending) {
            for (const HeaderPtr& h : action->headers) {
                hidden_.insert(UidKey{h->accountId, h->folderPath, h->uid});
            }
        }
    }

    qint64 now() const { return now_; }

    Box box(const MailHeader& h, HeaderFacts& f) {
        const qsizetype n = f.sender;
        if (!index_.decided[n]) {
            index_.box[n] = decide(index_.lowerAddress[n]);
            index_.decided[n] = true;
        }
        if (index_.box[n]) {
            return *index_.box[n];
        }
        if (f.suggested < 0) {
            f.suggested = qint8(suggestBox(h));
        }
        return Box(f.suggested);
    }

    // A sender's address, lower-cased.
    const QString& senderAddress(qint32 sender) const {
        return index_.lowerAddress[size_t(sender)];
    }

    // The stored metadata of the message, or nullptr when it has none.
    const LocalMeta* meta(const MailHeader& h, const HeaderFacts& f) const {
        if (metaIndex_.isEmpty()) {
            return nullptr;
        }
        // Most messages have no metadata: a small filter over the stored keys turns
        // them away before anything of the header is read.
        if (f.hasMessageId && !filter_.mayHold(f.idSignature)) {
            return nullptr;
        }
        return lookUpMeta(h);
    }

    // The same for a header whose facts are not at hand.
    const LocalMeta* meta(const MailHeader& h) const {
        if (metaIndex_.isEmpty()) {
            return nullptr;
        }
        if (h.messageId && !h.messageId->isEmpty() && !mayHaveMeta(*h.messageId)) {
            return nullptr;
        }
        return lookUpMeta(h);
    }

    const LocalMeta* lookUpMeta(const MailHeader& h) const {
        // Headers come cache by cache, and the headers of one cache share their account
        // id's storage: look the account up once per run of them.
        if (h.accountId.constData() != lastAccount_) {
            lastAccount_ = h.accountId.constData();
            auto it = metaIndex_.constFind(h.accountId);
            lastMeta_ = it == metaIndex_.constEnd() ? nullptr : &*it;
        }
        if (!lastMeta_) {
            return nullptr;
        }
        if (h.messageId && !h.messageId->isEmpty()) {
            return lastMeta_->value(*h.messageId, nullptr);
        }
        return lastMeta_->value(h.folderPath + u'|' + QString::number(h.uid), nullptr);
    }

    bool snoozed(const MailHeader& h, const HeaderFacts& f) const {
        const LocalMeta* m = meta(h, f);
        return m && m->isSnoozed(now_);
    }

    bool hidden(const MailHeader& h) const {
        return !hidden_.isEmpty() && hidden_.contains(UidKey{h.accountId, h.folderPath, h.uid});
    }

    // Calls f(header, facts) for every header of the accounts' inboxes, in account order.
    template <class F>
    void forInbox(F&& f) {
        for (const AccountPtr& a : store_.accounts) {
            const QString key = cacheKey(a->id, store_.inboxPath(a->id));
            const CachePtr* cache = store_.caches.find(key);
            if (!cache) {
                continue;
            }
            CacheFacts& cf = index_.factsOf(key, **cache);
            HeaderFacts* facts = cf.facts.data();
            for (qsizetype i = 0; i < cf.items.size(); ++i) {
                f(cf.items.at(i), facts[i]);
            }
        }
    }

    // The same for every header of every cache, in cache order. The index forgets the
    // caches the store no longer holds.
    template <class F>
    void forAllWithFacts(F&& f) {
        for (const auto& [key, cache] : store_.caches) {
            CacheFacts& cf = index_.factsOf(key, *cache);
            HeaderFacts* facts = cf.facts.data();
            for (qsizetype i = 0; i < cf.items.size(); ++i) {
                f(cf.items.at(i), facts[i]);
            }
        }
        if (index_.caches.size() > store_.caches.size()) {
            ++index_.generation;
            index_.caches.removeIf([this](const auto& entry) {
                const CachePtr* cache = store_.caches.find(entry.key());
                return !cache || !entry.value().items.isSharedWith((*cache)->items);
            });
        }
    }

    // Walks the headers of all caches, each message once by its metadata key, and calls
    // f for those that `candidate` accepts. Only messages with a Message-ID can appear
    // twice (in two folders of one account); the others are told apart by folder and UID
    // already. A refused copy still takes the message's place when an accepted copy
    // follows it. `sharesFate` says that the test gives the same answer for every copy
    // (it depends on the metadata only), so refused headers need no bookkeeping at all.
    template <class Candidate, class F>
    void forUnique(Candidate&& candidate, bool sharesFate, F&& f) {
        QSet<MessageIdKey> wanted;
        // The fingerprints of the wanted ids: most refused copies are turned away by them
        // before their Message-ID is read.
        SignatureFilter wantedFilter;
        if (!sharesFate) {
            forAllWithFacts([&](const HeaderPtr& h, HeaderFacts& facts) {
                if (facts.hasMessageId && candidate(*h, facts)) {
                    wanted.insert(MessageIdKey{h->accountId, *h->messageId});
                    wantedFilter.add(facts.idSignature);
                }
            });
        }
        QSet<MessageIdKey> seen;
        forAllWithFacts([&](const HeaderPtr& h, HeaderFacts& facts) {
            const bool accepted = candidate(*h, facts);
            if (facts.hasMessageId) {
                if (!accepted && sharesFate) {
                    return;
                }
                if (!sharesFate && !wantedFilter.mayHold(facts.idSignature)) {
                    return;  // no copy of it is accepted
                }
                const MessageIdKey key{h->accountId, *h->messageId};
                if (!sharesFate && !wanted.contains(key)) {
                    return;  // no copy of it is accepted
                }
                if (seen.contains(key)) {
                    return;
                }
                seen.insert(key);
            }
            if (accepted) {
                f(h, facts);
            }
        });
    }

    // The hashes of account and Message-ID that more than one cached header has (see
    // ViewIndex::twinHashes), worked out again only when a cache changed.
    const QSet<size_t>& twins() {
        QStringList order;
        for (const auto& [key, cache] : store_.caches) {
            index_.factsOf(key, *cache);
            order.append(key);
        }
        if (index_.twinsGeneration == index_.generation && index_.twinsOrder == order) {
            return index_.twinHashes;
        }
        std::vector<size_t> hashes;
        for (const QString& key : std::as_const(order)) {
            CacheFacts& cf = index_.caches[key];
            for (size_t i = 0; i < cf.facts.size(); ++i) {
                HeaderFacts& f = cf.facts[i];
                if (!f.hasMessageId) {
                    continue;
                }
                if (!cf.hashed) {
                    const MailHeader& h = *cf.items.at(qsizetype(i));
                    f.idHash = qHashMulti(0, h.accountId, *h.messageId);
                }
                hashes.push_back(f.idHash);
            }
            cf.hashed = true;
        }
        std::sort(hashes.begin(), hashes.end());
        index_.twinHashes.clear();
        for (size_t i = 1; i < hashes.size(); ++i) {
            if (hashes[i] == hashes[i - 1]) {
                index_.twinHashes.insert(hashes[i]);
            }
        }
        index_.twinsGeneration = index_.generation;
        index_.twinsOrder = std::move(order);
        return index_.twinHashes;
    }

    // The same walk for a test that is costly and may differ between copies of one
    // message (it reads the header, not only its metadata): the test runs once per
    // header. An accepted header whose Message-ID no other header has stands for its
    // message; for the others the Message-IDs are looked up to find out whether an
    // earlier copy of the message takes its place.
    template <class Candidate, class F>
    void forUniqueMatching(Candidate&& candidate, F&& f) {
        forUniqueAccepted(
            [&](auto&& accept) {
                forAllWithFacts([&](const HeaderPtr& h, HeaderFacts& facts) {
                    if (candidate(*h)) {
                        accept(h, facts);
                    }
                });
            },
            std::forward<F>(f));
    }

    // The same for headers already chosen: `found` holds, per cache, the positions of
    // its chosen headers in increasing order.
    template <class F>
    void forUniqueFound(const QHash<const FolderCache*, std::vector<qsizetype>>& found, F&& f) {
        forUniqueAccepted(
            [&](auto&& accept) {
                for (const auto& [key, cache] : store_.caches) {
                    const auto at = found.constFind(cache.get());
                    if (at == found.cend()) {
                        continue;
                    }
                    CacheFacts& cf = index_.factsOf(key, *cache);
                    for (const qsizetype i : *at) {
                        accept(cf.items.at(i), cf.facts[size_t(i)]);
                    }
                }
            },
            std::forward<F>(f));
    }

private:
    // `visit(accept)` calls accept(header, facts) for every accepted header, in the order
    // of a pass over all caches; f is then called for those that stand for their message.
    template <class Visit, class F>
    void forUniqueAccepted(Visit&& visit, F&& f) {
        const QSet<size_t>& twinHashes = twins();
        struct Accepted {
            const HeaderPtr* header;
            bool twin;
        };
        std::vector<Accepted> accepted;
        QHash<MessageIdKey, const MailHeader*> first;  // the first copy of each accepted twin
        SignatureFilter filter;
        visit([&](const HeaderPtr& h, const HeaderFacts& facts) {
            const bool twin =
                facts.hasMessageId && !twinHashes.isEmpty() && twinHashes.contains(facts.idHash);
            accepted.push_back(Accepted{&h, twin});
            if (twin) {
                first.insert(MessageIdKey{h->accountId, *h->messageId}, nullptr);
                filter.add(facts.idSignature);
            }
        });
        if (!first.isEmpty()) {
            forAllWithFacts([&](const HeaderPtr& h, HeaderFacts& facts) {
                if (!facts.hasMessageId || !filter.mayHold(facts.idSignature)) {
                    return;
                }
                auto it = first.find(MessageIdKey{h->accountId, *h->messageId});
                if (it != first.end() && !*it) {
                    *it = h.get();
                }
            });
        }
        for (const Accepted& a : accepted) {
            const HeaderPtr& h = *a.header;
            if (!a.twin || first.value(MessageIdKey{h->accountId, *h->messageId}) == h.get()) {
                f(h);
            }
        }
    }

    // The sender's part of the box decision, with the user's own addresses at hand.
    std::optional<Box> decide(const QString& lower) const {
        return senderBox(
            lower,
            [this](const QString& a) { return store_.sentTo.contains(a) || own_.contains(a); },
            store_.rules, store_.settings.screenerOn);
    }

    bool mayHaveMeta(QStringView key) const { return filter_.mayHold(signature(key)); }
    void addToFilter(QStringView key) { filter_.add(signature(key)); }
    const MailStore& store_;
    ViewIndex& index_;
    qint64 now_;
    QSet<QString> own_;  // the accounts' addresses, lower-cased
    SignatureFilter filter_;
    QHash<QString, QHash<QString, const LocalMeta*>> metaIndex_;
    mutable const QChar* lastAccount_ = nullptr;
    mutable const QHash<QString, const LocalMeta*>* lastMeta_ = nullptr;
    QSet<UidKey> hidden_;
};

// Sorts by a key taken from each header once: the comparisons then read a dense array
// instead of a header each. The order is the one std::sort gives on the headers
// themselves, ties included, since the same comparisons and moves take place.
template <class Key, class Before>
void sortByKey(QList<HeaderPtr>& list, Key key, Before before) {
    using K = decltype(key(*list.first()));
    std::vector<std::pair<K, HeaderPtr>> keyed;
    keyed.reserve(size_t(list.size()));
    for (HeaderPtr& h : list) {
        K k = key(*h);
        keyed.emplace_back(std::move(k), std::move(h));
    }
    std::sort(keyed.begin(), keyed.end(),
              [&before](const auto& a, const auto& b) { return before(a.first, b.first); });
    for (qsizetype i = 0; i < list.size(); ++i) {
        list[i] = std::move(keyed[size_t(i)].second);
    }
}

void sortNewestFirst(QList<HeaderPtr>& list) {
    if (list.isEmpty()) {
        return;
    }
    sortByKey(
        list, [](const MailHeader& h) { return h.date; }, [](qint64 a, qint64 b) { return a > b; });
}

}  // namespace

namespace {

// The length of one reply or forward prefix at the start of `s` ("Re: ", "Fwd[2]: ",
// "Ответ:" in any letter case, with the blanks around its colon), or 0.
qsizetype replyPrefixLength(QStringView s) {
    static constexpr std::u16string_view kWords[] = {u"re",     u"fw", u"fwd", u"ответ",
                                                     u"пересл", u"aw", u"wg"};
    const auto isBlank = [](QChar c) {
        return c == u' ' || (c >= u'\t' && c <= u'\r');
    };
    for (std::u16string_view word : kWords) {
        const qsizetype n = qsizetype(word.size());
        if (s.size() <= n || s.first(n).compare(QStringView(word), Qt::CaseInsensitive) != 0) {
            continue;
        }
        qsizetype at = n;
        if (s[at] == u'[') {
            qsizetype end = at + 1;
            while (end < s.size() && s[end] >= u'0' && s[end] <= u'9') {
                ++end;
            }
            if (end > at + 1 && end < s.size() && s[end] == u']') {
                at = end + 1;
            }
        }
        while (at < s.size() && isBlank(s[at])) {
            ++at;
        }
        if (at < s.size() && s[at] == u':') {
            ++at;
            while (at < s.size() && isBlank(s[at])) {
                ++at;
            }
            return at;
        }
    }
    return 0;
}

}  // namespace

QString normalizeSubject(const QString& subject) {
    QStringView s = QStringView(subject).trimmed();
    while (const qsizetype prefix = replyPrefixLength(s)) {
        s = s.sliced(prefix);
    }
    return s.toString().toLower();
}

// ---- views ----

QList<HeaderPtr> MailStore::messagesFor(const ViewSpec& spec) const {
    Pass pass(*this);
    QList<HeaderPtr> out;
    auto keep = [&](const HeaderPtr& h, const HeaderFacts& = {}) {
        if (!pass.hidden(*h)) {
            out.append(h);
        }
    };
    switch (spec.kind) {
        case ViewKind::imbox:
            pass.forInbox([&](const HeaderPtr& h, HeaderFacts& f) {
                if (pass.box(*h, f) != Box::imbox) {
                    return;
                }
                const LocalMeta* m = pass.meta(*h, f);
                if (m && (m->isSnoozed(pass.now()) || m->replyLater || m->setAside)) {
                    return;
                }
                keep(h);
            });
            break;
        case ViewKind::screener:
        case ViewKind::feed:
        case ViewKind::paper: {
            const Box wanted = spec.kind == ViewKind::screener ? Box::screener
                               : spec.kind == ViewKind::feed   ? Box::feed
                                                               : Box::paper;
            const bool hideSnoozed = spec.kind != ViewKind::screener;
            pass.forInbox([&](const HeaderPtr& h, HeaderFacts& f) {
                if (pass.box(*h, f) == wanted && !(hideSnoozed && pass.snoozed(*h, f))) {
                    keep(h);
                }
            });
            break;
        }
        case ViewKind::allInbox:
            pass.forInbox([&](const HeaderPtr& h, HeaderFacts& f) {
                if (pass.box(*h, f) != Box::blocked) {
                    keep(h);
                }
            });
            break;
        case ViewKind::replyLater:
            pass.forUnique(
                [&](const MailHeader& h, const HeaderFacts& f) {
                    const LocalMeta* m = pass.meta(h, f);
                    return m && m->replyLater;
                },
                true, keep);
            break;
        case ViewKind::setAside:
            pass.forUnique(
                [&](const MailHeader& h, const HeaderFacts& f) {
                    const LocalMeta* m = pass.meta(h, f);
                    return m && m->setAside;
                },
                true, keep);
            break;
        case ViewKind::snoozed:
            pass.forUnique(
                [&](const MailHeader& h, const HeaderFacts& f) { return pass.snoozed(h, f); }, true,
                keep);
            break;
        case ViewKind::flagged:
            pass.forUnique([](const MailHeader& h, const HeaderFacts&) { return h.flagged; }, false,
                           keep);
            break;
        case ViewKind::folder:
            if (spec.accountId && spec.folderPath) {
                if (const CachePtr* cache =
                        caches.find(cacheKey(*spec.accountId, *spec.folderPath))) {
                    for (const HeaderPtr& h : std::as_const((*cache)->items)) {
                        keep(h);
                    }
                }
            }
            break;
        case ViewKind::search:
            for (const HeaderPtr& h : searchLocal(spec.query.value_or(QString()))) {
                keep(h);
            }
            break;
    }
    if (spec.kind == ViewKind::snoozed) {
        if (!out.isEmpty()) {
            sortByKey(
                out, [&pass](const MailHeader& h) { return pass.meta(h)->snoozeUntil.value_or(0); },
                [](qint64 a, qint64 b) { return a < b; });
        }
    } else {
        sortNewestFirst(out);
    }
    return out;
}

QHash<ViewKind, int> MailStore::allCounts() const {
    Pass pass(*this);
    int imbox = 0, feed = 0, paper = 0, allInbox = 0;
    std::vector<bool> screened;  // by sender id
    int screenerSenders = 0;
    pass.forInbox([&](const HeaderPtr& h, HeaderFacts& f) {
        const Box box = pass.box(*h, f);
        if (box == Box::screener && !pass.hidden(*h)) {
            const size_t id = size_t(f.sender);
            if (id >= screened.size()) {
                screened.resize(id + 1);
            }
            if (!screened[id]) {
                screened[id] = true;
                ++screenerSenders;
            }
        }
        if (h->seen) {
            return;
        }
        if (box != Box::blocked) {
            ++allInbox;
        }
        if (box == Box::screener || box == Box::blocked || pass.hidden(*h)) {
            return;
        }
        const LocalMeta* m = pass.meta(*h, f);
        const bool snoozed = m && m->isSnoozed(pass.now());
        if (box == Box::imbox && !snoozed && !(m && (m->replyLater || m->setAside))) {
            ++imbox;
        } else if (box == Box::feed && !snoozed) {
            ++feed;
        } else if (box == Box::paper && !snoozed) {
            ++paper;
        }
    });
    int replyLater = 0, setAside = 0, snoozed = 0;
    pass.forUnique(
        [&](const MailHeader& h, const HeaderFacts& f) { return pass.meta(h, f) != nullptr; }, true,
        [&](const HeaderPtr& h, const HeaderFacts& f) {
            if (pass.hidden(*h)) {
                return;
            }
            const LocalMeta* m = pass.meta(*h, f);
            replyLater += m->replyLater ? 1 : 0;
            setAside += m->setAside ? 1 : 0;
            snoozed += m->isSnoozed(pass.now()) ? 1 : 0;
        });
    QHash<ViewKind, int> counts;
    counts.insert(ViewKind::imbox, imbox);
    counts.insert(ViewKind::screener, screenerSenders);
    counts.insert(ViewKind::feed, feed);
    counts.insert(ViewKind::paper, paper);
    counts.insert(ViewKind::replyLater, replyLater);
    counts.insert(ViewKind::setAside, setAside);
    counts.insert(ViewKind::snoozed, snoozed);
    counts.insert(ViewKind::flagged, 0);
    counts.insert(ViewKind::allInbox, allInbox);
    counts.insert(ViewKind::folder, 0);
    counts.insert(ViewKind::search, 0);
    return counts;
}

int MailStore::countFor(ViewKind kind) const {
    return allCounts().value(kind, 0);
}

QList<ScreenerEntry> MailStore::screenerEntries() const {
    // The screener view's messages, newest first, each with its sender's number.
    Pass pass(*this);
    struct Item {
        qint64 date;
        qint32 sender;
        const HeaderPtr* header;
    };
    std::vector<Item> items;
    pass.forInbox([&](const HeaderPtr& h, HeaderFacts& f) {
        if (pass.box(*h, f) == Box::screener && !pass.hidden(*h)) {
            items.push_back(Item{h->date, f.sender, &h});
        }
    });
    // The same comparisons on the same sequence as the view's own sort: the same order.
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.date > b.date; });
    QList<ScreenerEntry> entries;
    std::vector<qsizetype> entryOf;  // by sender number; -1: none yet
    for (const Item& item : items) {
        if (size_t(item.sender) >= entryOf.size()) {
            entryOf.resize(size_t(item.sender) + 1, -1);
        }
        qsizetype& entry = entryOf[size_t(item.sender)];
        const HeaderPtr& h = *item.header;
        if (entry < 0) {
            entry = entries.size();
            entries.append(
                ScreenerEntry{pass.senderAddress(item.sender), h->from.name, 1, h, Box::screener});
            continue;
        }
        ScreenerEntry& e = entries[entry];
        ++e.count;
        if (e.name.isEmpty()) {
            e.name = h->from.name;
        }
    }
    // The messages come newest first, so the entries are in the order of their newest
    // message already.
    for (ScreenerEntry& e : entries) {
        e.suggested = suggestBox(*e.latest);
    }
    return entries;
}

QHash<QString, std::optional<Box>> MailStore::acceptAllSuggestions() {
    QHash<QString, std::optional<Box>> before;
    for (const ScreenerEntry& e : screenerEntries()) {
        const auto rule = rules.constFind(e.email);
        before.insert(e.email, rule != rules.cend() ? std::optional<Box>(*rule) : std::nullopt);
        rules.insert(e.email, e.suggested);
    }
    _saveSoon(u"rules"_s);
    notify();
    return before;
}

// ---- search and threads ----

QList<HeaderPtr> MailStore::searchLocal(const QString& query) const {
    static const QRegularExpression spaceRe(u"\\s+"_s,
                                            QRegularExpression::UseUnicodePropertiesOption);
    const QString q = query.trimmed().toLower();
    if (q.isEmpty()) {
        return {};
    }
    const QStringList words = q.split(spaceRe, Qt::SkipEmptyParts);
    QList<HeaderPtr> out;
    // Every word must occur in the subject, the sender's name or address, the snippet, or
    // a recipient's name or address. Words hold no white space, so a word never spans
    // two of these texts, and each can be searched on its own without building one text.
    // The longest word goes first: it is the one least likely to occur.
    std::vector<FoldedMatcher> matchers;
    QStringList byLength = words;
    std::stable_sort(byLength.begin(), byLength.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& w : byLength) {
        matchers.emplace_back(w);
    }
    // The headers are tested on every core in runs of consecutive headers of one cache;
    // the pass below then takes those found, each message once. Nothing is changed while
    // the runs are tested: headers change on this thread only, and it waits for them.
    struct Run {
        const FolderCache* cache;
        qsizetype from;
        qsizetype to;
        std::vector<qsizetype> found;  // positions in the cache's list
    };
    std::vector<Run> runs;
    qsizetype total = 0;
    for (const auto& [key, cache] : caches) {
        total += cache->items.size();
    }
    const int threads = std::max(1, searchPool().maxThreadCount());
    const qsizetype runLength = std::max<qsizetype>(kSearchRunMin, (total + threads - 1) / threads);
    for (const auto& [key, cache] : caches) {
        for (qsizetype from = 0; from < cache->items.size(); from += runLength) {
            runs.push_back(
                Run{cache.get(), from, std::min(from + runLength, cache->items.size()), {}});
        }
    }
    auto testRun = [&matchers](Run& run) {
        // Names and addresses are shared by the headers of one cache: within a run the
        // answer for a text is looked up by its storage and its length after the first time.
        std::vector<PointerMap<qsizetype>> known(matchers.size());  // length + 1, negated: absent
        auto foundInShared = [&matchers, &known](size_t word, const QString& text) {
            if (text.isEmpty()) {
                return false;
            }
            const qsizetype length = text.size() + 1;
            if (const qsizetype* answer = known[word].find(text.constData());
                answer && (*answer == length || *answer == -length)) {
                return *answer > 0;
            }
            const bool yes = matchers[word].foundIn(text);
            known[word].insert(text.constData(), yes ? length : -length);
            return yes;
        };
        auto found = [&](size_t word, const MailHeader& h) {
            const FoldedMatcher& m = matchers[word];
            if (m.foundIn(h.subject) || foundInShared(word, h.from.name) ||
                foundInShared(word, h.from.email) || m.foundIn(h.snippet)) {
                return true;
            }
            for (const Addr& a : h.to) {
                if (foundInShared(word, a.name) || foundInShared(word, a.email)) {
                    return true;
                }
            }
            return false;
        };
        for (qsizetype i = run.from; i < run.to; ++i) {
            const MailHeader& h = *run.cache->items.at(i);
            bool all = true;
            for (size_t w = 0; all && w < matchers.size(); ++w) {
                all = found(w, h);
            }
            if (all) {
                run.found.push_back(i);
            }
        }
    };
    if (total > kSearchRunMin && runs.size() > 1) {
        QtConcurrent::blockingMap(&searchPool(), runs, testRun);
    } else {
        for (Run& run : runs) {
            testRun(run);
        }
    }
    QHash<const FolderCache*, std::vector<qsizetype>> found;
    for (Run& run : runs) {
        std::vector<qsizetype>& at = found[run.cache];
        at.insert(at.end(), run.found.begin(), run.found.end());
    }
    Pass(*this).forUniqueFound(found, [&out](const HeaderPtr& h) { out.append(h); });
    if (serverResults) {
        QSet<QString> keptKeys;
        for (const HeaderPtr& h : std::as_const(out)) {
            keptKeys.insert(metaKey(*h));
        }
        for (const HeaderPtr& h : *serverResults) {
            if (!keptKeys.contains(metaKey(*h))) {
                out.append(h);
            }
        }
    }
    return out;
}

QList<HeaderPtr> MailStore::threadOf(const MailHeader& header) const {
    // The user's own addresses are in every conversation of theirs: a message shares
    // them with all mail to the user, so they never make two messages one conversation.
    QSet<QString> own;
    for (const AccountPtr& a : accounts) {
        own.insert(a->email.toLower());
    }
    QSet<QString> participants;
    const auto addParticipant = [&](const QString& email) {
        QString lower = email.toLower();
        if (!lower.isEmpty() && !own.contains(lower)) {
            participants.insert(std::move(lower));
        }
    };
    addParticipant(header.from.email);
    for (const Addr& a : header.to) {
        addParticipant(a.email);
    }
    // Replies link messages whatever their subjects: the Message-IDs reached through
    // In-Reply-To, in both directions, from this message and from those found.
    QSet<QString> linked;
    QSet<qsizetype> linkedSizes;  // a length test spares hashing most ids
    const auto link = [&](const OptionalText& id) {
        if (id && !id->isEmpty() && !linked.contains(*id)) {
            linked.insert(*id);
            linkedSizes.insert(id->size());
            return true;
        }
        return false;
    };
    const auto isLinked = [&](const OptionalText& id) {
        return id && linkedSizes.contains(id->size()) && linked.contains(*id);
    };
    link(header.messageId);
    link(header.inReplyTo);

    const QString s = normalizeSubject(header.subject);
    const FoldedMatcher subject(s);
    const QString ownKey = metaKey(header);
    QSet<const MailHeader*> taken;
    QList<HeaderPtr> out;
    bool grew = true;
    for (int pass = 0; grew && pass < 64; ++pass) {
        grew = false;
        Pass(*this).forUniqueMatching(
            [&](const MailHeader& h) {
                if (h.accountId != header.accountId) {
                    return false;
                }
                if (isLinked(h.messageId) || isLinked(h.inReplyTo)) {
                    return metaKey(h) != ownKey;
                }
                // Cheap tests first: a normalised subject equal to s contains s.
                if (pass > 0 || s.isEmpty() || participants.isEmpty() ||
                    !subject.foundIn(h.subject)) {
                    return false;
                }
                bool shared = participants.contains(h.from.email.toLower());
                for (qsizetype i = 0; !shared && i < h.to.size(); ++i) {
                    shared = participants.contains(h.to[i].email.toLower());
                }
                return shared && normalizeSubject(h.subject) == s && metaKey(h) != ownKey;
            },
            [&](const HeaderPtr& h) {
                if (taken.contains(h.get())) {
                    return;
                }
                taken.insert(h.get());
                out.append(h);
                // Both, unconditionally: each may bring in more of the conversation.
                const bool byId = link(h->messageId);
                const bool byReply = link(h->inReplyTo);
                grew = grew || byId || byReply;
            });
    }
    std::sort(out.begin(), out.end(),
              [](const HeaderPtr& a, const HeaderPtr& b) { return a->date < b->date; });
    return out;
}

// ---- local metadata ----

QString MailStore::metaKey(const MailHeader& header) {
    return quorvel::metaKey(header);
}

LocalMeta MailStore::metaOf(const MailHeader& header) const {
    const LocalMeta* m = meta.find(metaKey(header));
    return m ? *m : LocalMeta{};
}

void MailStore::_applyMeta(const MailHeader& header,
                           const std::function<void(LocalMeta&)>& change) {
    change(meta[metaKey(header)]);
    _saveSoon(u"meta"_s);
}

void MailStore::_setMeta(const MailHeader& header, const std::function<void(LocalMeta&)>& change) {
    _applyMeta(header, change);
    notify();
}

void MailStore::snooze(const HeaderPtr& header, std::optional<qint64> until) {
    _applyMeta(*header, [&until](LocalMeta& m) { m.snoozeUntil = until; });
    if (until && selectedKey == header->key()) {
        selectedKey.reset();
    }
    notify();
}

void MailStore::setReplyLater(const HeaderPtr& header, bool on) {
    _setMeta(*header, [on](LocalMeta& m) { m.replyLater = on; });
}

void MailStore::setAside(const HeaderPtr& header, bool on) {
    _setMeta(*header, [on](LocalMeta& m) { m.setAside = on; });
}

void MailStore::setNote(const HeaderPtr& header, const QString& text) {
    _setMeta(*header, [note = text.trimmed()](LocalMeta& m) { m.note = note; });
}

// ---- finding a message by its key ----

HeaderPtr MailStore::findByKey(const std::optional<QString>& key) const {
    if (!key) {
        return nullptr;
    }
    const qsizetype i = key->indexOf(u'|');
    const qsizetype j = key->lastIndexOf(u'|');
    if (i < 0 || i >= j) {
        return nullptr;
    }
    HeaderPtr found;
    bool ok = false;
    const qint64 uid = key->mid(j + 1).toLongLong(&ok);
    if (const CachePtr* cache = caches.find(key->left(j)); cache && ok) {
        for (const HeaderPtr& h : std::as_const((*cache)->items)) {
            if (h->uid == uid) {
                found = h;
                break;
            }
        }
    }
    if (!found && serverResults) {
        for (const HeaderPtr& h : *serverResults) {
            if (h->key() == *key) {
                return h;
            }
        }
    }
    return found;
}

}  // namespace quorvel
