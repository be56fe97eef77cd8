// Folder synchronisation, older messages, server search, header building and snippets.

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <algorithm>

#include "core/errors.h"
#include "core/html_tools/html_tools.h"
#include "core/mail_engine/session_state.h"
#include "core/mime/header_text.h"
#include "core/mime/parts.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;
using imap::Command;
using imap::Connection;
using imap::FetchResponse;
using session::ensureSelected;
using session::runValue;
using session::selectFresh;

namespace {

constexpr int kSnippetSlice = 50;
constexpr int kPageSize = 100;

// The three list headers of a BODY[HEADER.FIELDS (…)] block: present or not, and
// their unfolded values.
struct ListHeaders {
    std::optional<QByteArray> unsubscribe;
    std::optional<QByteArray> listId;
    std::optional<QByteArray> precedence;
};

ListHeaders parseListHeaders(QByteArrayView block) {
    return ListHeaders{session::headerField(block, "List-Unsubscribe"),
                       session::headerField(block, "List-Id"),
                       session::headerField(block, "Precedence")};
}

// The first http(s) target in angle brackets, else the first target; none when empty.
std::optional<QString> unsubscribeTarget(const QByteArray& value) {
    QList<QByteArrayView> targets;
    qsizetype at = 0;
    while (true) {
        const qsizetype open = value.indexOf('<', at);
        if (open < 0) {
            break;
        }
        const qsizetype close = value.indexOf('>', open + 1);
        if (close < 0) {
            break;
        }
        if (close > open + 1) {
            targets.append(QByteArrayView(value).sliced(open + 1, close - open - 1));
        }
        at = close + 1;
    }
    std::optional<QByteArrayView> choice;
    for (QByteArrayView t : targets) {
        if (t.startsWith("http")) {
            choice = t;
            break;
        }
    }
    if (!choice && !targets.isEmpty()) {
        choice = targets.first();
    }
    if (!choice || choice->isEmpty()) {
        return std::nullopt;
    }
    return QString::fromUtf8(*choice);
}

Addr toAddr(const imap::Address& a) {
    return Addr(a.displayName(), a.email());
}

QList<Addr> addressList(const FetchResponse& f, imap::Range range) {
    QList<Addr> out;
    for (const imap::Address& a : f.addresses(range)) {
        if (!a.isGroupMarker()) {
            out.append(toAddr(a));
        }
    }
    return out;
}

std::optional<Addr> firstAddress(const FetchResponse& f, imap::Range range) {
    for (const imap::Address& a : f.addresses(range)) {
        if (!a.isGroupMarker()) {
            return toAddr(a);
        }
    }
    return std::nullopt;
}

const imap::Section* headerFields(const FetchResponse& f) {
    for (const imap::Section& s : f.sections()) {
        if (s.spec.size() >= 13 && imap::equalsIgnoreCase(s.spec.first(13), "HEADER.FIELDS")) {
            return &s;
        }
    }
    return nullptr;
}

void sortNewestFirst(QList<HeaderPtr>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const HeaderPtr& a, const HeaderPtr& b) { return a->date > b->date; });
}

// The text part of each fetched message, by UID, for the snippet fetch.
using TextParts = QHash<qint64, _TextPart>;

// The headers a fetch brought.
struct Fetched {
    QList<HeaderPtr> headers;
    // False when the server refused some of the messages (a NO such as "Some messages
    // could not be FETCHed"): what arrived is kept, the rest is tried at a later pass.
    bool complete = true;
};

// Runs a header fetch and builds a header from every response that carries a message
// (unsolicited flag updates the server mixes in are passed over). With `textParts`,
// each header's text part is filed there (the last response of a UID wins).
QCoro::Task<Fetched> fetchHeaders(StatePtr state, Connection& client, Command command, QString path,
                                  TextParts* textParts, qint64 aboveUid = 0) {
    Fetched fetched;
    Connection::Handler take = [&](imap::Response& r) {
        const auto* f = std::get_if<FetchResponse>(&r);
        if (!f) {
            return false;
        }
        if (f->messageEnvelope() && f->uid > aboveUid) {
            if (HeaderPtr h = session::toHeader(*state, *f, path)) {
                if (textParts) {
                    if (const std::optional<_TextPart> part = ImapSession::_findTextPart(*f)) {
                        textParts->insert(h->uid, *part);
                    }
                }
                fetched.headers.append(std::move(h));
            }
        }
        return true;
    };
    try {
        co_await client.execute(std::move(command), std::chrono::milliseconds(0), std::move(take));
    } catch (const imap::ImapError& e) {
        if (e.status() != "NO") {
            throw;
        }
        fetched.complete = false;
    }
    co_return fetched;
}

// The three flags the cache keeps, as bits.
enum FlagBits { kSeen = 1, kFlagged = 2, kAnswered = 4 };

// The three flags of a FETCH response, as bits.
int flagBits(const FetchResponse& f) {
    return (f.hasFlag("\\Seen") ? kSeen : 0) | (f.hasFlag("\\Flagged") ? kFlagged : 0) |
           (f.hasFlag("\\Answered") ? kAnswered : 0);
}

// What the server tells about the messages of the cached UID range.
struct RangeState {
    enum class Kind {
        all,      // `flags` names every message of the range: a cached UID it lacks is gone
        changed,  // `flags` names the messages changed since the cache's mod-sequence
    };
    Kind kind = Kind::all;
    QHash<qint64, int> flags;
    // With Kind::changed: the UIDs the range holds (CONDSTORE without QRESYNC), or none
    // when `vanished` tells what left instead (QRESYNC).
    std::optional<QSet<qint64>> present;
    QList<imap::VanishedResponse> vanished;
    bool complete = true;  // false: the server refused part of an answer (NO)

    // Files a VANISHED response, or a FETCH with a UID and flags (a changed message);
    // false for any other response.
    bool take(const imap::Response& r) {
        if (const auto* gone = std::get_if<imap::VanishedResponse>(&r)) {
            vanished.append(*gone);
            return true;
        }
        if (const auto* f = std::get_if<FetchResponse>(&r); f && f->uid > 0 && f->hasFlags) {
            flags.insert(f->uid, flagBits(*f));
            return true;
        }
        return false;
    }

    bool hasVanished(qint64 uid) const {
        return std::any_of(vanished.begin(), vanished.end(),
                           [uid](const imap::VanishedResponse& v) { return v.contains(uid); });
    }
    // Whether a cached message is still on the server (as far as the answers tell).
    bool holds(qint64 uid) const {
        if (kind == Kind::all) {
            return flags.contains(uid) || !complete;
        }
        if (present) {
            return present->contains(uid) || !complete;
        }
        return !hasVanished(uid);
    }
};

// The flags of the messages of a UID range (with `changedSince`, of those changed since
// that mod-sequence only); their UIDs go into `into`.
QCoro::Task<bool> fetchFlags(Connection& client, qint64 fromUid, qint64 toUid,
                             std::optional<qint64> changedSince, QHash<qint64, int>& into) {
    Connection::Handler take = [&into, fromUid, toUid](imap::Response& r) {
        const auto* f = std::get_if<FetchResponse>(&r);
        if (!f) {
            return false;
        }
        // Unsolicited updates of other messages, or without flags, tell nothing here.
        if (f->uid >= fromUid && f->uid <= toUid && f->hasFlags) {
            into.insert(f->uid, flagBits(*f));
        }
        return true;
    };
    Command command("UID FETCH");
    command.range(fromUid, toUid).raw("(UID FLAGS)");
    if (changedSince) {
        command.raw(QByteArray("(CHANGEDSINCE " + QByteArray::number(*changedSince) + ')'));
    }
    try {
        co_await client.execute(std::move(command), std::chrono::milliseconds(0), std::move(take));
    } catch (const imap::ImapError& e) {
        if (e.status() != "NO") {
            throw;
        }
        co_return false;
    }
    co_return true;
}

QByteArray quotedPrintableDecode(QByteArrayView text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '=') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;  // soft line break
            continue;
        }
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            i += 2;
            continue;
        }
        if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// `bytes` in `charset`, read as UTF-8 when the charset is unknown.
QString safeCharset(QByteArrayView bytes, const QByteArray& charset) {
    if (mime::isUtf8Charset(charset)) {
        return QString::fromUtf8(bytes);
    }
    if (std::optional<QString> text = mime::convertCharset(bytes, charset)) {
        return *text;
    }
    return QString::fromUtf8(bytes);
}

// One header waiting for its snippet, with the text part it is read from.
struct SnippetWanted {
    HeaderPtr header;
    _TextPart part;
};

// Fetches the start of each header's text part and makes the snippet from it: one
// command per section number and slice, all of them pipelined; of two headers with one
// UID, the first gets it.
QCoro::Task<> fetchSnippets(Connection& client, QList<HeaderPtr> headers, TextParts textParts) {
    QList<QString> order;
    QHash<QString, QList<SnippetWanted>> groups;
    for (const HeaderPtr& h : headers) {
        const auto it = textParts.find(h->uid);
        if (it == textParts.end()) {
            continue;
        }
        SnippetWanted wanted{h, *it};
        textParts.erase(it);
        const QString part = wanted.part.part;
        if (!groups.contains(part)) {
            order.append(part);
        }
        groups[part].append(std::move(wanted));
    }
    // Each wanted UID with its slice; a slice whose handling failed is abandoned.
    struct Slot {
        SnippetWanted wanted;
        QByteArray section;
        qsizetype slice = 0;
    };
    QHash<qint64, Slot> byUid;
    QList<bool> abandoned;
    QList<Command> commands;
    for (const QString& part : order) {
        const QList<SnippetWanted>& group = groups[part];
        const QByteArray section = part.toLatin1();
        const QByteArray items = "(BODY.PEEK[" + section + "]<0.700>)";
        for (qsizetype from = 0; from < group.size(); from += kSnippetSlice) {
            QList<qint64> uids;
            for (const SnippetWanted& w : group.mid(from, kSnippetSlice)) {
                if (!byUid.contains(w.header->uid)) {
                    byUid.insert(w.header->uid, Slot{w, section, commands.size()});
                }
                uids.append(w.header->uid);
            }
            commands.append(Command("UID FETCH").set(uids).raw(items));
            abandoned.append(false);
        }
    }
    if (commands.isEmpty()) {
        co_return;
    }
    Connection::Handler take = [&byUid, &abandoned](imap::Response& r) {
        const auto* f = std::get_if<FetchResponse>(&r);
        if (!f) {
            return false;
        }
        const auto slot = byUid.constFind(f->uid);
        if (slot == byUid.cend() || abandoned[slot->slice]) {
            return true;
        }
        const imap::Section* bytes = f->section(slot->section);
        if (!bytes || bytes->data.isNull()) {
            return true;
        }
        try {
            QString text = ImapSession::_decodePartial(bytes->data, slot->wanted.part);
            if (slot->wanted.part.isHtml) {
                text = htmlToText(text);
            }
            slot->wanted.header->snippet = makeSnippet(text);
        } catch (const std::exception&) {
            abandoned[slot->slice] = true;  // the rest of this slice keeps no snippet
        }
        return true;
    };
    try {
        // A slice answered NO keeps what arrived before the answer.
        co_await client.pipeline(std::move(commands), std::move(take));
    } catch (const std::exception&) {
        // The connection failed: the headers still waiting keep an empty snippet and get
        // theirs when their body is first loaded.
    }
}

}  // namespace

namespace session {

std::optional<QByteArray> headerField(QByteArrayView block, QByteArrayView name) {
    std::optional<QByteArray> value;
    qsizetype at = 0;
    while (at < block.size()) {
        qsizetype end = block.indexOf('\n', at);
        if (end < 0) {
            end = block.size();
        }
        QByteArrayView line = block.sliced(at, end - at);
        at = end + 1;
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.isEmpty()) {
            break;  // the end of the header block
        }
        if (line.front() == ' ' || line.front() == '\t') {
            if (value) {
                *value += line.toByteArray();
            }
            continue;
        }
        if (value) {
            break;  // the next field: the value is complete
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && imap::equalsIgnoreCase(line.first(colon).trimmed(), name)) {
            value = line.sliced(colon + 1).trimmed().toByteArray();
        }
    }
    return value;
}

HeaderPtr toHeader(ImapSession::State& state, const FetchResponse& message, const QString& path) {
    if (message.uid <= 0) {
        return nullptr;
    }
    auto h = std::make_shared<MailHeader>();
    h->accountId = state.config.id;
    h->folderPath = path;
    h->uid = message.uid;
    if (const imap::Envelope* e = message.messageEnvelope()) {
        h->from = firstAddress(message, e->from).value_or(Addr());
        h->to = addressList(message, e->to);
        h->cc = addressList(message, e->cc);
        h->subject = mime::decodeHeaderText(e->subject).trimmed();
        h->date = mime::parseMailDate(e->date).value_or(QDateTime::currentMSecsSinceEpoch());
        if (!e->messageId.isNull()) {
            h->messageId = QString::fromUtf8(e->messageId);
        }
        if (!e->inReplyTo.isNull()) {
            h->inReplyTo = QString::fromUtf8(e->inReplyTo);
        }
        if (const std::optional<Addr> replyTo = firstAddress(message, e->replyTo);
            replyTo && replyTo->email.toLower() != h->from.email.toLower()) {
            h->replyTo = replyTo;
        }
    } else {
        h->date = QDateTime::currentMSecsSinceEpoch();
    }
    h->seen = message.hasFlag("\\Seen");
    h->flagged = message.hasFlag("\\Flagged");
    h->answered = message.hasFlag("\\Answered");
    h->size = std::max<qint64>(message.size, 0);
    for (const imap::BodyPart& part : message.parts()) {
        if (part.isAttachment()) {
            h->hasAttachments = true;
            break;
        }
    }
    if (const imap::Section* fields = headerFields(message); fields && !fields->data.isNull()) {
        const ListHeaders list = parseListHeaders(fields->data);
        if (list.unsubscribe) {
            h->unsubscribe = unsubscribeTarget(*list.unsubscribe);
        }
        const QByteArray precedence = list.precedence.value_or(QByteArray()).toLower();
        h->isList = list.unsubscribe || list.listId || precedence.contains("bulk") ||
                    precedence.contains("list");
    }
    return h;
}

}  // namespace session

std::optional<_TextPart> ImapSession::_findTextPart(const FetchResponse& message) {
    // The table is in depth-first order, a part before its children.
    const auto parts = message.parts();
    std::optional<_TextPart> html;
    for (size_t i = 0; i < parts.size(); ++i) {
        const imap::BodyPart& p = parts[i];
        if (p.multipart || p.type.isNull() || p.isAttachment()) {
            continue;
        }
        const bool plain = p.isType("TEXT", "PLAIN");
        if (!plain && !(p.isType("TEXT", "HTML") && !html)) {
            continue;
        }
        _TextPart t;
        const QByteArray section = message.sectionNumber(int(i));
        if (!section.isEmpty()) {
            t.part = QString::fromLatin1(section);
        }
        if (!p.encoding.isEmpty()) {
            t.encoding = QString::fromLatin1(p.encoding);
        }
        if (const imap::Bytes charset = message.param(p, "charset"); !charset.isEmpty()) {
            t.charset = QString::fromLatin1(charset);
        }
        t.isHtml = !plain;
        if (plain) {
            return t;
        }
        html = t;
    }
    return html;
}

QString ImapSession::_decodePartial(QByteArrayView bytes, const std::optional<_TextPart>& part) {
    const QString encoding = part ? part->encoding.toLower() : u"8bit"_s;
    const QByteArray charset = part ? part->charset.toLatin1() : "utf-8"_ba;
    if (encoding == u"base64"_s) {
        QByteArray clean;
        clean.reserve(bytes.size());
        for (char c : bytes) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '/' || c == '=') {
                clean += c;
            }
        }
        clean.truncate(clean.size() - clean.size() % 4);
        const auto decoded =
            QByteArray::fromBase64Encoding(clean, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            return QString::fromUtf8(bytes);
        }
        return safeCharset(*decoded, charset);
    }
    if (encoding == u"quoted-printable"_s) {
        QByteArrayView text(bytes);
        if (text.endsWith('=')) {
            text.chop(1);
        } else if (text.size() >= 2 && text[text.size() - 2] == '=' && isHexDigit(text.back())) {
            text.chop(2);
        }
        const QByteArray decoded = quotedPrintableDecode(text);
        if (mime::isUtf8Charset(charset)) {
            return QString::fromUtf8(decoded);
        }
        if (std::optional<QString> converted = mime::convertCharset(decoded, charset)) {
            return *converted;
        }
        // Unlike safeCharset(): the bytes as they came, not the decoded ones.
        return QString::fromUtf8(bytes);
    }
    return safeCharset(bytes, charset);
}

namespace {

// One synchronisation pass over a selected folder: what it found and what it still has
// to do with the new headers.
struct Pass {
    SyncResult result;
    TextParts textParts;
    bool complete = true;
};

// The first fill: the newest `limit` messages by sequence number.
QCoro::Task<> firstFill(StatePtr s, Connection& c, QString path, CachePtr cache, qint64 exists,
                        int limit, Pass& pass) {
    const qint64 first = exists - limit + 1;
    const qint64 from = std::max<qint64>(first, 1);
    if (from > exists) {
        co_return;
    }
    Fetched fill =
        co_await fetchHeaders(s, c, Command("FETCH").range(from, exists).raw(session::kHeaderItems),
                              path, &pass.textParts);
    pass.complete = fill.complete;
    pass.result.added = std::move(fill.headers);
    cache->items = pass.result.added;
    // Messages refused at the bottom of the range are older ones still to be paged in.
    cache->olderExhausted = first <= 1 && fill.complete;
}

// How the messages of the cached range are brought in step.
enum class Resync {
    full,       // the flags of every cached message
    qresync,    // what the QRESYNC select reported: changed flags and vanished UIDs
    condstore,  // the flags changed since the cache's mod-sequence, and the range's UIDs
};

// The UIDs a UID range holds on the server.
QCoro::Task<QSet<qint64>> uidsIn(Connection& client, qint64 fromUid, qint64 toUid) {
    const imap::CommandResult found =
        co_await client.execute(Command("UID SEARCH").raw("UID").range(fromUid, toUid));
    const QList<qint64> uids = session::searchNumbers(found);
    co_return QSet<qint64>(uids.cbegin(), uids.cend());
}

// How many messages a UID range holds on the server, when it can count them (ESEARCH,
// RFC 4731); none otherwise.
QCoro::Task<std::optional<qint64>> countIn(Connection& client, qint64 fromUid, qint64 toUid) {
    if (!client.hasCapability("ESEARCH")) {
        co_return std::nullopt;
    }
    const imap::CommandResult found = co_await client.execute(
        Command("UID SEARCH").raw("RETURN (COUNT) UID").range(fromUid, toUid));
    for (const imap::Response& r : found.untagged) {
        const auto* other = std::get_if<imap::OtherResponse>(&r);
        if (!other || other->name != "ESEARCH") {
            continue;
        }
        // "(TAG "A5") UID COUNT 12"
        const QList<QByteArray> words = other->text.simplified().split(' ');
        for (qsizetype i = 0; i + 1 < words.size(); ++i) {
            if (words[i].compare("COUNT", Qt::CaseInsensitive) == 0) {
                bool ok = false;
                const qint64 n = words[i + 1].toLongLong(&ok);
                if (ok) {
                    co_return n;
                }
            }
        }
    }
    co_return std::nullopt;
}

// A folder the connection still has selected since a complete pass, with QRESYNC: the
// server tells the flags changed since `since` and the UIDs that left the cached range
// without a new SELECT (which costs the server a look at the whole folder). NOOP first
// takes what the server still holds back; the changes it reports land in `changes` like
// those of a QRESYNC select. Returns the mod-sequence the next pass may start from, or
// none when the server did not accept both commands or said something is wrong with the
// folder (then it is selected again).
QCoro::Task<std::optional<qint64>> changesOfSelected(Connection& c, qint64 since, qint64 minUid,
                                                     qint64 maxUid, RangeState& changes) {
    changes.kind = RangeState::Kind::changed;
    qint64 newest = since;
    std::optional<qint64> reported;
    bool doubtful = false;
    Connection::Handler take = [&](imap::Response& r) {
        if (changes.take(r)) {
            if (const auto* f = std::get_if<FetchResponse>(&r)) {
                newest = std::max(newest, f->modseq);
            }
            return true;
        }
        if (std::holds_alternative<FetchResponse>(r)) {
            return true;  // without a UID or flags: tells nothing here
        }
        const auto* st = std::get_if<imap::StatusResponse>(&r);
        if (!st || st->tagged()) {
            return false;
        }
        // A folder deleted (and perhaps made anew) under the connection shows as a NO or
        // BYE, or as a new UIDVALIDITY: only a new SELECT tells what it holds now.
        if (st->status != imap::Status::ok || st->code == "UIDVALIDITY") {
            doubtful = true;
        }
        // A server that holds back expunges below the mod-sequences it shows says so
        // with a lower HIGHESTMODSEQ: the next pass must start there.
        if (st->code == "HIGHESTMODSEQ") {
            bool ok = false;
            const qint64 n = st->codeData.trimmed().toLongLong(&ok);
            if (ok) {
                reported = std::min(reported.value_or(n), n);
            }
        }
        return true;
    };
    Command changed("UID FETCH");
    changed.range(minUid, maxUid)
        .raw("(UID FLAGS)")
        .raw(QByteArray("(CHANGEDSINCE " + QByteArray::number(since) + " VANISHED)"));
    QList<Command> commands;
    commands.append(Command("NOOP"));
    commands.append(std::move(changed));
    const QList<imap::StatusResponse> answers = co_await c.pipeline(std::move(commands), take);
    const bool refused = std::any_of(answers.cbegin(), answers.cend(),
                                     [](const auto& a) { return a.status != imap::Status::ok; });
    if (refused || doubtful) {
        co_return std::nullopt;
    }
    co_return std::max(since, reported ? std::min(newest, *reported) : newest);
}

// An update of a filled cache: new messages above the cached ones, then the state of
// the cached range (see Resync). The answers also show the range's messages the cache
// lacks (skipped by an earlier answer or refused by the server then): they are fetched
// now, so a gap never stays. Cached messages the answers tell gone leave the cache,
// unless the server refused part of an answer.
QCoro::Task<> update(StatePtr s, Connection& c, QString path, CachePtr cache,
                     std::optional<qint64> uidNext, Resync how, RangeState changes, Pass& pass) {
    const qint64 maxUid = cache->maxUid();
    const qint64 minUid = cache->minUid();
    if (!uidNext || *uidNext > maxUid + 1) {
        Fetched fresh = co_await fetchHeaders(
            s, c, Command("UID FETCH").range(maxUid + 1, -1).raw(session::kHeaderItems), path,
            &pass.textParts, maxUid);
        pass.complete = pass.complete && fresh.complete;
        pass.result.added = std::move(fresh.headers);
    }
    RangeState range;
    if (how == Resync::qresync) {
        range = std::move(changes);
        // A message the cache lacks that did not change since is in no answer: the
        // range's count shows such a gap, and then the range's UIDs are asked for.
        qsizetype known = 0;
        for (const HeaderPtr& h : std::as_const(cache->items)) {
            known += range.hasVanished(h->uid) ? 0 : 1;
        }
        QSet<qint64> cached;
        cached.reserve(cache->items.size());
        for (const HeaderPtr& h : std::as_const(cache->items)) {
            cached.insert(h->uid);
        }
        for (auto it = range.flags.cbegin(); it != range.flags.cend(); ++it) {
            known += it.key() >= minUid && it.key() <= maxUid && !cached.contains(it.key()) ? 1 : 0;
        }
        const std::optional<qint64> count = co_await countIn(c, minUid, maxUid);
        if (!count || *count != known) {
            range.present = co_await uidsIn(c, minUid, maxUid);
        }
    } else if (how == Resync::condstore) {
        range.kind = RangeState::Kind::changed;
        range.complete = co_await fetchFlags(c, minUid, maxUid, cache->highestModSeq, range.flags);
        range.present = co_await uidsIn(c, minUid, maxUid);
    } else {
        range.flags.reserve(cache->items.size());
        range.complete = co_await fetchFlags(c, minUid, maxUid, std::nullopt, range.flags);
    }
    pass.complete = pass.complete && range.complete;

    QSet<qint64> held;
    held.reserve(cache->items.size() + pass.result.added.size());
    for (const HeaderPtr& h : std::as_const(cache->items)) {
        held.insert(h->uid);
    }
    for (const HeaderPtr& h : std::as_const(pass.result.added)) {
        held.insert(h->uid);
    }
    QList<qint64> gaps;
    const auto gap = [&](qint64 uid) {
        if (uid >= minUid && uid <= maxUid && !held.contains(uid)) {
            gaps.append(uid);
        }
    };
    if (range.present) {
        for (qint64 uid : std::as_const(*range.present)) {
            gap(uid);
        }
    } else {
        for (auto it = range.flags.cbegin(); it != range.flags.cend(); ++it) {
            gap(it.key());
        }
    }
    if (!gaps.isEmpty()) {
        Fetched filled = co_await fetchHeaders(
            s, c, Command("UID FETCH").set(gaps).raw(session::kHeaderItems), path, &pass.textParts);
        pass.complete = pass.complete && filled.complete;
        for (HeaderPtr& h : filled.headers) {
            if (!held.contains(h->uid)) {
                held.insert(h->uid);
                pass.result.added.append(std::move(h));
            }
        }
    }

    QList<HeaderPtr> kept;
    kept.reserve(cache->items.size() + pass.result.added.size());
    for (const HeaderPtr& h : std::as_const(cache->items)) {
        if (!range.holds(h->uid)) {
            ++pass.result.removed;
            pass.result.removedUids.append(h->uid);
            continue;
        }
        const auto it = range.flags.constFind(h->uid);
        if (it != range.flags.cend()) {
            const bool seen = *it & kSeen;
            const bool flagged = *it & kFlagged;
            const bool answered = *it & kAnswered;
            if (seen != h->seen || flagged != h->flagged || answered != h->answered) {
                h->seen = seen;
                h->flagged = flagged;
                h->answered = answered;
                ++pass.result.changed;
            }
        }
        kept.append(h);  // (a message the answers do not name either way is kept)
    }
    kept += pass.result.added;
    cache->items = std::move(kept);
}

// The end of a pass over a filled or filling cache: what the cache keeps of it, the
// order, and the snippets of the new headers.
QCoro::Task<SyncResult> finish(Connection& c, bool snippets, CachePtr cache,
                               std::optional<qint64> modseq, Pass pass) {
    cache->partial = !pass.complete;
    cache->highestModSeq = pass.complete ? modseq : std::nullopt;
    sortNewestFirst(cache->items);
    if (!pass.result.added.isEmpty() && snippets) {
        co_await fetchSnippets(c, pass.result.added, std::move(pass.textParts));
    }
    co_return pass.result;
}

}  // namespace

QCoro::Task<SyncResult> ImapSession::syncFolder(QString path, CachePtr cache, int limit) {
    StatePtr s = d_;
    session::ValueAction<SyncResult> action = [s, path, cache,
                                               limit](Connection& c) -> QCoro::Task<SyncResult> {
        // With mod-sequences the server tells what changed since the last pass; without
        // them (or without a complete last pass) every cached message is looked at.
        const bool tracking = s->changeTracking;
        const std::optional<qint64> since = cache->highestModSeq;
        if (tracking && since && !cache->items.isEmpty() && c.isEnabled("QRESYNC") &&
            s->selectedPath == path && cache->uidValidity &&
            s->selectedUidValidity == cache->uidValidity) {
            RangeState changes;
            const std::optional<qint64> next =
                co_await changesOfSelected(c, *since, cache->minUid(), cache->maxUid(), changes);
            if (next) {
                // No EXISTS since the last look for new messages: there are none.
                const qint64 looked = c.existsReports();
                std::optional<qint64> uidNext;
                if (s->existsMark == looked) {
                    uidNext = cache->maxUid() + 1;
                }
                Pass pass;
                co_await update(s, c, path, cache, uidNext, Resync::qresync, std::move(changes),
                                pass);
                SyncResult result = co_await finish(c, s->snippets, cache, next, std::move(pass));
                // Only a pass that filed what it found has looked: after one that failed
                // on the way, the next looks again.
                s->existsMark = looked;
                co_return result;
            }
        }
        imap::SelectOptions options;
        if (tracking && since && cache->uidValidity && !cache->items.isEmpty() &&
            c.isEnabled("QRESYNC")) {
            options.qresync = imap::SelectOptions::Known{*cache->uidValidity, *since,
                                                         cache->minUid(), cache->maxUid()};
        } else {
            options.condstore =
                tracking && (c.hasCapability("CONDSTORE") || c.isEnabled("QRESYNC"));
        }
        RangeState changes;
        changes.kind = RangeState::Kind::changed;
        Connection::Handler collect = [&changes](imap::Response& r) {
            return changes.take(r);
        };
        const qint64 existsBefore = c.existsReports();
        const imap::MailboxStatus status = co_await selectFresh(s, c, path, options, collect);
        const bool reset = cache->uidValidity && cache->uidValidity != status.uidValidity;
        if (reset) {
            cache->items.clear();
            cache->olderExhausted = false;
            cache->highestModSeq.reset();
        }
        cache->uidValidity = status.uidValidity;
        // The mod-sequence the next pass starts from: this one's, when it is complete.
        const std::optional<qint64> modseq =
            tracking && !status.noModSeq ? status.highestModSeq : std::nullopt;

        Pass pass;
        if (status.exists == 0) {
            pass.result.removed = int(cache->items.size());
            for (const HeaderPtr& h : std::as_const(cache->items)) {
                pass.result.removedUids.append(h->uid);
            }
            cache->items.clear();
            cache->olderExhausted = true;
            cache->partial = false;
            cache->highestModSeq = modseq;
            s->existsMark = existsBefore;
            co_return pass.result;
        }
        if (cache->items.isEmpty()) {
            co_await firstFill(s, c, path, cache, status.exists, limit, pass);
        } else {
            // A server whose mod-sequence went back (restored from a backup) is not
            // trusted to tell every change.
            const bool known = !reset && since && modseq && *modseq >= *since;
            const Resync how = !known              ? Resync::full
                               : options.qresync   ? Resync::qresync
                               : options.condstore ? Resync::condstore
                                                   : Resync::full;
            co_await update(s, c, path, cache, status.uidNext, how, std::move(changes), pass);
        }
        SyncResult result = co_await finish(c, s->snippets, cache, modseq, std::move(pass));
        // The select's own EXISTS counts as one after this look, so the next pass over the
        // still selected folder looks once more.
        s->existsMark = existsBefore;
        co_return result;
    };
    co_return co_await runValue<SyncResult>(s, std::move(action));
}

QCoro::Task<int> ImapSession::loadOlder(QString path, CachePtr cache) {
    if (cache->items.isEmpty()) {
        co_return 0;
    }
    StatePtr s = d_;
    session::ValueAction<int> action = [s, path, cache](Connection& c) -> QCoro::Task<int> {
        co_await ensureSelected(s, c, path);
        const qint64 minUid = cache->minUid();
        if (minUid <= 1) {
            cache->olderExhausted = true;
            co_return 0;
        }
        const imap::CommandResult found =
            co_await c.execute(Command("UID SEARCH").raw("UID").range(1, minUid - 1));
        QList<qint64> uids;
        for (qint64 uid : session::searchNumbers(found)) {
            if (uid < minUid) {
                uids.append(uid);
            }
        }
        if (uids.isEmpty()) {
            cache->olderExhausted = true;
            co_return 0;
        }
        std::sort(uids.begin(), uids.end());
        const QList<qint64> page = uids.mid(std::max<qsizetype>(uids.size() - kPageSize, 0));
        TextParts textParts;
        Fetched older = co_await fetchHeaders(
            s, c, Command("UID FETCH").set(page).raw(session::kHeaderItems), path, &textParts);
        const QList<HeaderPtr> added = std::move(older.headers);
        cache->items += added;
        sortNewestFirst(cache->items);
        // Refused messages in the middle of the page are gaps the next pass fills; one
        // refused at its bottom is still older than the cache.
        if (uids.size() <= kPageSize && older.complete) {
            cache->olderExhausted = true;
        }
        if (s->snippets) {
            co_await fetchSnippets(c, added, std::move(textParts));
        }
        co_return int(added.size());
    };
    co_return co_await runValue<int>(s, std::move(action));
}

QCoro::Task<QList<HeaderPtr>> ImapSession::search(QString path, QString query) {
    // A pasted line break would end the command: it searches as a space.
    query.replace(u'\r', u' ').replace(u'\n', u' ');
    const bool printable = std::all_of(query.begin(), query.end(), [](QChar ch) {
        return ch.unicode() >= 32 && ch.unicode() <= 126;
    });
    Command command("UID SEARCH");
    if (printable) {
        command.raw("TEXT").string(query);
    } else {
        query.remove(QChar(0));
        command.raw("CHARSET UTF-8 TEXT").literal(query.toUtf8());
    }
    StatePtr s = d_;
    session::ValueAction<QList<HeaderPtr>> action =
        [s, path, command](Connection& c) -> QCoro::Task<QList<HeaderPtr>> {
        co_await selectFresh(s, c, path);
        QList<qint64> uids = session::searchNumbers(co_await c.execute(command));
        if (uids.isEmpty()) {
            co_return QList<HeaderPtr>();
        }
        std::sort(uids.begin(), uids.end());
        uids = uids.mid(std::max<qsizetype>(uids.size() - kPageSize, 0));
        Fetched found = co_await fetchHeaders(
            s, c, Command("UID FETCH").set(uids).raw(session::kHeaderItems), path, nullptr);
        QList<HeaderPtr> headers = std::move(found.headers);
        sortNewestFirst(headers);
        co_return headers;
    };
    co_return co_await runValue<QList<HeaderPtr>>(s, std::move(action));
}

}  // namespace quorvel
