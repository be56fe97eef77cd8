// FolderCache::fromJsonText: the folder cache read straight from its JSON text with a
// streaming parser. A cache of many thousand headers is the largest file the program
// reads; building a document first would more than double the memory it touches.
//
// The rules and the results are those of FolderCache::fromJson: required keys, types,
// defaults, the first of repeated keys, truncated numbers. When the JSON holds several
// errors, the one reported is the one fromJson meets first: the parse goes on to the end
// (text that is not JSON must still be told apart) and keeps the error that comes first
// in the order fromJson reads the fields.

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/models/models.h"
#include "core/models/text_pool.h"

namespace quorvel {

namespace {

// Header keys in the order MailHeader::fromJson reads them.
enum HeaderField {
    fUid,
    fFrom,
    fTo,
    fCc,
    fSubject,
    fDate,
    fSeen,
    fFlagged,
    fAnswered,
    fSize,
    fAttachments,
    fList,
    fUnsubscribe,
    fMessageId,
    fInReplyTo,
    fReplyTo,
    fSnippet,
    kHeaderFields
};
constexpr std::array<std::string_view, kHeaderFields> kHeaderKeys{
    "uid", "f",   "to",   "cc",    "s",   "d",   "seen", "fl", "an",
    "sz",  "att", "list", "unsub", "mid", "irt", "rt",   "sn"};

// Where the value of each header key goes, and what type it must have.
struct Slot {
    enum Type { number, flag, text, optionalText, address, addressList } type;
    qint64 MailHeader::*numberField = nullptr;
    bool MailHeader::*flagField = nullptr;
    QString MailHeader::*textField = nullptr;
    OptionalText MailHeader::*optionalField = nullptr;
};
const std::array<Slot, kHeaderFields> kSlots{{
    {Slot::number, &MailHeader::uid},
    {Slot::address},
    {Slot::addressList},
    {Slot::addressList},
    {Slot::text, nullptr, nullptr, &MailHeader::subject},
    {Slot::number, &MailHeader::date},
    {Slot::flag, nullptr, &MailHeader::seen},
    {Slot::flag, nullptr, &MailHeader::flagged},
    {Slot::flag, nullptr, &MailHeader::answered},
    {Slot::number, &MailHeader::size},
    {Slot::flag, nullptr, &MailHeader::hasAttachments},
    {Slot::flag, nullptr, &MailHeader::isList},
    {Slot::optionalText, nullptr, nullptr, nullptr, &MailHeader::unsubscribe},
    {Slot::optionalText, nullptr, nullptr, nullptr, &MailHeader::messageId},
    {Slot::optionalText, nullptr, nullptr, nullptr, &MailHeader::inReplyTo},
    {Slot::address},
    {Slot::text, nullptr, nullptr, &MailHeader::snippet},
}};

// Top-level keys in the order FolderCache::fromJson reads them.
enum TopField { tUv, tOld, tModSeq, tItems, kTopFields };
constexpr std::array<std::string_view, kTopFields> kTopKeys{"uv", "old", "modseq", "items"};

constexpr std::array<std::string_view, 2> kAddrKeys{"n", "e"};

template <size_t N>
int indexOf(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (size_t i = 0; i < N; ++i) {
        if (keys[i] == key) {
            return int(i);
        }
    }
    return -1;
}

// Where an error lies, in the order fromJson checks: top-level field, item, header field
// (0 is the item itself), address in a list, address field (0 is the address itself).
struct Place {
    int top = 0;
    qint64 item = 0;
    int field = 0;
    qint64 addr = 0;
    int addrField = 0;

    auto operator<=>(const Place&) const = default;
};

enum class Kind { null, boolean, integer, real, string, object, array };

struct Frame {
    enum Type { topObject, itemArray, headerObject, addrArray, addrObject, skipped } type;
    int key = -1;      // objects: index of the current key, -1 to pass its value over
    qint64 count = 0;  // arrays: index of the current element
    int dest = -1;     // addr and list: the header field the address belongs to
    std::array<bool, kHeaderFields> seen{};     // keys met (the first one counts)
    std::array<bool, kHeaderFields> present{};  // keys met with a value other than null
    HeaderPtr header;
    Addr addr;
};

class Reader {
public:
    Reader(const QString& accountId, const QString& folderPath)
        : accountId_(accountId), folderPath_(folderPath), cache_(std::make_shared<FolderCache>()) {
        stack_.reserve(8);
    }

    CachePtr result() {
        if (error_) {
            throw FormatError(*error_);
        }
        cache_->items.squeeze();
        return std::move(cache_);
    }

    // ---- rapidjson's handler interface ----

    bool Null() { return scalar(Kind::null, 0, {}); }
    bool Bool(bool b) { return scalar(Kind::boolean, b ? 1 : 0, {}); }
    bool Int(int i) { return scalar(Kind::integer, i, {}); }
    bool Uint(unsigned u) { return scalar(Kind::integer, qint64(u), {}); }
    bool Int64(int64_t i) { return scalar(Kind::integer, i, {}); }
    bool Uint64(uint64_t u) { return scalar(Kind::integer, json::clampToInteger(u), {}); }
    bool Double(double d) { return scalar(Kind::real, json::truncateToInteger(d), {}); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not enabled
    bool String(const char* s, rapidjson::SizeType length, bool) {
        const Target t = target();
        if (t == Target::skip) {
            return scalar(Kind::string, 0, {});
        }
        if (t == Target::addrField) {
            return scalar(Kind::string, 0, interned(std::string_view(s, length)));
        }
        return scalar(Kind::string, 0, texts_.fromUtf8(s, qsizetype(length)));
    }
    bool StartObject() { return open(Kind::object); }
    bool StartArray() { return open(Kind::array); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool Key(const char* key, rapidjson::SizeType length, bool) {
        Frame& f = stack_.back();
        const std::string_view name(key, length);
        int index = -1;
        switch (f.type) {
            case Frame::topObject:
                index = indexOf(kTopKeys, name);
                break;
            case Frame::headerObject:
                index = indexOf(kHeaderKeys, name);
                break;
            case Frame::addrObject:
                index = indexOf(kAddrKeys, name);
                break;
            default:
                break;
        }
        // Unknown keys and repeats of a key are passed over.
        if (index >= 0 && f.seen[size_t(index)]) {
            index = -1;
        }
        if (index >= 0) {
            f.seen[size_t(index)] = true;
        }
        f.key = index;
        return true;
    }

private:
    enum class Target { root, skip, topField, item, headerField, listElement, addrField };

    // Names and addresses repeat across a folder (the same correspondents, the account's
    // own address in every To): one shared copy of each keeps a large cache small.
    QString interned(std::string_view utf8) {
        auto it = strings_.find(utf8);
        if (it == strings_.end()) {
            it = strings_
                     .emplace(std::string(utf8),
                              texts_.fromUtf8(utf8.data(), qsizetype(utf8.size())))
                     .first;
        }
        return it->second;
    }

    // Recipient lists repeat too (most mail is to the account's own address): lists of
    // the same interned names and addresses share one copy.
    // The key is built in one reused vector and copied only for a list not met before.
    QList<Addr> internedList(const QList<Addr>& list) {
        listKey_.clear();
        for (const Addr& a : list) {
            listKey_.push_back(a.name.constData());
            listKey_.push_back(a.email.constData());
        }
        auto it = lists_.find(listKey_);
        if (it == lists_.end()) {
            it = lists_.emplace(listKey_, list).first;
        }
        return it->second;
    }

    struct KeyHash {
        size_t operator()(const std::vector<const void*>& key) const {
            size_t h = key.size();
            for (const void* p : key) {
                h = h * 31 + std::hash<const void*>{}(p);
            }
            return h;
        }
    };
    std::unordered_map<std::vector<const void*>, QList<Addr>, KeyHash> lists_;
    std::vector<const void*> listKey_;

    struct ViewHash {
        using is_transparent = void;
        size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    std::unordered_map<std::string, QString, ViewHash, std::equal_to<>> strings_;

    // What the next value is.
    Target target() const {
        if (stack_.empty()) {
            return Target::root;
        }
        const Frame& f = stack_.back();
        switch (f.type) {
            case Frame::topObject:
                return f.key < 0 ? Target::skip : Target::topField;
            case Frame::itemArray:
                return Target::item;
            case Frame::headerObject:
                return f.key < 0 ? Target::skip : Target::headerField;
            case Frame::addrArray:
                return Target::listElement;
            case Frame::addrObject:
                return f.key < 0 ? Target::skip : Target::addrField;
            case Frame::skipped:
                break;
        }
        return Target::skip;
    }

    // The place of an error at the current position.
    Place place(int addrField = 0) const {
        Place p;
        for (const Frame& f : stack_) {
            switch (f.type) {
                case Frame::topObject:
                    p.top = std::max(f.key, 0);
                    break;
                case Frame::itemArray:
                    p.item = f.count;
                    break;
                case Frame::headerObject:
                    p.field = f.key + 1;
                    break;
                case Frame::addrArray:
                    p.addr = f.count;
                    break;
                default:
                    break;
            }
        }
        p.addrField = addrField;
        return p;
    }

    void record(const Place& where, QString message) {
        if (!error_ || where < errorPlace_) {
            errorPlace_ = where;
            error_ = std::move(message);
        }
    }

    // The value of the current key has the wrong type.
    void wrongType() {
        const Frame& f = stack_.back();
        if (f.type == Frame::topObject) {
            static constexpr std::array<const char*, kTopFields> expected{
                "числом", "логическим значением", "числом", "массивом"};
            record(place(),
                   json::wrongTypeMessage(kTopKeys[size_t(f.key)].data(), expected[size_t(f.key)]));
            return;
        }
        if (f.type == Frame::addrObject) {
            record(place(f.key + 1),
                   json::wrongTypeMessage(kAddrKeys[size_t(f.key)].data(), "строкой"));
            return;
        }
        // The texts of MailHeader::fromJson (a reply-to address is read as an address).
        const char* key = kHeaderKeys[size_t(f.key)].data();
        switch (kSlots[size_t(f.key)].type) {
            case Slot::number:
                record(place(), json::wrongTypeMessage(key, "числом"));
                return;
            case Slot::flag:
                record(place(), json::wrongTypeMessage(key, "логическим значением"));
                return;
            case Slot::text:
            case Slot::optionalText:
                record(place(), json::wrongTypeMessage(key, "строкой"));
                return;
            case Slot::addressList:
                record(place(), json::wrongTypeMessage(key, "массивом"));
                return;
            case Slot::address:
                record(place(), f.key == fFrom ? json::wrongTypeMessage(key, "объектом")
                                               : json::notObjectMessage("адрес"));
                return;
        }
    }

    // A value is complete: the enclosing array moves on to its next element.
    void done() {
        if (!stack_.empty() &&
            (stack_.back().type == Frame::itemArray || stack_.back().type == Frame::addrArray)) {
            ++stack_.back().count;
        }
    }

    void push(Frame::Type type) {
        stack_.emplace_back();
        stack_.back().type = type;
    }

    bool open(Kind kind) {
        const Target t = target();
        switch (t) {
            case Target::root:
                if (kind == Kind::object) {
                    push(Frame::topObject);
                    return true;
                }
                record(Place{}, json::notObjectMessage("кэш папки"));
                break;
            case Target::skip:
                break;
            case Target::topField:
                if (kind == Kind::array && stack_.back().key == tItems) {
                    push(Frame::itemArray);
                    return true;
                }
                wrongType();
                break;
            case Target::item:
                if (kind == Kind::object) {
                    push(Frame::headerObject);
                    HeaderPtr& h = stack_.back().header;
                    h = std::make_shared<MailHeader>();
                    h->accountId = accountId_;
                    h->folderPath = folderPath_;
                    return true;
                }
                record(place(), json::notObjectMessage("письмо"));
                break;
            case Target::headerField: {
                const int key = stack_.back().key;
                stack_.back().present[size_t(key)] = true;
                if (kind == Kind::object && (key == fFrom || key == fReplyTo)) {
                    push(Frame::addrObject);
                    stack_.back().dest = key;
                    return true;
                }
                if (kind == Kind::array && (key == fTo || key == fCc)) {
                    push(Frame::addrArray);
                    stack_.back().dest = key;
                    return true;
                }
                wrongType();
                break;
            }
            case Target::listElement:
                if (kind == Kind::object) {
                    const int dest = stack_.back().dest;
                    push(Frame::addrObject);
                    stack_.back().dest = dest;
                    return true;
                }
                record(place(), json::notObjectMessage("адрес"));
                break;
            case Target::addrField:
                wrongType();
                break;
        }
        push(Frame::skipped);  // its content is passed over
        return true;
    }

    bool close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.type == Frame::headerObject) {
            for (int field : {fUid, fFrom, fDate}) {
                if (!f.present[size_t(field)]) {
                    record(Place{tItems, stack_.back().count, field + 1},
                           json::missingMessage(kHeaderKeys[size_t(field)].data()));
                }
            }
            cache_->items.append(std::move(f.header));
        } else if (f.type == Frame::addrObject) {
            MailHeader& h = *header();
            switch (f.dest) {
                case fFrom:
                    h.from = std::move(f.addr);
                    break;
                case fReplyTo:
                    h.replyTo = std::move(f.addr);
                    break;
                default:
                    (f.dest == fTo ? h.to : h.cc).append(std::move(f.addr));
                    break;
            }
        } else if (f.type == Frame::addrArray) {
            QList<Addr>& list = f.dest == fTo ? header()->to : header()->cc;
            if (!list.isEmpty()) {
                list = internedList(list);
            }
        }
        done();
        return true;
    }

    MailHeader* header() {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (it->type == Frame::headerObject) {
                return it->header.get();
            }
        }
        return nullptr;
    }

    bool scalar(Kind kind, qint64 number, QString text) {
        const Target t = target();
        switch (t) {
            case Target::root:
                record(Place{}, json::notObjectMessage("кэш папки"));
                break;
            case Target::skip:
                break;
            case Target::item:
                record(place(), json::notObjectMessage("письмо"));
                break;
            case Target::listElement:
                record(place(), json::notObjectMessage("адрес"));
                break;
            case Target::topField:
                if (kind != Kind::null) {
                    topValue(kind, number);
                }
                break;
            case Target::addrField:
                if (kind == Kind::string) {
                    Frame& f = stack_.back();
                    (f.key == 0 ? f.addr.name : f.addr.email) = std::move(text);
                } else if (kind != Kind::null) {
                    wrongType();
                }
                break;
            case Target::headerField:
                if (kind != Kind::null) {
                    stack_.back().present[size_t(stack_.back().key)] = true;
                    headerValue(kind, number, std::move(text));
                }
                break;
        }
        done();
        return true;
    }

    void topValue(Kind kind, qint64 number) {
        const int key = stack_.back().key;
        const bool isNumber = kind == Kind::integer || kind == Kind::real;
        if (key == tUv && isNumber) {
            cache_->uidValidity = number;
        } else if (key == tOld && kind == Kind::boolean) {
            cache_->olderExhausted = number != 0;
        } else if (key == tModSeq && isNumber) {
            cache_->highestModSeq = number;
        } else {
            wrongType();
        }
    }

    void headerValue(Kind kind, qint64 number, QString text) {
        MailHeader& h = *stack_.back().header;
        const Slot& slot = kSlots[size_t(stack_.back().key)];
        if (slot.type == Slot::number && (kind == Kind::integer || kind == Kind::real)) {
            h.*slot.numberField = number;
        } else if (slot.type == Slot::flag && kind == Kind::boolean) {
            h.*slot.flagField = number != 0;
        } else if (slot.type == Slot::text && kind == Kind::string) {
            h.*slot.textField = std::move(text);
        } else if (slot.type == Slot::optionalText && kind == Kind::string) {
            h.*slot.optionalField = std::move(text);
        } else {
            wrongType();
        }
    }

    const QString& accountId_;
    const QString& folderPath_;
    TextPool texts_;
    CachePtr cache_;
    std::vector<Frame> stack_;
    std::optional<QString> error_;
    Place errorPlace_;
};

}  // namespace

std::shared_ptr<FolderCache> FolderCache::fromJsonText(const QString& accountId,
                                                       const QString& folderPath, const char* data,
                                                       size_t size) {
    if (!json::isValidUtf8(data, size)) {
        throw JsonSyntaxError(QStringLiteral("Файл повреждён: текст не в кодировке UTF-8."));
    }
    Reader reader(accountId, folderPath);
    rapidjson::Reader parser;
    rapidjson::ParseResult ok;
    // Text followed by a NUL (as files and byte arrays give it) is read as one string,
    // whose strings rapidjson scans 16 bytes at a time; a NUL is where both ways end.
    // (With a byte order mark the offsets of errors count it: the byte stream reads it.)
    const bool bom = size >= 3 && std::string_view(data, 3) == "\xEF\xBB\xBF";
    if (data[size] == '\0' && !bom) {
        rapidjson::StringStream input(data);
        ok = parser.Parse<json::kParseFlags>(input, reader);
    } else {
        rapidjson::MemoryStream memory(data, size);
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
        ok = parser.Parse<json::kParseFlags>(input, reader);
    }
    if (!ok) {
        throw JsonSyntaxError(QStringLiteral("Файл повреждён: %1 (позиция %2).")
                                  .arg(QString::fromUtf8(rapidjson::GetParseError_En(ok.Code())))
                                  .arg(ok.Offset()));
    }
    return reader.result();
}

}  // namespace quorvel
