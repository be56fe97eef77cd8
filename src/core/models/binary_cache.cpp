// The binary form of a folder cache: read without parsing, from a mapped file.
//
// All numbers are little-endian. The file is a fixed head, then sections one after the
// other, each starting at a multiple of 8 bytes (zeros fill the gaps):
//
//   head (72 bytes)   magic "QVFCACHE", u32 format version, u32 head size (72),
//                     u64 checksum of every byte after this field, u64 file size,
//                     u32 cache flags (1 UIDVALIDITY held, 2 older exhausted, 4 mod-sequence
//                     held), u32 N headers, i64 UIDVALIDITY, i64 mod-sequence,
//                     u32 T texts, u32 L address lists, u32 A list entries, u32 B text bytes
//   columns of N      i64 uid, i64 date, i64 size, u8 flags (seen, flagged, answered,
//                     attachments, list), u32 text columns (sender's name and address,
//                     subject, snippet, Message-ID, unsubscribe, In-Reply-To, reply-to
//                     name and address), u32 list columns (to, cc)
//   text ends         u32 [T]: where each text ends in the text area (each starts where
//                     the one before ends); text 0 is the empty text
//   list ends         u32 [L]: where each address list ends among the entries; list 0 is
//                     the empty list
//   entries           u32 [2 A]: name and address (text numbers) of each list entry
//   text area         B bytes of UTF-8
//
// A text column holds a text number, or kNone for a value that is not there (an absent
// Message-ID, no reply-to address). Equal names, addresses and address lists are kept
// once; other texts (subjects, snippets, ids) as they come.

#include <QHash>
#include <QtEndian>
#include <cstring>
#include <vector>

#include "core/models/binary_cache.h"
#include "core/models/text_pool.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'F', 'C', 'A', 'C', 'H', 'E'};
constexpr quint32 kHeadSize = 72;
constexpr quint32 kNone = 0xFFFFFFFFu;
constexpr size_t kChecksumAt = 16;
constexpr size_t kChecked = 24;  // the checksum covers the bytes from here on

constexpr quint32 cHasValidity = 1, cOlderExhausted = 2, cHasModSeq = 4;
constexpr quint8 hSeen = 1, hFlagged = 2, hAnswered = 4, hAttachments = 8, hList = 16;
enum TextColumn {
    xFromName,
    xFromEmail,
    xSubject,
    xSnippet,
    xMessageId,
    xUnsubscribe,
    xInReplyTo,
    xReplyToName,
    xReplyToEmail,
    kTextColumnCount
};
enum ListColumn { lTo, lCc, kListColumnCount };
constexpr size_t kTextColumns = kTextColumnCount;
constexpr size_t kListColumns = kListColumnCount;

size_t padded(size_t n) {
    return (n + 7) & ~size_t(7);
}

quint64 rotl(quint64 v, int r) {
    return (v << r) | (v >> (64 - r));
}

quint64 load64(const char* p) {
    quint64 v;
    std::memcpy(&v, p, 8);
    return qFromLittleEndian(v);
}

quint32 load32(const char* p) {
    quint32 v;
    std::memcpy(&v, p, 4);
    return qFromLittleEndian(v);
}

// Where the sections of a file with these counts lie, and its whole size.
struct Layout {
    size_t uid, date, size, flags, texts, lists, textEnds, listEnds, entries, area, total;

    Layout(quint64 n, quint64 t, quint64 l, quint64 a, quint64 b) {
        size_t at = kHeadSize;
        auto take = [&at](quint64 bytes) {
            const size_t start = at;
            at = padded(at + size_t(bytes));
            return start;
        };
        uid = take(8 * n);
        date = take(8 * n);
        size = take(8 * n);
        flags = take(n);
        texts = take(4 * n * kTextColumns);
        lists = take(4 * n * kListColumns);
        textEnds = take(4 * t);
        listEnds = take(4 * l);
        entries = take(8 * a);
        area = take(b);
        total = at;
    }
};

// Encodes UTF-16 as UTF-8 at `out` (room for 3 bytes per unit); a lone surrogate becomes
// U+FFFD, as QString::toUtf8 makes it. Returns the end of what it wrote.
char* encodeUtf8(QStringView text, char* out) {
    const char16_t* s = text.utf16();
    const char16_t* const end = s + text.size();
    while (s < end) {
        char32_t c = *s++;
        if (c < 0x80) {
            *out++ = char(c);
            continue;
        }
        if (c < 0x800) {
            *out++ = char(0xC0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3F));
            continue;
        }
        if (QChar::isSurrogate(c)) {
            if (QChar::isHighSurrogate(c) && s < end && QChar::isLowSurrogate(*s)) {
                c = QChar::surrogateToUcs4(char16_t(c), *s++);
                *out++ = char(0xF0 | (c >> 18));
                *out++ = char(0x80 | ((c >> 12) & 0x3F));
                *out++ = char(0x80 | ((c >> 6) & 0x3F));
                *out++ = char(0x80 | (c & 0x3F));
                continue;
            }
            c = 0xFFFD;
        }
        *out++ = char(0xE0 | (c >> 12));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    }
    return out;
}

// What is written of one header: the header, and what may change in it (the flags and
// the snippet) as it was when the content was taken.
struct HeaderView {
    const MailHeader& h;
    const QString& snippet;
    bool seen = false;
    bool flagged = false;
    bool answered = false;
};

// Gathers the texts and address lists of the headers, each distinct one once.
class Encoder {
public:
    Encoder() {
        textEnds_.push_back(0);  // text 0: the empty text
        listEnds_.push_back(0);  // list 0: the empty list
    }

    // A text kept once whatever its copies (names and addresses repeat across a folder).
    quint32 text(QStringView value) {
        if (value.isEmpty()) {
            return 0;
        }
        // Copies of one text mostly share their characters (the caches' reader and the
        // sync make equal names and addresses one string): the place of the characters
        // finds those without reading them.
        Seen& seen = seen_[(quintptr(value.data()) >> 4) % kSeenSlots];
        if (seen.data == value.data() && seen.size == value.size()) {
            return seen.number;
        }
        quint32 number;
        auto it = texts_.constFind(value);
        if (it != texts_.constEnd()) {
            number = *it;
        } else {
            number = append(value);
            texts_.insert(value, number);
        }
        seen = Seen{value.data(), value.size(), number};
        return number;
    }

    // A text that is rarely the same as another's (a subject, a snippet, an id): kept as it
    // comes, without looking for an equal one.
    quint32 ownText(QStringView value) { return value.isEmpty() ? 0 : append(value); }

    quint32 append(QStringView value) {
        char* const end = encodeUtf8(value, area_ + used_);
        used_ = end - area_;
        textEnds_.push_back(quint32(used_));
        return quint32(textEnds_.size() - 1);
    }

    quint32 optionalText(const OptionalText& value) { return value ? ownText(*value) : kNone; }

    quint32 list(const QList<Addr>& addresses) {
        if (addresses.isEmpty()) {
            return 0;
        }
        key_.clear();
        for (const Addr& a : addresses) {
            key_.push_back(text(a.name));
            key_.push_back(text(a.email));
        }
        // Found by a hash of its text numbers; a list whose hash another list took is
        // kept as a list of its own (equal lists kept once save room, nothing more).
        const size_t hash = qHashRange(key_.begin(), key_.end());
        auto it = lists_.constFind(hash);
        if (it != lists_.constEnd()) {
            const quint32 start = listEnds_[*it - 1];
            const quint32 end = listEnds_[*it];
            if (2 * size_t(end - start) == key_.size() &&
                std::equal(key_.begin(), key_.end(), entries_.begin() + 2 * start)) {
                return *it;
            }
        }
        const quint32 number = quint32(listEnds_.size());
        entries_.insert(entries_.end(), key_.begin(), key_.end());
        listEnds_.push_back(quint32(entries_.size() / 2));
        if (it == lists_.constEnd()) {
            lists_.insert(hash, number);
        }
        return number;
    }

    // `get(i)` gives the HeaderView of the i-th of n headers.
    template <class Get>
    QByteArray encode(std::optional<qint64> uidValidity, bool olderExhausted,
                      std::optional<qint64> highestModSeq, size_t n, Get get, QByteArray reuse);

private:
    QHash<QStringView, quint32> texts_;
    struct Seen {
        const QChar* data = nullptr;
        qsizetype size = 0;
        quint32 number = 0;
    };
    static constexpr size_t kSeenSlots = 4096;
    std::vector<Seen> seen_ = std::vector<Seen>(kSeenSlots);
    QHash<size_t, quint32> lists_;  // list number by the hash of its entries
    std::vector<quint32> key_;
    std::vector<quint32> textEnds_;
    std::vector<quint32> listEnds_;
    std::vector<quint32> entries_;
    // The text area, written where the file will hold it at most (see encode()).
    char* area_ = nullptr;
    qsizetype used_ = 0;
};

void store64(char* p, qint64 v) {
    const qint64 le = qToLittleEndian(v);
    std::memcpy(p, &le, 8);
}

void store32(char* p, quint32 v) {
    const quint32 le = qToLittleEndian(v);
    std::memcpy(p, &le, 4);
}

template <class Get>
QByteArray Encoder::encode(std::optional<qint64> uidValidity, bool olderExhausted,
                           std::optional<qint64> highestModSeq, size_t n, Get get,
                           QByteArray reuse) {
    // The texts are encoded straight into the file, after room for the sections before
    // them at their largest (every text of its own, every list of its own) and with room
    // for 3 bytes per UTF-16 unit: memory not written to is never touched, so the bound
    // costs nothing. Once the counts are known the area moves down to its place.
    size_t entriesMax = 0;
    size_t unitsMax = 0;
    for (size_t i = 0; i < n; ++i) {
        const HeaderView v = get(i);
        const MailHeader& h = v.h;
        unitsMax +=
            size_t(h.from.name.size() + h.from.email.size() + h.subject.size() + v.snippet.size());
        for (const OptionalText* t : {&h.messageId, &h.unsubscribe, &h.inReplyTo}) {
            unitsMax += *t ? size_t((*t)->size()) : 0;
        }
        if (h.replyTo) {
            unitsMax += size_t(h.replyTo->name.size() + h.replyTo->email.size());
        }
        for (const QList<Addr>* list : {&h.to, &h.cc}) {
            entriesMax += size_t(list->size());
            for (const Addr& a : *list) {
                unitsMax += size_t(a.name.size() + a.email.size());
            }
        }
    }
    const size_t areaMaxAt =
        Layout(n, 1 + n * kTextColumns + 2 * entriesMax, 1 + n * kListColumns, entriesMax, 0).area;
    const qsizetype room = qsizetype(areaMaxAt + 3 * unitsMax + 8);
    QByteArray file = std::move(reuse);
    if (!file.isDetached() || file.capacity() < room) {
        file = QByteArray(room, Qt::Uninitialized);
    } else {
        file.resize(room);
    }
    area_ = file.data() + areaMaxAt;
    texts_.reserve(qsizetype(n) / 4);
    std::vector<quint32> columns(n * (kTextColumns + kListColumns));
    for (size_t i = 0; i < n; ++i) {
        const HeaderView v = get(i);
        const MailHeader& h = v.h;
        quint32* const row = columns.data() + i * (kTextColumns + kListColumns);
        row[xFromName] = text(h.from.name);
        row[xFromEmail] = text(h.from.email);
        row[xSubject] = ownText(h.subject);
        row[xSnippet] = ownText(v.snippet);
        row[xMessageId] = optionalText(h.messageId);
        row[xUnsubscribe] = optionalText(h.unsubscribe);
        row[xInReplyTo] = optionalText(h.inReplyTo);
        row[xReplyToName] = h.replyTo ? text(h.replyTo->name) : kNone;
        row[xReplyToEmail] = h.replyTo ? text(h.replyTo->email) : kNone;
        row[kTextColumns + lTo] = list(h.to);
        row[kTextColumns + lCc] = list(h.cc);
    }
    const Layout at(n, textEnds_.size(), listEnds_.size(), entries_.size() / 2, quint64(used_));
    char* const p = file.data();
    std::memmove(p + at.area, area_, size_t(used_));
    std::memset(p + at.area + used_, 0, at.total - at.area - size_t(used_));
    file.truncate(qsizetype(at.total));
    // Every other byte is written below; the zeros between sections first (the last 8
    // bytes before each section's start), then the content over them.
    for (size_t start : {size_t(kHeadSize), at.date, at.size, at.flags, at.texts, at.lists,
                         at.textEnds, at.listEnds, at.entries, at.area}) {
        std::memset(p + start - 8, 0, 8);
    }
    std::memset(p, 0, kHeadSize);
    std::memcpy(p, kMagic, 8);
    store32(p + 8, kBinaryCacheVersion);
    store32(p + 12, kHeadSize);
    store64(p + 24, qint64(at.total));
    store32(p + 32, (uidValidity ? cHasValidity : 0) | (olderExhausted ? cOlderExhausted : 0) |
                        (highestModSeq ? cHasModSeq : 0));
    store32(p + 36, quint32(n));
    store64(p + 40, uidValidity.value_or(0));
    store64(p + 48, highestModSeq.value_or(0));
    store32(p + 56, quint32(textEnds_.size()));
    store32(p + 60, quint32(listEnds_.size()));
    store32(p + 64, quint32(entries_.size() / 2));
    store32(p + 68, quint32(used_));
    for (size_t i = 0; i < n; ++i) {
        const HeaderView v = get(i);
        const MailHeader& h = v.h;
        store64(p + at.uid + 8 * i, h.uid);
        store64(p + at.date + 8 * i, h.date);
        store64(p + at.size + 8 * i, h.size);
        p[at.flags + i] =
            char((v.seen ? hSeen : 0) | (v.flagged ? hFlagged : 0) | (v.answered ? hAnswered : 0) |
                 (h.hasAttachments ? hAttachments : 0) | (h.isList ? hList : 0));
        const quint32* const row = columns.data() + i * (kTextColumns + kListColumns);
        for (size_t c = 0; c < kTextColumns; ++c) {
            store32(p + at.texts + 4 * (c * n + i), row[c]);
        }
        for (size_t c = 0; c < kListColumns; ++c) {
            store32(p + at.lists + 4 * (c * n + i), row[kTextColumns + c]);
        }
    }
    for (size_t i = 0; i < textEnds_.size(); ++i) {
        store32(p + at.textEnds + 4 * i, textEnds_[i]);
    }
    for (size_t i = 0; i < listEnds_.size(); ++i) {
        store32(p + at.listEnds + 4 * i, listEnds_[i]);
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
        store32(p + at.entries + 4 * i, entries_[i]);
    }
    store64(p + kChecksumAt, qint64(binaryCacheChecksum(p + kChecked, at.total - kChecked)));
    return file;
}

}  // namespace

quint64 binaryCacheChecksum(const char* data, size_t size) {
    // Four lanes of multiply-rotate over 8-byte words (the multiplications of the lanes
    // overlap), then the bytes left over, then the lanes and the length mixed together.
    // Each step is one-to-one in the word it takes, so any one changed word changes the
    // result.
    constexpr quint64 k1 = 0x9E3779B185EBCA87ull;
    constexpr quint64 k2 = 0xC2B2AE3D27D4EB4Full;
    constexpr quint64 k3 = 0x165667B19E3779F9ull;
    quint64 lane[4] = {k1 + k2, k2, 0, 0 - k1};
    const char* p = data;
    const char* const end = data + size;
    for (; end - p >= 32; p += 32) {
        for (int i = 0; i < 4; ++i) {
            lane[i] = rotl(lane[i] + load64(p + 8 * i) * k2, 31) * k1;
        }
    }
    quint64 h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
    for (int i = 0; i < 4; ++i) {
        h = (h ^ (rotl(lane[i] * k2, 31) * k1)) * k1 + k3;
    }
    h += quint64(size);
    for (; end - p >= 8; p += 8) {
        h = rotl(h ^ (rotl(load64(p) * k2, 31) * k1), 27) * k1 + k3;
    }
    for (; p < end; ++p) {
        h = rotl(h ^ (quint64(quint8(*p)) * k3), 11) * k1;
    }
    h ^= h >> 33;
    h *= k2;
    h ^= h >> 29;
    h *= k3;
    h ^= h >> 32;
    return h;
}

namespace {

[[noreturn]] void damaged(const QString& what) {
    throw FormatError(u"Файл кэша повреждён: %1."_s.arg(what));
}

// Reads a binary cache; every number taken from the file is checked before it is used.
class Decoder {
public:
    Decoder(const char* data, size_t size) : p_(data), size_(size) {}

    CachePtr read(const QString& accountId, const QString& folderPath) {
        if (size_ < 16 || std::memcmp(p_, kMagic, 8) != 0) {
            damaged(u"это не кэш заголовков"_s);
        }
        const quint32 version = load32(p_ + 8);
        if (version > kBinaryCacheVersion) {
            throw FormatError(
                u"Файл кэша записан более новой версией программы (формат %1)."_s.arg(version));
        }
        if (version != kBinaryCacheVersion || load32(p_ + 12) != kHeadSize || size_ < kHeadSize) {
            damaged(u"неизвестный заголовок"_s);
        }
        if (load64(p_ + 24) != size_) {
            damaged(u"файл обрезан"_s);
        }
        if (load64(p_ + kChecksumAt) != binaryCacheChecksum(p_ + kChecked, size_ - kChecked)) {
            damaged(u"контрольная сумма не сходится"_s);
        }
        const quint32 flags = load32(p_ + 32);
        const quint32 n = load32(p_ + 36);
        const quint32 t = load32(p_ + 56);
        const quint32 l = load32(p_ + 60);
        const quint32 a = load32(p_ + 64);
        const quint32 b = load32(p_ + 68);
        const Layout at(n, t, l, a, b);
        if (at.total != size_ || t == 0 || l == 0) {
            damaged(u"размеры разделов не сходятся"_s);
        }
        auto cache = std::make_shared<FolderCache>();
        if (flags & cHasValidity) {
            cache->uidValidity = qint64(load64(p_ + 40));
        }
        cache->olderExhausted = flags & cOlderExhausted;
        if (flags & cHasModSeq) {
            cache->highestModSeq = qint64(load64(p_ + 48));
        }
        readTexts(at, t, b);
        readLists(at, l, a, t);
        cache->items.reserve(n);
        const QString account = accountId;
        const QString folder = folderPath;
        for (size_t i = 0; i < n; ++i) {
            auto h = std::make_shared<MailHeader>();
            h->accountId = account;
            h->folderPath = folder;
            h->uid = qint64(load64(p_ + at.uid + 8 * i));
            h->date = qint64(load64(p_ + at.date + 8 * i));
            h->size = qint64(load64(p_ + at.size + 8 * i));
            const quint8 f = quint8(p_[at.flags + i]);
            h->seen = f & hSeen;
            h->flagged = f & hFlagged;
            h->answered = f & hAnswered;
            h->hasAttachments = f & hAttachments;
            h->isList = f & hList;
            auto column = [&](size_t c) {
                return load32(p_ + at.texts + 4 * (c * n + i));
            };
            h->from = Addr(text(column(xFromName)), text(column(xFromEmail)));
            h->subject = text(column(xSubject));
            h->snippet = text(column(xSnippet));
            h->messageId = optionalText(column(xMessageId));
            h->unsubscribe = optionalText(column(xUnsubscribe));
            h->inReplyTo = optionalText(column(xInReplyTo));
            const quint32 replyName = column(xReplyToName);
            const quint32 replyEmail = column(xReplyToEmail);
            if ((replyName == kNone) != (replyEmail == kNone)) {
                damaged(u"адрес для ответа"_s);
            }
            if (replyName != kNone) {
                h->replyTo = Addr(text(replyName), text(replyEmail));
            }
            h->to = list(load32(p_ + at.lists + 4 * (size_t(lTo) * n + i)));
            h->cc = list(load32(p_ + at.lists + 4 * (size_t(lCc) * n + i)));
            cache->items.append(std::move(h));
        }
        return cache;
    }

private:
    void readTexts(const Layout& at, quint32 t, quint32 b) {
        texts_.resize(t);
        const char* const area = p_ + at.area;
        quint32 start = load32(p_ + at.textEnds);
        if (start != 0) {
            damaged(u"первый текст не пуст"_s);
        }
        for (size_t i = 1; i < t; ++i) {
            const quint32 end = load32(p_ + at.textEnds + 4 * i);
            if (end < start || end > b) {
                damaged(u"границы текстов"_s);
            }
            texts_[i] = pool_.fromUtf8(area + start, qsizetype(end - start));
            start = end;
        }
    }

    void readLists(const Layout& at, quint32 l, quint32 a, quint32 t) {
        lists_.resize(l);
        quint32 start = load32(p_ + at.listEnds);
        if (start != 0) {
            damaged(u"первый список адресов не пуст"_s);
        }
        for (size_t i = 1; i < l; ++i) {
            const quint32 end = load32(p_ + at.listEnds + 4 * i);
            if (end < start || end > a) {
                damaged(u"границы списков адресов"_s);
            }
            QList<Addr>& list = lists_[i];
            list.reserve(end - start);
            for (quint32 e = start; e < end; ++e) {
                const quint32 name = load32(p_ + at.entries + 8 * size_t(e));
                const quint32 email = load32(p_ + at.entries + 8 * size_t(e) + 4);
                if (name >= t || email >= t) {
                    damaged(u"адрес в списке"_s);
                }
                list.append(Addr(texts_[name], texts_[email]));
            }
            start = end;
        }
    }

    const QString& text(quint32 number) const {
        if (number >= texts_.size()) {
            damaged(u"номер текста"_s);
        }
        return texts_[number];
    }

    OptionalText optionalText(quint32 number) const {
        if (number == kNone) {
            return std::nullopt;
        }
        return text(number);
    }

    const QList<Addr>& list(quint32 number) const {
        if (number >= lists_.size()) {
            damaged(u"номер списка адресов"_s);
        }
        return lists_[number];
    }

    const char* p_;
    size_t size_;
    TextPool pool_;
    std::vector<QString> texts_;
    std::vector<QList<Addr>> lists_;
};

}  // namespace

QByteArray binaryCache(const FolderCache& cache, QByteArray reuse) {
    Encoder encoder;
    return encoder.encode(
        cache.uidValidity, cache.olderExhausted, cache.highestModSeq, size_t(cache.items.size()),
        [&cache](size_t i) {
            const MailHeader& h = *cache.items[qsizetype(i)];
            return HeaderView{h, h.snippet, h.seen, h.flagged, h.answered};
        },
        std::move(reuse));
}

QByteArray binaryCache(const FolderCacheCopy& copy, QByteArray reuse) {
    Encoder encoder;
    return encoder.encode(
        copy.uidValidity, copy.olderExhausted, copy.highestModSeq, size_t(copy.items.size()),
        [&copy](size_t i) {
            const FolderCacheCopy::Changing& c = copy.changing[i];
            return HeaderView{*copy.items[qsizetype(i)], c.snippet, c.seen, c.flagged, c.answered};
        },
        std::move(reuse));
}

CachePtr readBinaryCache(const QString& accountId, const QString& folderPath, const char* data,
                         size_t size) {
    Decoder decoder(data, size);
    return decoder.read(accountId, folderPath);
}

}  // namespace quorvel
