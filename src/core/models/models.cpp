/*
 * Turns mail headers, folder caches, outgoing mail, accounts and settings into compact JSON and
 * back, and holds the key, address and enum-name helpers these records lean on. Writing sends a
 * record's members through one JsonOut in a fixed order, with nested records writing themselves
 * into the same output; reading picks members by key from a parsed JsonValue. The two directions
 * must change together: they share key names, and a value left out on writing has to equal the
 * fallback used on reading. FormatError from the json helpers is not caught here, so one malformed
 * nested item stops the reading of the whole record. A folder cache can be written live or from a
 * FolderCacheCopy snapshot, and both take the same JSON form.
 */
#include "core/models/models.h"

#include <QRegularExpression>
#include <algorithm>
#include <array>

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

// ---- Enumerations ----

namespace {

// In these tables a name's position is the numeric value of its enumerator, because fromName casts
// the index to the enum and nameOf indexes by the enum's value. Reordering a table or its enum
// alone would change the meaning of names already stored; new entries must go into both at the
// same place.
constexpr std::array<const char*, 5> kBoxNames{"imbox", "feed", "paper", "screener", "blocked"};
constexpr std::array<const char*, 7> kRoleNames{"inbox", "sent",    "drafts", "trash",
                                                "junk",  "archive", "other"};
constexpr std::array<const char*, 11> kViewNames{"imbox",      "screener", "feed",    "paper",
                                                 "replyLater", "setAside", "snoozed", "flagged",
                                                 "allInbox",   "folder",   "search"};
constexpr std::array<const char*, 3> kSecurityNames{"ssl", "starttls", "none"};
constexpr std::array<const char*, 2> kProviderNames{"anthropic", "openaiCompatible"};

// Linear search with an exact, case-sensitive comparison: "feed" in kBoxNames is found at index 1
// and gives E(1), while "Feed" matches nothing and gives none. Choosing a fallback is left to the
// caller.
template <class E, size_t N>
std::optional<E> fromName(const std::array<const char*, N>& names, QStringView text) {
    for (size_t i = 0; i < N; ++i) {
        if (text == QLatin1String(names[i])) {
            return E(i);
        }
    }
    return std::nullopt;
}

// The index must be a position inside the table, which holds as long as every enumerator has its
// entry there.
template <size_t N>
QString nameOf(const std::array<const char*, N>& names, int index) {
    return QLatin1String(names[size_t(index)]);
}

}  // namespace

QString valueName(Box v) {
    return nameOf(kBoxNames, int(v));
}
QString valueName(FolderRole v) {
    return nameOf(kRoleNames, int(v));
}
QString valueName(ViewKind v) {
    return nameOf(kViewNames, int(v));
}
QString valueName(Security v) {
    return nameOf(kSecurityNames, int(v));
}
QString valueName(AiProvider v) {
    return nameOf(kProviderNames, int(v));
}

// Gives the value name behind its type, such as "Box.feed". The fromName readers do not accept
// this form, so it must not be stored where valueName's text is expected.
QString debugName(Box v) {
    return u"Box."_s + valueName(v);
}
QString debugName(FolderRole v) {
    return u"FolderRole."_s + valueName(v);
}
QString debugName(ViewKind v) {
    return u"ViewKind."_s + valueName(v);
}
QString debugName(Security v) {
    return u"Security."_s + valueName(v);
}
QString debugName(AiProvider v) {
    return u"AiProvider."_s + valueName(v);
}

std::optional<Box> boxFromName(QStringView t) {
    return fromName<Box>(kBoxNames, t);
}
std::optional<FolderRole> folderRoleFromName(QStringView t) {
    return fromName<FolderRole>(kRoleNames, t);
}
std::optional<ViewKind> viewKindFromName(QStringView t) {
    return fromName<ViewKind>(kViewNames, t);
}
std::optional<Security> securityFromName(QStringView t) {
    return fromName<Security>(kSecurityNames, t);
}
std::optional<AiProvider> aiProviderFromName(QStringView t) {
    return fromName<AiProvider>(kProviderNames, t);
}

// Text that is absent and text that names no known mode both end at ssl, so neither case can turn
// into an unencrypted connection setting. Only the exact word "none" selects Security::none.
Security parseSecurity(const std::optional<QString>& text) {
    return text ? securityFromName(*text).value_or(Security::ssl) : Security::ssl;
}

// An absent or unknown name lands in the screener box.
Box BoxName::parse(const std::optional<QString>& text) {
    return text ? boxFromName(*text).value_or(Box::screener) : Box::screener;
}

namespace {

// Enumeration members are read by name; a name that matches nothing takes the fallback,
// but a value that is not text at all is a format error like any other wrong type.
template <class E>
E enumMember(const JsonValue& obj, const char* key, std::optional<E> (*parse)(QStringView),
             E fallback) {
    // An unknown name passes through two steps: "role": "spam" is valid text, folderRoleFromName
    // finds no match for it, and value_or then supplies FolderRole::other.
    std::optional<QString> text = json::optionalText(obj, key);
    return text ? parse(*text).value_or(fallback) : fallback;
}

void writeAddrList(JsonOut& out, const QList<Addr>& list) {
    // An empty list is still written, as [], so the key the caller has just emitted gets its
    // value.
    out.startArray();
    for (const Addr& a : list) {
        a.writeJson(out);
    }
    out.endArray();
}

QList<Addr> readAddrList(const JsonValue& obj, const char* key) {
    QList<Addr> out;
    // A missing or null member leaves the list empty. Each entry present must itself be an object,
    // or Addr::fromJson raises FormatError and the list is lost with it.
    if (const JsonValue* arr = json::optionalArray(obj, key)) {
        out.reserve(qsizetype(arr->Size()));
        for (const JsonValue& item : arr->GetArray()) {
            out.append(Addr::fromJson(item));
        }
    }
    return out;
}

// std::optional<QString> or OptionalText: written only when set.
template <class OptionalString>
void writeOptional(JsonOut& out, const char* key, const OptionalString& value) {
    // The test is whether a value is set, not whether it has characters: a std::optional holding
    // an empty text is still written as "".
    if (value) {
        out.key(key);
        out.string(*value);
    }
}

// The cache's form: "uv", "old", "modseq" when known, then the items, each written by
// `writeItem`.
template <class Items, class WriteItem>
void writeCache(JsonOut& out, const std::optional<qint64>& uidValidity, bool olderExhausted,
                const std::optional<qint64>& highestModSeq, const Items& items,
                WriteItem writeItem) {
    out.startObject();
    // An unknown "uv" is written as null while an unknown "modseq" is left out altogether.
    // json::find treats null and missing alike, so the reader needs no separate case for either.
    out.key("uv");
    if (uidValidity) {
        out.integer(*uidValidity);
    } else {
        out.null();
    }
    out.key("old");
    out.boolean(olderExhausted);
    if (highestModSeq) {
        out.key("modseq");
        out.integer(*highestModSeq);
    }
    out.key("items");
    // A header takes a few hundred bytes; untouched room costs nothing.
    out.reserve(qsizetype(items.size()) * 1024);
    out.startArray();
    for (const auto& item : items) {
        // The callback must write exactly one JSON value for its item; JsonOut places the commas
        // between them. FolderCacheCopy also relies on one call per item, in list order.
        writeItem(item);
    }
    out.endArray();
    out.endObject();
}

}  // namespace

// ---- Addr ----

QString Addr::full() const {
    return name.isEmpty() ? email : name + u" <"_s + email + u'>';
}

bool Addr::operator==(const Addr& other) const {
    return email.toLower() == other.email.toLower();
}

// Has to hash the same lower-cased email that operator== compares. Hashing the name or the raw
// spelling would give equal addresses different hashes and break lookups.
size_t qHash(const Addr& a, size_t seed) {
    return qHash(a.email.toLower(), seed);
}

void Addr::writeJson(JsonOut& out) const {
    out.startObject();
    out.key("n");
    out.string(name);
    out.key("e");
    out.string(email);
    out.endObject();
}

// Both members may be missing and then read as empty text, but the value itself must be an object.
Addr Addr::fromJson(const JsonValue& v) {
    json::requireObject(v, "адрес");
    return Addr(json::optionalString(v, "n"), json::optionalString(v, "e"));
}

// ---- MailHeader ----

QString messageKey(const QString& accountId, const QString& folderPath, qint64 uid) {
    // Extends cacheKey's form by the uid: account "a1", folder "INBOX" and uid 42 give
    // "a1|INBOX|42", and cacheKey gives "a1|INBOX" for the folder.
    return accountId + u'|' + folderPath + u'|' + QString::number(uid);
}

QString cacheKey(const QString& accountId, const QString& folderPath) {
    return accountId + u'|' + folderPath;
}

QString metaKey(const MailHeader& header) {
    // A key built from the Message-ID contains neither folder nor uid, so it stays the same when
    // the message turns up in another folder of the account. A missing or empty Message-ID falls
    // back to key(), which does depend on both; without the empty check all such messages of an
    // account would share one key.
    if (header.messageId && !header.messageId->isEmpty()) {
        return header.accountId + u'|' + *header.messageId;
    }
    return header.key();
}

QString MailHeader::key() const {
    return messageKey(accountId, folderPath, uid);
}

// The account and folder are not written, since they are the same for a whole folder cache;
// whoever reads the header back has to supply them to fromJson.
void MailHeader::writeJson(JsonOut& out) const {
    out.startObject();
    out.key("uid");
    out.integer(uid);
    out.key("f");
    from.writeJson(out);
    out.key("to");
    writeAddrList(out, to);
    out.key("cc");
    writeAddrList(out, cc);
    out.key("s");
    out.string(subject);
    out.key("d");
    out.integer(date);
    out.key("seen");
    out.boolean(seen);
    out.key("fl");
    out.boolean(flagged);
    out.key("an");
    out.boolean(answered);
    out.key("sz");
    out.integer(size);
    out.key("att");
    out.boolean(hasAttachments);
    out.key("list");
    out.boolean(isList);
    // From here on members are written only when they carry something, which keeps the record
    // small when there are thousands of headers. fromJson reads their absence as unset, or as
    // empty text for the snippet.
    writeOptional(out, "unsub", unsubscribe);
    writeOptional(out, "mid", messageId);
    writeOptional(out, "irt", inReplyTo);
    if (replyTo) {
        out.key("rt");
        replyTo->writeJson(out);
    }
    if (!snippet.isEmpty()) {
        out.key("sn");
        out.string(snippet);
    }
    out.endObject();
}

// Only "uid", "f" and "d" are required; without one of them FormatError is raised. The other
// members fall back to false, zero, empty or unset, so a record that lacks them still loads.
std::shared_ptr<MailHeader> MailHeader::fromJson(const QString& accountId,
                                                 const QString& folderPath, const JsonValue& v) {
    json::requireObject(v, "письмо");
    auto h = std::make_shared<MailHeader>();
    h->accountId = accountId;
    h->folderPath = folderPath;
    h->uid = json::requiredInt(v, "uid");
    h->from = Addr::fromJson(json::requiredObject(v, "f"));
    h->to = readAddrList(v, "to");
    h->cc = readAddrList(v, "cc");
    h->subject = json::optionalString(v, "s");
    h->date = json::requiredInt(v, "d");
    h->seen = json::optionalBool(v, "seen", false);
    h->flagged = json::optionalBool(v, "fl", false);
    h->answered = json::optionalBool(v, "an", false);
    h->size = json::optionalInt(v, "sz", 0);
    h->hasAttachments = json::optionalBool(v, "att", false);
    h->isList = json::optionalBool(v, "list", false);
    h->unsubscribe = json::optionalText(v, "unsub");
    h->messageId = json::optionalText(v, "mid");
    h->inReplyTo = json::optionalText(v, "irt");
    // A null "rt" counts as missing and leaves replyTo unset; any other value has to be an address
    // object.
    if (const JsonValue* rt = json::find(v, "rt")) {
        h->replyTo = Addr::fromJson(*rt);
    }
    h->snippet = json::optionalString(v, "sn");
    return h;
}

// ---- FolderInfo ----

void FolderInfo::writeJson(JsonOut& out) const {
    out.startObject();
    out.key("path");
    out.string(path);
    out.key("name");
    out.string(name);
    out.key("role");
    out.string(valueName(role));
    out.key("unseen");
    out.integer(unseen);
    out.key("total");
    out.integer(total);
    out.key("selectable");
    out.boolean(selectable);
    out.endObject();
}

// Path and name are required. A folder without "selectable" counts as selectable, and an unknown
// role becomes FolderRole::other instead of failing the read.
FolderInfo FolderInfo::fromJson(const JsonValue& v) {
    json::requireObject(v, "папка");
    FolderInfo f;
    f.path = json::requiredString(v, "path");
    f.name = json::requiredString(v, "name");
    f.role = enumMember<FolderRole>(v, "role", &folderRoleFromName, FolderRole::other);
    f.unseen = int(json::optionalInt(v, "unseen", 0));
    f.total = int(json::optionalInt(v, "total", 0));
    f.selectable = json::optionalBool(v, "selectable", true);
    return f;
}

// ---- FolderCache ----

qint64 FolderCache::minUid() const {
    if (items.isEmpty()) {
        // Zero stands for an empty cache. It cannot serve as the starting value for the search
        // below, since it would be smaller than any real uid; the first item's uid is used
        // instead.
        return 0;
    }
    qint64 m = items.first()->uid;
    // Looks at all items, so the result does not depend on how the list is sorted: uids 7, 3 and 9
    // give 3.
    for (const HeaderPtr& h : items) {
        m = std::min(m, h->uid);
    }
    return m;
}

qint64 FolderCache::maxUid() const {
    // Starting from zero works for a maximum because IMAP uids are positive, and it gives the same
    // answer for an empty cache as minUid.
    qint64 m = 0;
    for (const HeaderPtr& h : items) {
        m = std::max(m, h->uid);
    }
    return m;
}

void FolderCache::writeJson(JsonOut& out) const {
    writeCache(out, uidValidity, olderExhausted, highestModSeq, items,
               [&out](const HeaderPtr& h) { h->writeJson(out); });
}

// Takes a snapshot for writing later. The headers themselves stay shared with the cache through
// their pointers; only the snippet and the three flags are copied by value, one entry per header,
// so changing[i] belongs to items[i]. A header field outside these four is read at writing time
// and would show any later change, so a newly mutable field needs a place in Changing too.
FolderCacheCopy::FolderCacheCopy(const FolderCache& cache)
    : uidValidity(cache.uidValidity),
      olderExhausted(cache.olderExhausted),
      highestModSeq(cache.highestModSeq),
      items(cache.items) {
    changing.reserve(size_t(items.size()));
    // as_const makes the loop use const iterators; iterating over a shared Qt list through
    // non-const ones would detach it and copy all its pointers.
    for (const HeaderPtr& h : std::as_const(items)) {
        changing.push_back(Changing{h->snippet, h->seen, h->flagged, h->answered});
    }
}

void FolderCacheCopy::writeJson(JsonOut& out) const {
    // Walks in step with writeCache's loop: the lambda holds it by reference and moves it on by
    // one for each item, which pairs the item with its saved entry.
    qsizetype i = 0;
    writeCache(out, uidValidity, olderExhausted, highestModSeq, items,
               [this, &out, &i](const HeaderPtr& item) {
                   // Works on a copy of the header, so putting the saved values back does not
                   // touch the header that the live cache still shares. The output then shows the
                   // snippet and flags as they were when the snapshot was made.
                   MailHeader h = *item;
                   const Changing& c = changing[size_t(i++)];
                   h.snippet = c.snippet;
                   h.seen = c.seen;
                   h.flagged = c.flagged;
                   h.answered = c.answered;
                   h.writeJson(out);
               });
}

std::shared_ptr<FolderCache> FolderCache::fromJson(const QString& accountId,
                                                   const QString& folderPath, const JsonValue& v) {
    json::requireObject(v, "кэш папки");
    auto c = std::make_shared<FolderCache>();
    // Absent and null both leave this unset, matching the null that writeCache puts there for an
    // unknown value.
    c->uidValidity = json::optionalIntOrNone(v, "uv");
    c->olderExhausted = json::optionalBool(v, "old", false);
    c->highestModSeq = json::optionalIntOrNone(v, "modseq");
    if (const JsonValue* arr = json::optionalArray(v, "items")) {
        c->items.reserve(qsizetype(arr->Size()));
        for (const JsonValue& item : arr->GetArray()) {
            // Account and folder are handed to every header here because the items do not contain
            // them. A single item that fails to read makes the whole cache fail; no partial list
            // is returned.
            c->items.append(MailHeader::fromJson(accountId, folderPath, item));
        }
    }
    return c;
}

// ---- LocalMeta ----

void LocalMeta::writeJson(JsonOut& out) const {
    // Members still at their default are skipped, so a record with nothing set becomes {} and
    // fromJson turns {} back into the same defaults.
    out.startObject();
    if (replyLater) {
        out.key("rl");
        out.boolean(true);
    }
    if (setAside) {
        out.key("sa");
        out.boolean(true);
    }
    // Tests for presence, not for a nonzero value: a snooze time of 0 is still written and stays
    // distinct from no snooze.
    if (snoozeUntil) {
        out.key("sz");
        out.integer(*snoozeUntil);
    }
    if (!note.isEmpty()) {
        out.key("n");
        out.string(note);
    }
    out.endObject();
}

LocalMeta LocalMeta::fromJson(const JsonValue& v) {
    json::requireObject(v, "заметки письма");
    LocalMeta m;
    m.replyLater = json::optionalBool(v, "rl", false);
    m.setAside = json::optionalBool(v, "sa", false);
    m.snoozeUntil = json::optionalIntOrNone(v, "sz");
    m.note = json::optionalString(v, "n");
    return m;
}

// ---- OutgoingMail ----

void OutgoingMail::writeJson(JsonOut& out) const {
    out.startObject();
    out.key("id");
    out.string(id);
    out.key("accountId");
    out.string(accountId);
    out.key("to");
    writeAddrList(out, to);
    out.key("cc");
    writeAddrList(out, cc);
    out.key("bcc");
    writeAddrList(out, bcc);
    out.key("subject");
    out.string(subject);
    out.key("text");
    out.string(text);
    out.key("attachments");
    out.stringList(attachments);
    out.key("sendAt");
    out.integer(sendAt);
    writeOptional(out, "inReplyTo", inReplyTo);
    writeOptional(out, "references", references);
    writeOptional(out, "replyKey", replyKey);
    writeOptional(out, "error", error);
    writeOptional(out, "messageId", messageId);
    if (retryAt) {
        out.key("retryAt");
        out.integer(*retryAt);
    }
    // Zero is left out because fromJson takes 0 for a missing count.
    if (failures > 0) {
        out.key("failures");
        out.integer(failures);
    }
    out.endObject();
}

// "id", "accountId" and "sendAt" are required. Missing recipient or attachment lists read as
// empty, so a mail without recipients can come out of here.
OutgoingMail OutgoingMail::fromJson(const JsonValue& v) {
    json::requireObject(v, "исходящее письмо");
    OutgoingMail m;
    m.id = json::requiredString(v, "id");
    m.accountId = json::requiredString(v, "accountId");
    m.to = readAddrList(v, "to");
    m.cc = readAddrList(v, "cc");
    m.bcc = readAddrList(v, "bcc");
    m.subject = json::optionalString(v, "subject");
    m.text = json::optionalString(v, "text");
    m.attachments = json::optionalStringList(v, "attachments");
    m.sendAt = json::requiredInt(v, "sendAt");
    m.inReplyTo = json::optionalText(v, "inReplyTo");
    m.references = json::optionalText(v, "references");
    m.replyKey = json::optionalText(v, "replyKey");
    m.error = json::optionalText(v, "error");
    m.messageId = json::optionalText(v, "messageId");
    m.retryAt = json::optionalIntOrNone(v, "retryAt");
    // The stored count is forced into 0 to 64 before it is narrowed to int: -3 becomes 0 and 500
    // becomes 64, so code that uses the count can rely on that range after loading.
    m.failures = int(std::clamp<qint64>(json::optionalInt(v, "failures", 0), 0, 64));
    return m;
}

// ---- AccountConfig ----

void AccountConfig::writeJson(JsonOut& out) const {
    out.startObject();
    out.key("id");
    out.string(id);
    out.key("email");
    out.string(email);
    out.key("displayName");
    out.string(displayName);
    out.key("login");
    out.string(login);
    out.key("imapHost");
    out.string(imapHost);
    out.key("imapPort");
    out.integer(imapPort);
    out.key("imapSecurity");
    out.string(valueName(imapSecurity));
    out.key("smtpHost");
    out.string(smtpHost);
    out.key("smtpPort");
    out.integer(smtpPort);
    out.key("smtpSecurity");
    out.string(valueName(smtpSecurity));
    out.key("provider");
    out.string(provider);
    out.key("saveSent");
    out.boolean(saveSent);
    out.key("signature");
    out.string(signature);
    out.key("colorIndex");
    out.integer(colorIndex);
    out.key("allowBadCertificate");
    out.boolean(allowBadCertificate);
    // The two keys belong together: fromJson looks at "oauthProvider" only if "auth" is exactly
    // "oauth2". An account that does not use OAuth gets neither key.
    if (usesOAuth()) {
        out.key("auth");
        out.string(u"oauth2"_s);
        out.key("oauthProvider");
        out.string(oauthProvider);
    }
    out.endObject();
}

AccountConfig AccountConfig::fromJson(const JsonValue& v) {
    json::requireObject(v, "ящик");
    AccountConfig a;
    a.id = json::requiredString(v, "id");
    a.email = json::requiredString(v, "email");
    a.displayName = json::optionalString(v, "displayName");
    a.login = json::optionalString(v, "login");
    // Covers an empty login as well as a missing one, which a plain fallback for the missing key
    // would not. The address is then stored as the login the next time the account is written.
    if (a.login.isEmpty()) {
        a.login = a.email;
    }
    a.imapHost = json::requiredString(v, "imapHost");
    a.imapPort = int(json::requiredInt(v, "imapPort"));
    // A missing or misspelt mode reads as ssl, the same choice parseSecurity makes. Hosts and
    // ports have no such fallback and must be present.
    a.imapSecurity = enumMember<Security>(v, "imapSecurity", &securityFromName, Security::ssl);
    a.smtpHost = json::requiredString(v, "smtpHost");
    a.smtpPort = int(json::requiredInt(v, "smtpPort"));
    a.smtpSecurity = enumMember<Security>(v, "smtpSecurity", &securityFromName, Security::ssl);
    a.provider = json::optionalString(v, "provider", u"custom"_s);
    a.saveSent = json::optionalBool(v, "saveSent", true);
    a.signature = json::optionalString(v, "signature");
    a.colorIndex = int(json::optionalInt(v, "colorIndex", 0));
    a.allowBadCertificate = json::optionalBool(v, "allowBadCertificate", false);
    // Without "auth" the text is empty and the comparison fails, so oauthProvider keeps its
    // initial value even if the key is there.
    if (json::optionalString(v, "auth") == u"oauth2"_s) {
        a.oauthProvider = json::optionalString(v, "oauthProvider");
    }
    return a;
}

// ---- AiSettings / AppSettings ----

void AiSettings::writeJson(JsonOut& out) const {
    out.startObject();
    out.key("provider");
    out.string(valueName(provider));
    out.key("model");
    out.string(model);
    out.key("baseUrl");
    out.string(baseUrl);
    out.endObject();
}

AiSettings AiSettings::fromJson(const JsonValue* v) {
    AiSettings s;
    // A null pointer is a valid argument meaning that nothing was stored; AppSettings::load passes
    // on the result of json::find, which is null for a missing or null "ai".
    if (!v) {
        return s;
    }
    json::requireObject(*v, "ai");
    s.provider = enumMember<AiProvider>(*v, "provider", &aiProviderFromName, AiProvider::anthropic);
    s.model = json::optionalString(*v, "model", QString::fromUtf16(kDefaultAiModel));
    s.baseUrl = json::optionalString(*v, "baseUrl");
    return s;
}

void AppSettings::load(const JsonValue* map) {
    // With no stored map the current settings stay as they are, unlike an empty map, which resets
    // them to the defaults below.
    if (!map) {
        return;
    }
    json::requireObject(*map, "настройки");
    // Everything is read into a separate object and moved into place in the last step. If a member
    // has the wrong type, the exception leaves before that and the current settings remain whole.
    // Keys missing from the map take the defaults, not the values now in use.
    AppSettings next;
    next.screenerOn = json::optionalBool(*map, "screenerOn", true);
    next.blockImages = json::optionalBool(*map, "blockImages", true);
    next.markSeenOnOpen = json::optionalBool(*map, "markSeenOnOpen", true);
    // Clamping comes before the cast because a plain cast to int would wrap: 4294967299 would turn
    // into 3, whereas here it becomes 2147483647.
    next.syncMinutes =
        int(std::clamp<qint64>(json::optionalInt(*map, "syncMinutes", 3),
                               std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    next.undoSeconds =
        int(std::clamp<qint64>(json::optionalInt(*map, "undoSeconds", 5),
                               std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    next.theme = json::optionalString(*map, "theme", u"system"_s);
    next.notifyNew = json::optionalBool(*map, "notifyNew", true);
    // The lower limit is -1, so -1 itself survives loading and anything below it, such as -5, is
    // raised to it.
    next.offlineDays = int(std::clamp<qint64>(json::optionalInt(*map, "offlineDays", 30), -1,
                                              std::numeric_limits<int>::max()));
    // Going through addImagesFrom drops repeated addresses from the stored list and keeps the
    // first of each in its order.
    for (const QString& a : json::optionalStringList(*map, "imagesFrom")) {
        next.addImagesFrom(a);
    }
    next.ai = AiSettings::fromJson(json::find(*map, "ai"));
    *this = std::move(next);
}

void AppSettings::writeJson(JsonOut& out) const {
    out.startObject();
    out.key("screenerOn");
    out.boolean(screenerOn);
    out.key("blockImages");
    out.boolean(blockImages);
    out.key("markSeenOnOpen");
    out.boolean(markSeenOnOpen);
    out.key("syncMinutes");
    out.integer(syncMinutes);
    out.key("undoSeconds");
    out.integer(undoSeconds);
    out.key("theme");
    out.string(theme);
    out.key("notifyNew");
    out.boolean(notifyNew);
    // The 30 here must equal the fallback in load. If only one of them changed, a value left out
    // on writing would come back as a different number.
    if (offlineDays != 30) {
        out.key("offlineDays");
        out.integer(offlineDays);
    }
    out.key("imagesFrom");
    out.stringList(imagesFrom);
    out.key("ai");
    ai.writeJson(out);
    out.endObject();
}

// Returns true only if the list changed, so a caller can tell whether there is anything new to
// save. The comparison is exact: addresses differing in case count as two entries.
bool AppSettings::addImagesFrom(const QString& address) {
    if (imagesFrom.contains(address)) {
        return false;
    }
    imagesFrom.append(address);
    return true;
}

// ---- ViewSpec ----

size_t qHash(const ViewSpec& v, size_t seed) {
    // An unset field is hashed as empty text, and the has_value flags below tell the two apart.
    // Without them a view with no folder and one with an empty folder path would collide.
    auto opt = [](const std::optional<QString>& s) {
        return s ? *s : QString();
    };
    return qHashMulti(seed, int(v.kind), opt(v.accountId), opt(v.folderPath), opt(v.query),
                      v.accountId.has_value(), v.folderPath.has_value(), v.query.has_value());
}

// ---- Helpers ----

QList<Addr> parseAddressList(const QString& text) {
    // The first group is greedy, so the address is taken from the last bracket pair, which must
    // end the piece and hold at least one character. Being static, the pattern is compiled once.
    static const QRegularExpression namedRe(u"^(.*)<([^>]+)>\\s*$"_s);
    QStringList pieces;
    QString current;
    bool inQuotes = false;
    bool inBrackets = false;
    for (QChar c : text) {
        if (c == u'"') {
            inQuotes = !inQuotes;
        } else if (c == u'<') {
            inBrackets = true;
        } else if (c == u'>') {
            inBrackets = false;
        }
        if ((c == u',' || c == u';') && !inQuotes && !inBrackets) {
            pieces.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    // The last address has no separator after it and would be lost without this. For empty input
    // it adds one empty piece, which the loop below skips, as it does those left by doubled or
    // trailing separators.
    pieces.append(current);

    QList<Addr> out;
    for (const QString& raw : pieces) {
        const QString piece = raw.trimmed();
        if (piece.isEmpty()) {
            continue;
        }
        QRegularExpressionMatch m = namedRe.match(piece);
        if (m.hasMatch()) {
            QString name = m.captured(1).trimmed();
            // The length test matters for a name that is a single quote mark, which both starts
            // and ends with a quote; it is left alone, while "Doe, Ann" in quotes loses the outer
            // pair.
            if (name.size() >= 2 && name.startsWith(u'"') && name.endsWith(u'"')) {
                name = name.mid(1, name.size() - 2);
            }
            out.append(Addr(name, m.captured(2).trimmed()));
        } else {
            // A piece without a bracketed address is taken whole as the email with an empty name.
            // Whether it looks like an address is not tested here, so "bob" is returned too;
            // isValidEmail is the separate check.
            out.append(Addr(QString(), piece));
        }
    }
    return out;
}

bool isValidEmail(const QString& text) {
    // \s with Unicode properties: a no-break or other Unicode space is white space too.
    static const QRegularExpression emailRe(u"^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"_s,
                                            QRegularExpression::UseUnicodePropertiesOption);
    return emailRe.match(text.trimmed()).hasMatch();
}

}  // namespace quorvel
