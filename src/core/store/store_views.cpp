// Views, counters, the screener list, search, threads and local metadata. Nothing is
// kept between calls: each call walks the caches as they are. Within one call the box
// of each sender, the metadata of each message and the hidden messages are looked up
// through small per-call indexes, so a pass costs a few hash lookups per header and
// allocates nothing per header.

#include <QRegularExpression>
#include <QStringMatcher>
#include <algorithm>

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

bool hasMessageId(const MailHeader& h) {
    return h.messageId && !h.messageId->isEmpty();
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

// The state one view computation needs, built once per call.
class Pass {
public:
    explicit Pass(const MailStore& store) : store_(store), now_(store.clock.now()) {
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
        for (const AccountPtr& a : store.accounts) {
            own_.insert(a->email.toLower());
        }
        for (const auto& [id, action] : store.pending) {
            for (const HeaderPtr& h : action->headers) {
                hidden_.insert(UidKey{h->accountId, h->folderPath, h->uid});
            }
        }
    }

    qint64 now() const { return now_; }

    Box box(const MailHeader& h) {
        const Sender& sender = senderOf(h);
        return sender.box ? *sender.box : suggestBox(h);
    }

    // A number per sender address (letter case ignored), for counting senders.
    int senderId(const MailHeader& h) { return senderOf(h).id; }

    // The stored metadata of the message, or nullptr when it has none.
    const LocalMeta* meta(const MailHeader& h) const {
        if (metaIndex_.isEmpty()) {
            return nullptr;
        }
        // Most messages have no metadata: a small filter over the stored keys turns
        // them away before any hashing.
        if (h.messageId && !h.messageId->isEmpty() && !mayHaveMeta(*h.messageId)) {
            return nullptr;
        }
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

    bool snoozed(const MailHeader& h) const {
        const LocalMeta* m = meta(h);
        return m && m->isSnoozed(now_);
    }

    bool hidden(const MailHeader& h) const {
        return !hidden_.isEmpty() && hidden_.contains(UidKey{h.accountId, h.folderPath, h.uid});
    }

    // Calls f(header) for every header of the accounts' inboxes, in account order.
    template <class F>
    void forInbox(F&& f) const {
        for (const AccountPtr& a : store_.accounts) {
            const CachePtr* cache = store_.caches.find(cacheKey(a->id, store_.inboxPath(a->id)));
            if (!cache) {
                continue;
            }
            for (const HeaderPtr& h : (*cache)->items) {
                f(h);
            }
        }
    }

    template <class F>
    void forAll(F&& f) const {
        for (const auto& [key, cache] : store_.caches) {
            for (const HeaderPtr& h : cache->items) {
                f(h);
            }
        }
    }

    // Walks the headers of all caches, each message once by its metadata key, and calls
    // f for those that `candidate` accepts. Only messages with a Message-ID can appear
    // twice (in two folders of one account); the others are told apart by folder and UID
    // already. A refused copy still takes the message's place when an accepted copy
    // follows it. `sharesFate` says that the test gives the same answer for every copy
    // (it depends on the metadata only), so refused headers need no bookkeeping at all.
    template <class Candidate, class F>
    void forUnique(Candidate&& candidate, bool sharesFate, F&& f) const {
        QSet<MessageIdKey> wanted;
        if (!sharesFate) {
            forAll([&](const HeaderPtr& h) {
                if (hasMessageId(*h) && candidate(*h)) {
                    wanted.insert(MessageIdKey{h->accountId, *h->messageId});
                }
            });
        }
        QSet<MessageIdKey> seen;
        forAll([&](const HeaderPtr& h) {
            const bool accepted = candidate(*h);
            if (hasMessageId(*h)) {
                if (!accepted && sharesFate) {
                    return;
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
                f(h);
            }
        });
    }

    // The same walk for a test that is costly and may differ between copies of one
    // message (it reads the header, not only its metadata): the test runs once per
    // header, and only the Message-IDs of accepted headers are looked up to find out
    // whether an earlier copy of the message takes its place.
    template <class Candidate, class F>
    void forUniqueMatching(Candidate&& candidate, F&& f) const {
        std::vector<const HeaderPtr*> accepted;
        QHash<MessageIdKey, const MailHeader*> first;  // the first copy of each accepted message
        std::vector<quint64> filter(kFilterBits / 64);
        forAll([&](const HeaderPtr& h) {
            if (candidate(*h)) {
                accepted.push_back(&h);
                if (hasMessageId(*h)) {
                    first.insert(MessageIdKey{h->accountId, *h->messageId}, nullptr);
                    const size_t bit = signature(*h->messageId, 16);
                    filter[bit / 64] |= quint64(1) << (bit % 64);
                }
            }
        });
        if (!first.isEmpty()) {
            forAll([&](const HeaderPtr& h) {
                if (!hasMessageId(*h)) {
                    return;
                }
                const size_t bit = signature(*h->messageId, 16);
                if (!((filter[bit / 64] >> (bit % 64)) & 1)) {
                    return;
                }
                auto it = first.find(MessageIdKey{h->accountId, *h->messageId});
                if (it != first.end() && !*it) {
                    *it = h.get();
                }
            });
        }
        for (const HeaderPtr* h : accepted) {
            if (!hasMessageId(**h) ||
                first.value(MessageIdKey{(*h)->accountId, *(*h)->messageId}) == h->get()) {
                f(*h);
            }
        }
    }

private:
    struct Sender {
        std::optional<Box> box;  // none: the message's own suggestion decides
        int id = 0;
    };

    // Headers read from one cache file share their senders' address strings, so the
    // address's storage identifies the sender without hashing the text.
    const Sender& senderOf(const MailHeader& h) {
        const void* storage = h.from.email.constData();
        if (const Sender* known = byStorage_.find(storage)) {
            return *known;
        }
        {
            auto exact = byExactAddress_.constFind(h.from.email);
            if (exact == byExactAddress_.constEnd()) {
                const QString lower = h.from.email.toLower();
                auto it = byAddress_.constFind(lower);
                if (it == byAddress_.constEnd()) {
                    it = byAddress_.insert(lower, Sender{decide(lower), int(byAddress_.size())});
                }
                exact = byExactAddress_.insert(h.from.email, *it);
            }
            return byStorage_.insert(storage, *exact);
        }
    }

    // The sender's part of the box decision, with the user's own addresses at hand.
    std::optional<Box> decide(const QString& lower) const {
        return senderBox(
            lower,
            [this](const QString& a) { return store_.sentTo.contains(a) || own_.contains(a); },
            store_.rules, store_.settings.screenerOn);
    }

    // A cheap fingerprint of a key: its length and the first `chars` characters, where
    // message ids carry their random part (or, in ids made of a counter and a host name,
    // the counter).
    static size_t signature(QStringView key, qsizetype chars = 8) {
        const qsizetype n = key.size();
        size_t h = size_t(n) * 0x9E3779B1u;
        for (qsizetype i = 1; i < std::min<qsizetype>(n, chars); ++i) {
            h = (h ^ key[i].unicode()) * 0x01000193u;
        }
        h ^= key.isEmpty() ? 0 : key[n - 2 < 0 ? 0 : n - 2].unicode();
        return (h ^ (h >> 15)) & (kFilterBits - 1);
    }
    bool mayHaveMeta(QStringView key) const {
        const size_t bit = signature(key);
        return (filter_[bit / 64] >> (bit % 64)) & 1;
    }
    void addToFilter(QStringView key) {
        const size_t bit = signature(key);
        filter_[bit / 64] |= quint64(1) << (bit % 64);
    }
    static constexpr size_t kFilterBits = 1 << 16;

    const MailStore& store_;
    qint64 now_;
    QHash<QString, Sender> byAddress_;       // by the lower-cased address
    QHash<QString, Sender> byExactAddress_;  // by the address as written
    QSet<QString> own_;                      // the accounts' addresses, lower-cased
    PointerMap<Sender> byStorage_;
    std::vector<quint64> filter_ = std::vector<quint64>(kFilterBits / 64);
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

QString normalizeSubject(const QString& subject) {
    static const QRegularExpression prefixRe(
        u"^(re|fw|fwd|ответ|пересл|aw|wg)(\\[\\d+\\])?\\s*:\\s*"_s,
        QRegularExpression::CaseInsensitiveOption);
    QString s = subject.trimmed();
    while (true) {
        const QRegularExpressionMatch m = prefixRe.match(s);
        if (!m.hasMatch()) {
            break;
        }
        s.remove(0, m.capturedLength());
    }
    return s.toLower();
}

// ---- views ----

QList<HeaderPtr> MailStore::messagesFor(const ViewSpec& spec) const {
    Pass pass(*this);
    QList<HeaderPtr> out;
    auto keep = [&](const HeaderPtr& h) {
        if (!pass.hidden(*h)) {
            out.append(h);
        }
    };
    switch (spec.kind) {
        case ViewKind::imbox:
            pass.forInbox([&](const HeaderPtr& h) {
                if (pass.box(*h) != Box::imbox) {
                    return;
                }
                const LocalMeta* m = pass.meta(*h);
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
            pass.forInbox([&](const HeaderPtr& h) {
                if (pass.box(*h) == wanted && !(hideSnoozed && pass.snoozed(*h))) {
                    keep(h);
                }
            });
            break;
        }
        case ViewKind::allInbox:
            pass.forInbox([&](const HeaderPtr& h) {
                if (pass.box(*h) != Box::blocked) {
                    keep(h);
                }
            });
            break;
        case ViewKind::replyLater:
            pass.forUnique(
                [&](const MailHeader& h) {
                    const LocalMeta* m = pass.meta(h);
                    return m && m->replyLater;
                },
                true, keep);
            break;
        case ViewKind::setAside:
            pass.forUnique(
                [&](const MailHeader& h) {
                    const LocalMeta* m = pass.meta(h);
                    return m && m->setAside;
                },
                true, keep);
            break;
        case ViewKind::snoozed:
            pass.forUnique([&](const MailHeader& h) { return pass.snoozed(h); }, true, keep);
            break;
        case ViewKind::flagged:
            pass.forUnique([](const MailHeader& h) { return h.flagged; }, false, keep);
            break;
        case ViewKind::folder:
            if (spec.accountId && spec.folderPath) {
                if (const CachePtr* cache =
                        caches.find(cacheKey(*spec.accountId, *spec.folderPath))) {
                    for (const HeaderPtr& h : (*cache)->items) {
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
    pass.forInbox([&](const HeaderPtr& h) {
        const Box box = pass.box(*h);
        if (box == Box::screener && !pass.hidden(*h)) {
            const size_t id = size_t(pass.senderId(*h));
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
        const LocalMeta* m = pass.meta(*h);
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
    pass.forUnique([&](const MailHeader& h) { return pass.meta(h) != nullptr; }, true,
                   [&](const HeaderPtr& h) {
                       if (pass.hidden(*h)) {
                           return;
                       }
                       const LocalMeta* m = pass.meta(*h);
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
    QList<ScreenerEntry> entries;
    QHash<QString, qsizetype> index;
    // Headers read from one cache share their senders' address strings: an address seen
    // before is found by its storage and length without lower-casing and hashing it again.
    struct Known {
        qsizetype length = -1;
        qsizetype entry = -1;
    };
    PointerMap<Known> byStorage;
    for (const HeaderPtr& h : messagesFor(ViewSpec::of(ViewKind::screener))) {
        const QString& email = h->from.email;
        const Known* known = email.isEmpty() ? nullptr : byStorage.find(email.constData());
        qsizetype entry = known && known->length == email.size() ? known->entry : -1;
        if (entry < 0) {
            const QString address = email.toLower();
            auto it = index.constFind(address);
            if (it == index.constEnd()) {
                index.insert(address, entries.size());
                if (!email.isEmpty()) {
                    byStorage.insert(email.constData(), Known{email.size(), entries.size()});
                }
                entries.append(ScreenerEntry{address, h->from.name, 1, h, Box::screener});
                continue;
            }
            entry = *it;
            if (!email.isEmpty()) {
                byStorage.insert(email.constData(), Known{email.size(), entry});
            }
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

void MailStore::acceptAllSuggestions() {
    for (const ScreenerEntry& e : screenerEntries()) {
        rules.insert(e.email, e.suggested);
    }
    _saveSoon(u"rules"_s);
    notify();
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
    // Names and addresses are shared by the headers of one cache: within this call the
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
    Pass(*this).forUniqueMatching(
        [&](const MailHeader& h) {
            for (size_t w = 0; w < matchers.size(); ++w) {
                if (!found(w, h)) {
                    return false;
                }
            }
            return true;
        },
        [&out](const HeaderPtr& h) { out.append(h); });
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
    const QString s = normalizeSubject(header.subject);
    if (s.isEmpty()) {
        return {};
    }
    QSet<QString> participants{header.from.email.toLower()};
    for (const Addr& a : header.to) {
        participants.insert(a.email.toLower());
    }
    const QString ownKey = metaKey(header);
    const FoldedMatcher subject(s);
    QList<HeaderPtr> out;
    Pass(*this).forUniqueMatching(
        [&](const MailHeader& h) {
            // Cheap tests first: a normalised subject equal to s contains s.
            if (h.accountId != header.accountId || !subject.foundIn(h.subject)) {
                return false;
            }
            if (metaKey(h) == ownKey || normalizeSubject(h.subject) != s) {
                return false;
            }
            bool shared = participants.contains(h.from.email.toLower());
            for (qsizetype i = 0; !shared && i < h.to.size(); ++i) {
                shared = participants.contains(h.to[i].email.toLower());
            }
            return shared;
        },
        [&out](const HeaderPtr& h) { out.append(h); });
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
        for (const HeaderPtr& h : (*cache)->items) {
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
