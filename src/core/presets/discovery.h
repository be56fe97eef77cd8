#pragma once

// Finding the IMAP and SMTP servers of an address whose domain no preset knows. The
// sources, in order, each with a short time-out:
//   1. the domain's own autoconfiguration file (autoconfig.<domain>, then the domain's
//      .well-known location), in the config-v1.1 XML format;
//   2. the public ISP database of such files;
//   3. DNS SRV records (RFC 6186 / RFC 8314): _imaps._tcp or _imap._tcp for IMAP,
//      _submissions._tcp or _submission._tcp for SMTP;
//   4. the ISP database entry of the base domain of the domain's MX host.
// The first source that answers decides; every failure gives none.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

#include "core/presets/presets.h"

namespace quorvel {

struct DiscoveryOptions {
    // The domain's own files; "{domain}" and "{email}" are replaced (the address
    // percent-encoded).
    QStringList autoconfigUrls = {
        QStringLiteral("https://autoconfig.{domain}/mail/config-v1.1.xml?emailaddress={email}"),
        QStringLiteral("https://{domain}/.well-known/autoconfig/mail/"
                       "config-v1.1.xml?emailaddress={email}"),
    };
    // The ISP database: the domain is appended.
    QString ispDatabaseUrl = QStringLiteral("https://autoconfig.thunderbird.net/v1.1/");
    // None: the system's resolver.
    std::optional<QHostAddress> dnsServer;
    quint16 dnsPort = 53;
    std::chrono::milliseconds httpTimeout{5000};
    std::chrono::milliseconds dnsTimeout{3000};
};

QCoro::Task<std::optional<ProviderPreset>> discoverSettings(QString email);
QCoro::Task<std::optional<ProviderPreset>> discoverSettings(QString email,
                                                            DiscoveryOptions options);

}  // namespace quorvel
