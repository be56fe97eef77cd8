/*
 * Turns a mail address into a ProviderPreset by trying configuration sources one after another.
 * discoverSettings() normalises the address, findConfig() walks the sources and stops at the first
 * DiscoveredConfig, and presetFromConfig() reduces that to one IMAP and one SMTP server. XML
 * documents and SRV records are brought into the same DiscoveredConfig, placeholders included, so
 * the last step works alike for both. A missing result travels as an empty optional; a document
 * that parses ends the search even when presetFromConfig() then finds it unusable.
 */
#include "core/presets/discovery.h"

#include <qcoro/qcorosignal.h>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QXmlStreamReader>

#include "core/presets/dns_client.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;
using std::chrono::milliseconds;

namespace {

// 1 MiB (1,048,576 bytes); fetch() aborts a download at the first progress report above it.
constexpr qint64 kMaxDocument = 1 << 20;

struct Address {
    QString email;
    QString localPart;
    QString domain;  // lower-case, ASCII (IDNA) form
};

// ---- The config-v1.1 document ----

struct DiscoveredServer {
    QString type;  // "imap", "pop3", "smtp" (lower-cased)
    QString hostname;
    // 0 stands for a missing or unreadable port and is refused by presetFromConfig().
    int port = 0;
    QString socketType;  // "SSL", "STARTTLS", "plain"
    QString username;
};

struct DiscoveredConfig {
    QString displayName;
    QList<DiscoveredServer> incoming;  // in the document's order (its preference)
    QList<DiscoveredServer> outgoing;
};

// The first emailProvider of a clientConfig document; none when the text is no such
// document.
std::optional<DiscoveredConfig> parseAutoconfig(const QByteArray& document);

// A plain DNS host name: letters, digits, "-" and inner dots, at least two labels.
bool isHostName(const QString& host) {
    // Capital letters fail, so callers lower the name first. "localhost" fails for want of a dot,
    // and "example.com." for the empty label after its last one.
    if (host.isEmpty() || host.size() > 253 || !host.contains(u'.')) {
        return false;
    }
    for (const QString& label : host.split(u'.')) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') ||
            label.endsWith(u'-')) {
            return false;
        }
        for (const QChar c : label) {
            const bool ok = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-';
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}

std::optional<Address> splitAddress(const QString& email) {
    const QString trimmed = email.trimmed();
    const qsizetype at = trimmed.lastIndexOf(u'@');
    if (at <= 0) {
        return std::nullopt;
    }
    // toAce() gives an empty result for a domain it cannot convert, which isHostName() then
    // refuses.
    const QString domain = QString::fromLatin1(QUrl::toAce(trimmed.mid(at + 1))).toLower();
    if (!isHostName(domain)) {
        return std::nullopt;
    }
    return Address{trimmed, trimmed.left(at), domain};
}

// The body of a 200 answer, or none (error, other status, too big, no answer in time).
QCoro::Task<std::optional<QByteArray>> fetch(QNetworkAccessManager* network, QUrl url,
                                             milliseconds timeout) {
    QNetworkRequest request(url);
    request.setTransferTimeout(int(timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = network->get(request);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply](qint64 received, qint64) {
                         if (received > kMaxDocument) {
                             reply->abort();
                         }
                     });
    // A reply that is finished already will not emit finished() again, so awaiting it would just
    // use up the time-out. The wait bounds the whole download, whereas the transfer time-out
    // counts time without progress.
    if (!reply->isFinished()) {
        const auto done = co_await qCoro(reply, &QNetworkReply::finished, timeout);
        if (!done.has_value()) {
            reply->abort();
        }
    }
    // Deletion happens back in the event loop, so reply stays usable below as long as no co_await
    // is added after this line.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply carries an error, so time-outs and oversized documents end here as well.
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError || status != 200) {
        co_return std::nullopt;
    }
    co_return reply->readAll();
}

QCoro::Task<std::optional<DiscoveredConfig>> fetchConfig(QNetworkAccessManager* network,
                                                         QString url, milliseconds timeout) {
    const auto body = co_await fetch(network, QUrl(url), timeout);
    if (!body) {
        co_return std::nullopt;
    }
    // A body that is no clientConfig counts like no answer, so an HTML page served with status 200
    // does not stop the search.
    co_return parseAutoconfig(*body);
}

struct SrvService {
    QString prefix;      // "_imaps._tcp."
    QString socketType;  // what the service speaks
};

// The server of the first of `services` that the domain publishes.
QCoro::Task<std::optional<DiscoveredServer>> firstService(QList<SrvService> services, QString type,
                                                          QString domain, dns::Resolver resolver) {
    // The order of services is the preference: the second is asked only if the first has no usable
    // record. "_imaps._tcp." and "example.com" make the query "_imaps._tcp.example.com".
    for (const SrvService& s : std::as_const(services)) {
        const auto records = co_await dns::lookupSrv(s.prefix + domain, resolver);
        if (const auto best = dns::preferredSrv(records)) {
            // SRV records name no login, so the full-address placeholder is put in;
            // presetFromConfig() then leaves loginIsLocalPart false.
            co_return DiscoveredServer{type, best->target.toLower(), best->port, s.socketType,
                                       u"%EMAILADDRESS%"_s};
        }
    }
    co_return std::nullopt;
}

// A configuration made of SRV records; none when the domain publishes no IMAP service.
QCoro::Task<std::optional<DiscoveredConfig>> fromSrv(Address address, dns::Resolver resolver) {
    const QList<SrvService> imapServices{{u"_imaps._tcp."_s, u"SSL"_s},
                                         {u"_imap._tcp."_s, u"STARTTLS"_s}};
    const QList<SrvService> smtpServices{{u"_submissions._tcp."_s, u"SSL"_s},
                                         {u"_submission._tcp."_s, u"STARTTLS"_s}};
    const auto imap = co_await firstService(imapServices, u"imap"_s, address.domain, resolver);
    if (!imap) {
        co_return std::nullopt;
    }
    DiscoveredConfig config;
    config.incoming.append(*imap);
    if (const auto smtp =
            co_await firstService(smtpServices, u"smtp"_s, address.domain, resolver)) {
        config.outgoing.append(*smtp);
    }
    co_return config;
}

// The domains to look up for a mail exchanger: its parent domain, then its last two
// labels ("mx1.mail.example.com" → "mail.example.com", "example.com").
QStringList mxBaseDomains(const QString& exchange, const QString& ownDomain) {
    // For "mx.example.com" both steps give "example.com", which is kept once. A two-label exchange
    // gives just itself, a single label nothing.
    const QStringList labels = exchange.toLower().split(u'.', Qt::SkipEmptyParts);
    QStringList out;
    if (labels.size() >= 3) {
        out.append(labels.mid(1).join(u'.'));
    }
    if (labels.size() >= 2) {
        const QString base = labels.mid(labels.size() - 2).join(u'.');
        if (!out.contains(base)) {
            out.append(base);
        }
    }
    // findConfig() has already asked the ISP database for the address's own domain, so asking
    // again would be wasted.
    out.removeAll(ownDomain);
    return out;
}

QCoro::Task<std::optional<DiscoveredConfig>> findConfig(Address address, DiscoveryOptions options) {
    QNetworkAccessManager network;
    const QString email = QString::fromLatin1(QUrl::toPercentEncoding(address.email));
    for (QString url : std::as_const(options.autoconfigUrls)) {
        url.replace(u"{domain}"_s, address.domain).replace(u"{email}"_s, email);
        if (auto config = co_await fetchConfig(&network, url, options.httpTimeout)) {
            co_return config;
        }
    }
    if (auto config = co_await fetchConfig(&network, options.ispDatabaseUrl + address.domain,
                                           options.httpTimeout)) {
        co_return config;
    }
    const dns::Resolver resolver{options.dnsServer, options.dnsPort, options.dnsTimeout};
    if (auto config = co_await fromSrv(address, resolver)) {
        co_return config;
    }
    const QList<dns::MxRecord> mx = co_await dns::lookupMx(address.domain, resolver);
    // The lowest preference wins, the first of equals on a tie. A failed lookup and a domain
    // without MX records both give an empty list, caught by the end() test.
    const auto best = std::min_element(mx.begin(), mx.end(), [](const auto& a, const auto& b) {
        return a.preference < b.preference;
    });
    if (best == mx.end()) {
        co_return std::nullopt;
    }
    for (const QString& base : mxBaseDomains(best->exchange, address.domain)) {
        if (auto config = co_await fetchConfig(&network, options.ispDatabaseUrl + base,
                                               options.httpTimeout)) {
            co_return config;
        }
    }
    co_return std::nullopt;
}

Security securityOf(const QString& socketType) {
    if (socketType.compare(u"SSL"_s, Qt::CaseInsensitive) == 0) {
        return Security::ssl;
    }
    if (socketType.compare(u"STARTTLS"_s, Qt::CaseInsensitive) == 0) {
        return Security::starttls;
    }
    return Security::none;
}

// The pointer leads into servers and is valid while that list lives unchanged. The exact
// comparison relies on readServer() having lowered the type.
const DiscoveredServer* firstOfType(const QList<DiscoveredServer>& servers, const QString& type) {
    for (const DiscoveredServer& s : servers) {
        if (s.type == type) {
            return &s;
        }
    }
    return nullptr;
}

DiscoveredServer readServer(QXmlStreamReader& xml) {
    DiscoveredServer server;
    server.type = xml.attributes().value(u"type"_s).toString().trimmed().toLower();
    // Each branch must consume its child up to the end tag; otherwise the next
    // readNextStartElement() would descend into that child and the loop would end early.
    // Afterwards the reader stands at the server's own end tag, where parseAutoconfig() goes on.
    while (xml.readNextStartElement()) {
        const auto name = xml.name();
        if (name == u"hostname"_s) {
            server.hostname = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else if (name == u"port"_s) {
            bool ok = false;
            server.port =
                xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed().toInt(&ok);
            server.port = ok ? server.port : 0;
        } else if (name == u"socketType"_s) {
            server.socketType = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else if (name == u"username"_s) {
            server.username = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else {
            xml.skipCurrentElement();
        }
    }
    return server;
}

std::optional<DiscoveredConfig> parseAutoconfig(const QByteArray& document) {
    QXmlStreamReader xml(document);
    if (!xml.readNextStartElement() || xml.name() != u"clientConfig"_s) {
        return std::nullopt;
    }
    while (xml.readNextStartElement()) {
        if (xml.name() != u"emailProvider"_s) {
            xml.skipCurrentElement();
            continue;
        }
        DiscoveredConfig config;
        while (xml.readNextStartElement()) {
            const auto name = xml.name();
            if (name == u"displayName"_s) {
                config.displayName =
                    xml.readElementText(QXmlStreamReader::SkipChildElements).simplified();
            } else if (name == u"incomingServer"_s) {
                config.incoming.append(readServer(xml));
            } else if (name == u"outgoingServer"_s) {
                config.outgoing.append(readServer(xml));
            } else {
                xml.skipCurrentElement();
            }
        }
        // readNextStartElement() returns false at the end tag and on broken XML alike; this check
        // keeps a document cut off in the middle from passing as a short configuration.
        if (xml.hasError()) {
            return std::nullopt;
        }
        return config;
    }
    return std::nullopt;
}

// The preset for `email` from a found configuration: its first IMAP and first SMTP
// server (placeholders in host names filled in); none when either is missing or unusable.
std::optional<ProviderPreset> presetFromConfig(const DiscoveredConfig& config,
                                               const QString& email) {
    const auto address = splitAddress(email);
    const DiscoveredServer* imap = firstOfType(config.incoming, u"imap"_s);
    const DiscoveredServer* smtp = firstOfType(config.outgoing, u"smtp"_s);
    if (!address || !imap || !smtp) {
        return std::nullopt;
    }
    // "imap.%EMAILDOMAIN%" becomes "imap.example.com". Lowering comes after the replacement, since
    // the local part may bring capitals that isHostName() refuses.
    const auto host = [&](const DiscoveredServer& s) {
        QString h = s.hostname;
        h.replace(u"%EMAILDOMAIN%"_s, address->domain)
            .replace(u"%EMAILLOCALPART%"_s, address->localPart)
            .replace(u"%EMAILADDRESS%"_s, address->email);
        return h.toLower();
    };
    const QString imapHost = host(*imap);
    const QString smtpHost = host(*smtp);
    const auto portOk = [](int port) {
        return port > 0 && port < 65536;
    };
    // Checked after the placeholders are filled in, as a "%" would never pass isHostName(). Ports
    // 1 to 65535 are accepted.
    if (!isHostName(imapHost) || !isHostName(smtpHost) || !portOk(imap->port) ||
        !portOk(smtp->port)) {
        return std::nullopt;
    }
    ProviderPreset preset;
    preset.id = u"custom"_s;
    preset.name = config.displayName.isEmpty() ? u"Свой сервер"_s : config.displayName;
    preset.imapHost = imapHost;
    preset.imapPort = imap->port;
    preset.imapSecurity = securityOf(imap->socketType);
    preset.smtpHost = smtpHost;
    preset.smtpPort = smtp->port;
    preset.smtpSecurity = securityOf(smtp->socketType);
    preset.appPasswordUrl = std::nullopt;
    preset.loginIsLocalPart = imap->username == u"%EMAILLOCALPART%"_s;
    return preset;
}

}  // namespace

QCoro::Task<std::optional<ProviderPreset>> discoverSettings(QString email) {
    return discoverSettings(std::move(email), DiscoveryOptions{});
}

QCoro::Task<std::optional<ProviderPreset>> discoverSettings(QString email,
                                                            DiscoveryOptions options) {
    // An exception in an awaited step resurfaces at the co_await inside this block, so it ends as
    // an empty result instead of reaching the caller.
    try {
        const auto address = splitAddress(email);
        if (!address) {
            co_return std::nullopt;
        }
        const auto config = co_await findConfig(*address, std::move(options));
        if (!config) {
            co_return std::nullopt;
        }
        co_return presetFromConfig(*config, address->email);
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace quorvel
