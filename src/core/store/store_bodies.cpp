// Message bodies: fetched once, kept as source files in the data directory, the
// parsed form of the forty most recently loaded messages in memory.

#include <qcoro/qcorofuture.h>
#include <QDir>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include "core/html_tools/html_tools.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/mail_body.h"
#include "core/store/attachment_names.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype kMaxStoredSource = 8388608;
constexpr qsizetype kMemoryBodies = 40;

QString folderChanged() {
    return u"Папка письма изменилась на сервере. Обновите список и откройте письмо снова."_s;
}

struct Parsed {
    std::shared_ptr<mime::Message> message;
    std::shared_ptr<MailBody> body;
};

Parsed parseSource(const QByteArray& source) {
    auto message = std::make_shared<mime::Message>(mime::Message::parse(source));
    return {message, std::make_shared<MailBody>(parseBody(*message))};
}

QCoro::Task<Parsed> parseSourceAsync(QByteArray source) {
    if (source.size() < kParseOnWorkerFrom) {
        co_return parseSource(source);
    }
    // Bound first: GCC 12 destroys a lambda built inside a co_await expression twice.
    std::function<Parsed()> parse = [source] {
        return parseSource(source);
    };
    co_return co_await QtConcurrent::run(std::move(parse));
}

}  // namespace

// The cleaning of every unsafe name, also the names Windows refuses (CON, NUL, COM1…,
// control characters, trailing dots, overlong names).
QString attachmentFileName(const QString& name) {
    return safeFileName(name);
}

QString MailStore::_bodyFile(const MailHeader& header) const {
    qint64 validity = 0;
    if (const CachePtr* cache = caches.find(cacheKey(header.accountId, header.folderPath))) {
        validity = (*cache)->uidValidity.value_or(0);
    }
    return u"bodies/"_s + header.accountId + u'/' + safeName(header.folderPath) + u'/' +
           QString::number(validity) + u'_' + QString::number(header.uid) + u".eml"_s;
}

QCoro::Task<std::shared_ptr<MailBody>> MailStore::loadBody(HeaderPtr header) {
    const QString key = header->key();
    if (std::shared_ptr<MailBody> cached = bodyCache.value(key)) {
        co_return cached;
    }
    // A UID names this message only under the folder's UIDVALIDITY of now; when the
    // server resets it while the body loads, the body may be another message's.
    const auto validity = [this, &header]() -> std::optional<qint64> {
        const CachePtr* cache = caches.find(cacheKey(header->accountId, header->folderPath));
        return cache ? (*cache)->uidValidity : std::nullopt;
    };
    const std::optional<qint64> validityBefore = validity();
    const QString file = _bodyFile(*header);
    Parsed parsed;
    // The source is kept byte for byte: old 8-bit mail in a single-byte charset must
    // read back exactly as it came.
    if (std::optional<QByteArray> source = co_await storage.readBytes(file)) {
        parsed = co_await parseSourceAsync(*source);
    } else {
        AccountPtr acc = account(header->accountId);
        if (!acc) {
            throw MailError(u"Ящик удалён"_s);
        }
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        std::optional<QByteArray> fetched;
        try {
            fetched = co_await session->fetchSource(header->folderPath, header->uid);
        } catch (const std::exception&) {
            // Removing the account ends its session, and with it this download.
            if (!account(header->accountId)) {
                throw MailError(u"Ящик удалён"_s);
            }
            throw;
        }
        parsed = co_await parseSourceAsync(std::move(*fetched));
        // Nothing is written for an account removed meanwhile.
        if (!account(header->accountId)) {
            throw MailError(u"Ящик удалён"_s);
        }
        if (validity() != validityBefore) {
            throw MailError(folderChanged());
        }
        // Kept as rendered back from the parsed message: the body's raw form.
        if (parsed.body->raw.size() < kMaxStoredSource) {
            co_await storage.writeBytes(file, parsed.body->raw);
        }
        if (validity() == validityBefore && account(header->accountId)) {
            _indexBody(*header, parsed.body);
        }
    }
    if (validity() != validityBefore) {
        throw MailError(folderChanged());
    }
    // Two overlapping loads of one message both get here; the later one's objects stay.
    bodyOrder.removeAll(key);
    mimeCache.insert(key, parsed.message);
    bodyCache.insert(key, parsed.body);
    bodyOrder.append(key);
    while (bodyOrder.size() > kMemoryBodies) {
        const QString oldest = bodyOrder.takeFirst();
        mimeCache.remove(oldest);
        bodyCache.remove(oldest);
    }
    if (header->snippet.isEmpty()) {
        const MailBody& b = *parsed.body;
        header->snippet = makeSnippet(b.text ? *b.text : htmlToText(b.html.value_or(QString())));
        _saveSoon(u"cache:"_s + cacheKey(header->accountId, header->folderPath));
    }
    if (settings.markSeenOnOpen && !header->seen) {
        detach(setSeen(header, true));
    }
    co_return parsed.body;
}

std::shared_ptr<mime::Message> MailStore::mimeOf(const MailHeader& header) const {
    return mimeCache.value(header.key());
}

QString MailStore::plainTextOf(const MailBody& body) {
    if (body.text && !body.text->trimmed().isEmpty()) {
        return *body.text;
    }
    return htmlToText(body.html.value_or(QString()));
}

QCoro::Task<std::optional<QByteArray>> MailStore::attachmentBytes(HeaderPtr header,
                                                                  MailAttachment attachment) {
    std::shared_ptr<mime::Message> message = mimeOf(*header);
    if (!message) {
        co_await loadBody(header);
        message = mimeOf(*header);
    }
    if (!message) {
        co_return std::nullopt;
    }
    co_return partContent(*message, attachment.fetchId);
}

QCoro::Task<QStringList> MailStore::exportAttachments(HeaderPtr header) {
    std::shared_ptr<MailBody> body = co_await loadBody(header);
    const QString dirName = u"fwd_"_s + newId();
    co_await storage.tempDir(dirName);
    QStringList paths;
    // Files of one name (or of none) each keep their name, the later ones in a folder of
    // their own: one file would otherwise replace the other, and the forward would carry
    // it twice. The names in the directory (files and those folders) are compared as
    // Windows compares them, without regard to letter case.
    QSet<QString> taken;
    int folder = 0;
    for (const MailAttachment& att : body->attachments) {
        std::optional<QByteArray> bytes = co_await attachmentBytes(header, att);
        if (!bytes) {
            continue;
        }
        const QString name = attachmentFileName(att.name);
        QString relative = u"tmp/"_s + dirName + u'/' + name;
        if (taken.contains(name.toLower())) {
            do {
                ++folder;
            } while (taken.contains(QString::number(folder)));
            taken.insert(QString::number(folder));
            relative = u"tmp/"_s + dirName + u'/' + QString::number(folder) + u'/' + name;
        } else {
            taken.insert(name.toLower());
        }
        co_await storage.writeBytes(relative, *bytes);
        paths.append(storage.path(relative));
    }
    co_return paths;
}

}  // namespace quorvel
