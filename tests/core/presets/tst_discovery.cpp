#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include "core/presets/discovery.h"
#include "core/presets/dns_client.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A loopback HTTP server that serves fixed files by path, leaves some requests
// unanswered (a dead source) and records every request target in order.
class HttpServer : public QObject {
public:
    QHash<QByteArray, QByteArray> files;  // path without query → body
    QSet<QByteArray> hanging;             // paths that never get an answer
    QList<QByteArray> requests;           // request targets, with their queries

    HttpServer() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* peer = server_.nextPendingConnection()) {
                connect(peer, &QIODevice::readyRead, peer, [this, peer] { onRead(peer); });
            }
        });
    }

    QString base() const { return u"http://127.0.0.1:"_s + QString::number(server_.serverPort()); }

    QList<QByteArray> paths() const {
        QList<QByteArray> out;
        for (const QByteArray& r : requests) {
            out.append(r.split('?').first());
        }
        return out;
    }

private:
    void onRead(QTcpSocket* peer) {
        QByteArray& buffer = buffers_[peer];
        buffer += peer->readAll();
        if (!buffer.contains("\r\n\r\n")) {
            return;
        }
        const QByteArray target = buffer.split(' ').value(1);
        buffer.clear();
        requests.append(target);
        const QByteArray path = target.split('?').first();
        if (hanging.contains(path)) {
            return;
        }
        const bool found = files.contains(path);
        const QByteArray body = files.value(path, "not found");
        peer->write((found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                    QByteArray("Content-Type: text/xml\r\nConnection: close\r\nContent-Length: ") +
                    QByteArray::number(body.size()) + "\r\n\r\n" + body);
        peer->disconnectFromHost();
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> buffers_;
};

// A loopback DNS server (UDP) that answers SRV and MX queries from a table, gives
// NXDOMAIN for names it does not know and drops the queries of "silent" names.
class DnsServer : public QObject {
public:
    struct Srv {
        QString target;
        quint16 port;
        quint16 priority = 0;
        quint16 weight = 0;
    };
    QHash<QString, QList<Srv>> srv;
    QHash<QString, QList<std::pair<quint16, QString>>> mx;
    QSet<QString> silent;
    QStringList queries;

    DnsServer() {
        socket_.bind(QHostAddress::LocalHost, 0);
        connect(&socket_, &QIODevice::readyRead, this, [this] {
            while (socket_.hasPendingDatagrams()) {
                answer(socket_.receiveDatagram());
            }
        });
    }

    quint16 port() const { return socket_.localPort(); }

private:
    static void u16(QByteArray& out, quint16 v) {
        out += char(v >> 8);
        out += char(v & 0xFF);
    }

    void answer(const QNetworkDatagram& datagram) {
        const QByteArray query = datagram.data();
        qsizetype at = 12;
        const auto name = dns::decodeName(query, at);
        if (!name || at + 4 > query.size()) {
            return;
        }
        const quint16 type = quint16((uchar(query[at]) << 8) | uchar(query[at + 1]));
        const QByteArray question = query.mid(12, at + 4 - 12);
        queries.append(*name + (type == dns::typeSrv ? u"/SRV"_s : u"/MX"_s));
        if (silent.contains(*name)) {
            return;
        }
        QList<QByteArray> answers;
        if (type == dns::typeSrv) {
            // The domain part of the question (after "_service._tcp.") for compressed targets.
            const qsizetype first = uchar(query[12]);
            const qsizetype domainAt = 12 + 1 + first + 1 + uchar(query[12 + 1 + first]);
            const QString domain = name->section(u'.', 2);
            for (const Srv& r : srv.value(*name)) {
                QByteArray data;
                u16(data, r.priority);
                u16(data, r.weight);
                u16(data, r.port);
                if (r.target.endsWith(u'.' + domain) && r.target != domain) {
                    // "imap" + pointer to the domain in the question
                    data += dns::encodeName(r.target.chopped(domain.size() + 1)).chopped(1);
                    u16(data, quint16(0xC000 | domainAt));
                } else {
                    data += r.target == u"."_s ? QByteArray(1, '\0') : dns::encodeName(r.target);
                }
                answers.append(data);
            }
        } else if (type == dns::typeMx) {
            for (const auto& [preference, exchange] : mx.value(*name)) {
                QByteArray data;
                u16(data, preference);
                data += dns::encodeName(exchange);
                answers.append(data);
            }
        }
        QByteArray reply = query.left(2);
        u16(reply, quint16(0x8180 | (answers.isEmpty() ? 3 : 0)));
        u16(reply, 1);
        u16(reply, quint16(answers.size()));
        u16(reply, 0);
        u16(reply, 0);
        reply += question;
        for (const QByteArray& data : answers) {
            u16(reply, 0xC00C);  // the name of the question
            u16(reply, type);
            u16(reply, 1);
            u16(reply, 0);
            u16(reply, 60);
            u16(reply, quint16(data.size()));
            reply += data;
        }
        socket_.writeDatagram(reply, datagram.senderAddress(), quint16(datagram.senderPort()));
    }

    QUdpSocket socket_;
};

struct Server {
    QString type;
    QString host;
    int port;
    QString socketType;
    QString username = u"%EMAILADDRESS%"_s;
};

QByteArray configXml(const QString& displayName, const QList<Server>& incoming,
                     const QList<Server>& outgoing) {
    QString xml =
        u"<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\">\n"
        u"<emailProvider id=\"example.org\"><domain>example.org</domain>"_s;
    if (!displayName.isEmpty()) {
        xml += u"<displayName>"_s + displayName + u"</displayName>"_s;
    }
    const auto server = [](const QString& element, const Server& s) -> QString {
        return u"<"_s + element + u" type=\""_s + s.type + u"\"><hostname>"_s + s.host +
               u"</hostname><port>"_s + QString::number(s.port) + u"</port><socketType>"_s +
               s.socketType + u"</socketType><username>"_s + s.username +
               u"</username><authentication>password-cleartext</authentication></"_s + element +
               u">"_s;
    };
    for (const Server& s : incoming) {
        xml += server(u"incomingServer"_s, s);
    }
    for (const Server& s : outgoing) {
        xml += server(u"outgoingServer"_s, s);
    }
    xml += u"</emailProvider></clientConfig>\n"_s;
    return xml.toUtf8();
}

// A complete configuration whose IMAP host names where it came from.
QByteArray configFrom(const QString& source) {
    return configXml(u"Провайдер "_s + source,
                     {{u"pop3"_s, u"pop."_s + source + u".test"_s, 995, u"SSL"_s},
                      {u"imap"_s, u"imap."_s + source + u".test"_s, 993, u"SSL"_s}},
                     {{u"smtp"_s, u"smtp."_s + source + u".test"_s, 465, u"SSL"_s}});
}

const QByteArray kAutoconfig = "/autoconfig/example.org/mail/config-v1.1.xml";
const QByteArray kWellKnown = "/example.org/.well-known/autoconfig/mail/config-v1.1.xml";
const QByteArray kIspDb = "/ispdb/example.org";

DiscoveryOptions optionsFor(const HttpServer& http, const DnsServer& dns,
                            std::chrono::milliseconds timeout = 2000ms) {
    DiscoveryOptions o;
    o.autoconfigUrls = {
        http.base() + u"/autoconfig/{domain}/mail/config-v1.1.xml?emailaddress={email}"_s,
        http.base() + u"/{domain}/.well-known/autoconfig/mail/config-v1.1.xml"_s};
    o.ispDatabaseUrl = http.base() + u"/ispdb/"_s;
    o.dnsServer = QHostAddress(QHostAddress::LocalHost);
    o.dnsPort = dns.port();
    o.httpTimeout = timeout;
    o.dnsTimeout = timeout;
    return o;
}

std::optional<ProviderPreset> discover(const QString& email, const DiscoveryOptions& options) {
    return await(discoverSettings(email, options), 60000);
}

}  // namespace

class TestDiscovery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every source is found when the ones before it have nothing, and the first source
    // that answers decides.
    void eachSourceInOrder_data() {
        QTest::addColumn<int>("first");
        QTest::addColumn<QString>("imapHost");
        QTest::addColumn<Security>("imapSecurity");
        QTest::addColumn<Security>("smtpSecurity");
        QTest::addColumn<QString>("name");
        QTest::newRow("own autoconfig file") << 0 << u"imap.autoconfig.test"_s << Security::ssl
                                             << Security::ssl << u"Провайдер autoconfig"_s;
        QTest::newRow(".well-known file") << 1 << u"imap.wellknown.test"_s << Security::ssl
                                          << Security::ssl << u"Провайдер wellknown"_s;
        QTest::newRow("ISP database")
            << 2 << u"imap.ispdb.test"_s << Security::ssl << Security::ssl << u"Провайдер ispdb"_s;
        QTest::newRow("SRV records") << 3 << u"imap.example.org"_s << Security::ssl
                                     << Security::starttls << u"Свой сервер"_s;
        QTest::newRow("MX base domain in the ISP database")
            << 4 << u"imap.mxhost.test"_s << Security::ssl << Security::ssl
            << u"Провайдер mxhost"_s;
    }

    void eachSourceInOrder() {
        QFETCH(int, first);
        QFETCH(QString, imapHost);
        QFETCH(Security, imapSecurity);
        QFETCH(Security, smtpSecurity);
        QFETCH(QString, name);
        HttpServer http;
        DnsServer dns;
        if (first <= 0) {
            http.files[kAutoconfig] = configFrom(u"autoconfig"_s);
        }
        if (first <= 1) {
            http.files[kWellKnown] = configFrom(u"wellknown"_s);
        }
        if (first <= 2) {
            http.files[kIspDb] = configFrom(u"ispdb"_s);
        }
        if (first <= 3) {
            // _imaps wins over _imap; the lower priority wins; "_submissions" is absent.
            dns.srv[u"_imaps._tcp.example.org"_s] = {{u"imap2.example.org"_s, 9993, 20, 0},
                                                     {u"imap.example.org"_s, 993, 10, 0}};
            dns.srv[u"_imap._tcp.example.org"_s] = {{u"plain.example.org"_s, 143, 0, 0}};
            dns.srv[u"_submission._tcp.example.org"_s] = {{u"smtp.example.org"_s, 587, 0, 5}};
        }
        dns.mx[u"example.org"_s] = {{20, u"backup.other.test"_s}, {10, u"mx1.eu.mxhost.test"_s}};
        http.files["/ispdb/mxhost.test"] = configFrom(u"mxhost"_s);

        const auto preset = discover(u"Ann@Example.org"_s, optionsFor(http, dns));
        QVERIFY(preset);
        QCOMPARE(preset->imapHost, imapHost);
        QCOMPARE(preset->imapSecurity, imapSecurity);
        QCOMPARE(preset->smtpSecurity, smtpSecurity);
        QCOMPARE(preset->name, name);
        QCOMPARE(preset->id, u"custom"_s);
        if (first == 3) {
            QCOMPARE(preset->imapPort, 993);
            QCOMPARE(preset->smtpHost, u"smtp.example.org"_s);
            QCOMPARE(preset->smtpPort, 587);
            QVERIFY(!preset->loginIsLocalPart);
        }

        // The sources were asked in order, and none after the one that answered.
        const QList<QByteArray> order{kAutoconfig, kWellKnown, kIspDb};
        QCOMPARE(http.paths().mid(0, 3), order.mid(0, std::min(first + 1, 3)));
        QCOMPARE(http.requests.first(), kAutoconfig + "?emailaddress=Ann%40Example.org");
        if (first < 3) {
            QVERIFY(dns.queries.isEmpty());
        }
        if (first == 3) {
            QCOMPARE(dns.queries, QStringList({u"_imaps._tcp.example.org/SRV"_s,
                                               u"_submissions._tcp.example.org/SRV"_s,
                                               u"_submission._tcp.example.org/SRV"_s}));
        }
        if (first == 4) {
            QCOMPARE(dns.queries.last(), u"example.org/MX"_s);
            QCOMPARE(http.paths().mid(3),
                     QList<QByteArray>({"/ispdb/eu.mxhost.test", "/ispdb/mxhost.test"}));
        }
    }

    void presetFromAFile() {
        HttpServer http;
        DnsServer dns;
        http.files[kAutoconfig] = configXml(
            u"Example Mail"_s,
            {{u"IMAP"_s, u"IMAP.%EMAILDOMAIN%"_s, 143, u"STARTTLS"_s, u"%EMAILLOCALPART%"_s}},
            {{u"smtp"_s, u"mail.example.net"_s, 2525, u"plain"_s, u"%EMAILLOCALPART%"_s}});
        const auto preset = discover(u" ann@example.org "_s, optionsFor(http, dns));
        QVERIFY(preset);
        QCOMPARE(preset->id, u"custom"_s);
        QCOMPARE(preset->name, u"Example Mail"_s);
        QVERIFY(preset->domains.isEmpty());
        QCOMPARE(preset->imapHost, u"imap.example.org"_s);
        QCOMPARE(preset->imapPort, 143);
        QCOMPARE(preset->imapSecurity, Security::starttls);
        QCOMPARE(preset->smtpHost, u"mail.example.net"_s);
        QCOMPARE(preset->smtpPort, 2525);
        QCOMPARE(preset->smtpSecurity, Security::none);
        QVERIFY(preset->hint.isEmpty());
        QVERIFY(!preset->appPasswordUrl);
        QVERIFY(preset->loginIsLocalPart);
    }

    // What a found configuration must hold; lacking it, the answer is none.
    void incompleteConfigurations_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("found");
        QTest::addColumn<Security>("imapSecurity");
        const Server smtp{u"smtp"_s, u"smtp.example.org"_s, 465, u"SSL"_s};
        QTest::newRow("plain IMAP socket type")
            << configXml({}, {{u"imap"_s, u"imap.example.org"_s, 143, u"plain"_s}}, {smtp}) << true
            << Security::none;
        QTest::newRow("unknown socket type")
            << configXml({}, {{u"imap"_s, u"imap.example.org"_s, 143, u"TLS-ish"_s}}, {smtp})
            << true << Security::none;
        QTest::newRow("IMAP without SMTP")
            << configXml({}, {{u"imap"_s, u"imap.example.org"_s, 993, u"SSL"_s}}, {}) << false
            << Security::ssl;
        QTest::newRow("POP3 only")
            << configXml({}, {{u"pop3"_s, u"pop.example.org"_s, 995, u"SSL"_s}}, {smtp}) << false
            << Security::ssl;
        QTest::newRow("port out of range")
            << configXml({}, {{u"imap"_s, u"imap.example.org"_s, 99999, u"SSL"_s}}, {smtp}) << false
            << Security::ssl;
        QTest::newRow("host name with a path")
            << configXml({}, {{u"imap"_s, u"evil.test/x"_s, 993, u"SSL"_s}}, {smtp}) << false
            << Security::ssl;
    }

    void incompleteConfigurations() {
        QFETCH(QByteArray, file);
        QFETCH(bool, found);
        QFETCH(Security, imapSecurity);
        HttpServer http;
        DnsServer dns;
        http.files[kAutoconfig] = file;
        http.files[kIspDb] = configFrom(u"ispdb"_s);  // never reached: the first file decides
        const auto preset = discover(u"ann@example.org"_s, optionsFor(http, dns));
        QCOMPARE(preset.has_value(), found);
        if (found) {
            QCOMPARE(preset->imapSecurity, imapSecurity);
            QCOMPARE(preset->name, u"Свой сервер"_s);
        }
        QCOMPARE(http.paths(), QList<QByteArray>({kAutoconfig}));
    }

    void srvWithImapOnlyGivesNone() {
        HttpServer http;
        DnsServer dns;
        dns.srv[u"_imap._tcp.example.org"_s] = {{u"imap.example.org"_s, 143}};
        dns.mx[u"example.org"_s] = {{10, u"mx.mxhost.test"_s}};
        http.files["/ispdb/mxhost.test"] = configFrom(u"mxhost"_s);
        QVERIFY(!discover(u"ann@example.org"_s, optionsFor(http, dns)));
        QVERIFY(!dns.queries.contains(u"example.org/MX"_s));
    }

    void srvSayingNotOfferedFallsThrough() {
        HttpServer http;
        DnsServer dns;
        dns.srv[u"_imaps._tcp.example.org"_s] = {{u"."_s, 0}};
        dns.srv[u"_imap._tcp.example.org"_s] = {{u"imap.example.org"_s, 143}};
        dns.srv[u"_submission._tcp.example.org"_s] = {{u"smtp.example.org"_s, 587}};
        const auto preset = discover(u"ann@example.org"_s, optionsFor(http, dns));
        QVERIFY(preset);
        QCOMPARE(preset->imapHost, u"imap.example.org"_s);
        QCOMPARE(preset->imapSecurity, Security::starttls);
    }

    void brokenFileFallsThrough() {
        HttpServer http;
        DnsServer dns;
        http.files[kAutoconfig] = "<clientConfig><emailProvider><incomingServer type=\"imap\">";
        http.files[kWellKnown] = "<html>not a config</html>";
        http.files[kIspDb] = configFrom(u"ispdb"_s);
        const auto preset = discover(u"ann@example.org"_s, optionsFor(http, dns));
        QVERIFY(preset);
        QCOMPARE(preset->imapHost, u"imap.ispdb.test"_s);
    }

    // A source that never answers costs its time-out and no more.
    void deadSourcesFallThrough() {
        HttpServer http;
        DnsServer dns;
        http.hanging = {kAutoconfig, kIspDb};
        http.files[kWellKnown] = "<clientConfig/>";  // a file without a provider: nothing
        dns.silent = {u"_imaps._tcp.example.org"_s, u"_imap._tcp.example.org"_s};
        dns.mx[u"example.org"_s] = {{10, u"mx.mxhost.test"_s}};
        http.files["/ispdb/mxhost.test"] = configFrom(u"mxhost"_s);
        const auto preset = discover(u"ann@example.org"_s, optionsFor(http, dns, 300ms));
        QVERIFY(preset);
        QCOMPARE(preset->imapHost, u"imap.mxhost.test"_s);
        QCOMPARE(http.paths(),
                 QList<QByteArray>({kAutoconfig, kWellKnown, kIspDb, "/ispdb/mxhost.test"}));
    }

    void nothingFoundGivesNone() {
        HttpServer http;
        DnsServer dns;
        QVERIFY(!discover(u"ann@example.org"_s, optionsFor(http, dns, 300ms)));
        QCOMPARE(dns.queries.last(), u"example.org/MX"_s);
    }

    void unusableAddressAsksNobody_data() {
        QTest::addColumn<QString>("email");
        QTest::newRow("no at sign") << u"example.org"_s;
        QTest::newRow("no domain") << u"ann@"_s;
        QTest::newRow("single label") << u"ann@localhost"_s;
        QTest::newRow("path in the domain") << u"ann@evil.test/x?"_s;
        QTest::newRow("space in the domain") << u"ann@exa mple.org"_s;
    }

    void unusableAddressAsksNobody() {
        QFETCH(QString, email);
        HttpServer http;
        DnsServer dns;
        QVERIFY(!discover(email, optionsFor(http, dns)));
        QVERIFY(http.requests.isEmpty());
        QVERIFY(dns.queries.isEmpty());
    }

    void unreachableDnsServerGivesNone() {
        HttpServer http;
        QUdpSocket closed;
        QVERIFY(closed.bind(QHostAddress::LocalHost, 0));
        DiscoveryOptions options;
        options.autoconfigUrls = {};
        options.ispDatabaseUrl = http.base() + u"/ispdb/"_s;
        options.dnsServer = QHostAddress(QHostAddress::LocalHost);
        options.dnsPort = closed.localPort();
        closed.close();
        options.httpTimeout = 300ms;
        options.dnsTimeout = 300ms;
        QVERIFY(!discover(u"ann@example.org"_s, options));
    }

    void namesWithPointerLoopsAreRejected() {
        // Header, then a name that points at itself.
        QByteArray message(12, '\0');
        message += "\x04mail\xC0\x0C";
        qsizetype at = 12;
        QVERIFY(!dns::decodeName(message, at));
        // A pointer beyond the message.
        QByteArray beyond(12, '\0');
        beyond += "\xC0\x7F";
        at = 12;
        QVERIFY(!dns::decodeName(beyond, at));
    }
};

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"
