/*
 * Looks up SRV and MX records, through QDnsLookup when the Resolver names no server and otherwise
 * with a UDP query of its own. On the second way ask() sends what encodeQuery() builds,
 * parseResponse() finds where each record's data lies, and lookupSrv() or lookupMx() decodes it.
 * The whole message is kept beside those positions because names in it may point back to earlier
 * bytes. Both ways yield names without the root dot, and a failed lookup yields an empty list.
 */
#include "core/presets/dns_client.h"

#include <qcoro/qcorosignal.h>
#include <QDnsLookup>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QUdpSocket>

namespace quorvel::dns {

using namespace Qt::Literals::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr quint16 kClassIn = 1;
// Bounds decodeName(), where a pointer to itself would otherwise loop forever; a 255-byte name
// needs at most 127 labels and the closing zero.
constexpr int kMaxNameSteps = 128;

// Network byte order: bytes 01 BB give 443. The uchar casts stop bytes from 0x80 up from being
// sign-extended.
std::optional<quint16> readU16(const QByteArray& m, qsizetype at) {
    if (at < 0 || at + 2 > m.size()) {
        return std::nullopt;
    }
    return quint16((uchar(m[at]) << 8) | uchar(m[at + 1]));
}

void appendU16(QByteArray& out, quint16 v) {
    out += char(v >> 8);
    out += char(v & 0xFF);
}

// A standard recursive query for one name and type; empty when the name cannot be encoded.
QByteArray encodeQuery(quint16 id, const QString& name, quint16 type) {
    const QByteArray qname = encodeName(name);
    if (qname.isEmpty()) {
        return {};
    }
    QByteArray out;
    appendU16(out, id);
    appendU16(out, 0x0100);  // recursion desired
    appendU16(out, 1);       // one question
    appendU16(out, 0);
    appendU16(out, 0);
    appendU16(out, 0);
    out += qname;
    appendU16(out, type);
    appendU16(out, kClassIn);
    return out;
}

// One resource record of the answer section: its type and where its data lies.
struct RawRecord {
    quint16 type = 0;
    qsizetype data = 0;
    quint16 length = 0;
};

// The answer records of a response to query `id`; none when it is no such response.
std::optional<QList<RawRecord>> parseResponse(const QByteArray& m, quint16 id) {
    const auto rid = readU16(m, 0);
    const auto flags = readU16(m, 2);
    const auto questions = readU16(m, 4);
    const auto answers = readU16(m, 6);
    // No value makes ask() go on waiting, while the empty list below ends the wait with a definite
    // "no records".
    if (!rid || !flags || !questions || !answers || *rid != id || !(*flags & 0x8000)) {
        return std::nullopt;
    }
    QList<RawRecord> records;
    if ((*flags & 0x000F) != 0) {  // NXDOMAIN, SERVFAIL …: no records
        return records;
    }
    // The header is six 16-bit fields, 12 bytes; after each question's name follow type and class,
    // 4 bytes.
    qsizetype at = 12;
    for (int i = 0; i < *questions; ++i) {
        if (!decodeName(m, at)) {
            return std::nullopt;
        }
        at += 4;
    }
    for (int i = 0; i < *answers; ++i) {
        if (!decodeName(m, at)) {
            return std::nullopt;
        }
        // After the name come type (2 bytes), class (2), TTL (4) and length (2). With the name
        // ending at 40, the length is read at 48 and the data starts at 50.
        const auto type = readU16(m, at);
        const auto length = readU16(m, at + 8);
        if (!type || !length || at + 10 + *length > m.size()) {
            return std::nullopt;
        }
        records.append({*type, at + 10, *length});
        at += 10 + *length;
    }
    return records;
}

struct Answer {
    QByteArray message;
    QList<RawRecord> records;
};

// Sends the query to the given server and waits for its answer records.
QCoro::Task<Answer> ask(QString name, quint16 type, Resolver resolver) {
    // resolver.server must hold a value; lookupSrv() and lookupMx() check it before calling. The
    // random id lets parseResponse() match the answer to this query.
    const quint16 id = quint16(QRandomGenerator::system()->generate());
    const QByteArray query = encodeQuery(id, name, type);
    if (query.isEmpty()) {
        co_return {};
    }
    QUdpSocket socket;
    const bool v6 = resolver.server->protocol() == QAbstractSocket::IPv6Protocol;
    if (!socket.bind(v6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4, 0)) {
        co_return {};
    }
    if (socket.writeDatagram(query, *resolver.server, resolver.port) != query.size()) {
        co_return {};
    }
    // One fixed deadline: datagrams that are discarded below do not prolong the wait.
    const auto deadline = Clock::now() + resolver.timeout;
    while (true) {
        // Drained before waiting, because readyRead() may not fire again for datagrams that are
        // already queued.
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram();
            if (datagram.senderAddress().isEqual(*resolver.server) &&
                datagram.senderPort() == resolver.port) {
                const QByteArray data = datagram.data();
                if (auto records = parseResponse(data, id)) {
                    co_return Answer{data, *records};
                }
            }
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            co_return {};
        }
        const auto fired = co_await qCoro(&socket, &QIODevice::readyRead, left);
        if (!fired.has_value()) {
            co_return {};
        }
    }
}

// Runs a QDnsLookup of the system's resolver; false on failure or time-out.
QCoro::Task<bool> systemLookup(QDnsLookup& lookup, milliseconds timeout) {
    lookup.lookup();
    if (!lookup.isFinished()) {
        const auto done = co_await qCoro(&lookup, &QDnsLookup::finished, timeout);
        if (!done.has_value()) {
            lookup.abort();
            co_return false;
        }
    }
    co_return lookup.error() == QDnsLookup::NoError;
}

// Turns "mx.example.com." into "mx.example.com" and the root "." into an empty string, which
// preferredSrv() takes for no service.
QString withoutRootDot(QString name) {
    if (name.endsWith(u'.')) {
        name.chop(1);
    }
    return name;
}

}  // namespace

// "example.com" becomes 7, "example", 3, "com", 0. An empty result means failure: an empty or
// over-long label, or one outside Latin-1, which toLatin1() would alter and the comparison
// exposes.
QByteArray encodeName(const QString& name) {
    QByteArray out;
    for (const QString& label : withoutRootDot(name).split(u'.')) {
        const QByteArray bytes = label.toLatin1();
        if (bytes.isEmpty() || bytes.size() > 63 || label != QString::fromLatin1(bytes)) {
            return {};
        }
        out += char(bytes.size());
        out += bytes;
    }
    out += '\0';
    return out;
}

// Follows pointers within message but moves offset just past the name's own bytes, where the
// caller reads on. Bytes C0 0C at 50 continue at 12, and offset becomes 52.
std::optional<QString> decodeName(const QByteArray& message, qsizetype& offset) {
    QStringList labels;
    qsizetype at = offset;
    bool jumped = false;
    for (int steps = 0; steps < kMaxNameSteps; ++steps) {
        if (at >= message.size()) {
            return std::nullopt;
        }
        const uchar length = uchar(message[at]);
        if ((length & 0xC0) == 0xC0) {  // a pointer to an earlier name
            const auto pointer = readU16(message, at);
            if (!pointer) {
                return std::nullopt;
            }
            if (!jumped) {
                offset = at + 2;
            }
            jumped = true;
            at = *pointer & 0x3FFF;
            continue;
        }
        if (length & 0xC0) {
            return std::nullopt;
        }
        if (length == 0) {
            if (!jumped) {
                offset = at + 1;
            }
            return labels.join(u'.');
        }
        if (at + 1 + length > message.size()) {
            return std::nullopt;
        }
        labels.append(QString::fromLatin1(message.mid(at + 1, length)));
        at += 1 + length;
    }
    return std::nullopt;
}

// Lowest priority first, then highest weight: of (10, 5), (10, 20) and (20, 100), given as
// priority and weight, the second wins.
std::optional<SrvRecord> preferredSrv(const QList<SrvRecord>& records) {
    std::optional<SrvRecord> best;
    for (const SrvRecord& r : records) {
        if (!best || r.priority < best->priority ||
            (r.priority == best->priority && r.weight > best->weight)) {
            best = r;
        }
    }
    // An empty target, the "." of the record, says the service is not offered; the best record
    // alone decides, and no other is tried.
    if (!best || best->target.isEmpty() || best->port == 0) {
        return std::nullopt;
    }
    return best;
}

QCoro::Task<QList<SrvRecord>> lookupSrv(QString name, Resolver resolver) {
    QList<SrvRecord> out;
    if (!resolver.server) {
        QDnsLookup lookup(QDnsLookup::SRV, name);
        if (co_await systemLookup(lookup, resolver.timeout)) {
            for (const QDnsServiceRecord& r : lookup.serviceRecords()) {
                out.append({withoutRootDot(r.target()), r.port(), r.priority(), r.weight()});
            }
        }
        co_return out;
    }
    const Answer answer = co_await ask(name, typeSrv, resolver);
    const QByteArray& m = answer.message;
    for (const RawRecord& r : answer.records) {
        const auto priority = readU16(m, r.data);
        const auto weight = readU16(m, r.data + 2);
        const auto port = readU16(m, r.data + 4);
        qsizetype at = r.data + 6;
        const auto target = decodeName(m, at);
        // Other types, such as a CNAME in the same answer, are dropped here. 7 is three 16-bit
        // fields plus at least one byte of name.
        if (r.type == typeSrv && r.length >= 7 && priority && weight && port && target) {
            out.append({*target, *port, *priority, *weight});
        }
    }
    co_return out;
}

QCoro::Task<QList<MxRecord>> lookupMx(QString name, Resolver resolver) {
    QList<MxRecord> out;
    if (!resolver.server) {
        QDnsLookup lookup(QDnsLookup::MX, name);
        if (co_await systemLookup(lookup, resolver.timeout)) {
            for (const QDnsMailExchangeRecord& r : lookup.mailExchangeRecords()) {
                out.append({withoutRootDot(r.exchange()), r.preference()});
            }
        }
        co_return out;
    }
    const Answer answer = co_await ask(name, typeMx, resolver);
    const QByteArray& m = answer.message;
    for (const RawRecord& r : answer.records) {
        const auto preference = readU16(m, r.data);
        qsizetype at = r.data + 2;
        const auto exchange = decodeName(m, at);
        // 3 is the 16-bit preference plus at least one byte of name.
        if (r.type == typeMx && r.length >= 3 && preference && exchange) {
            out.append({*exchange, *preference});
        }
    }
    co_return out;
}

}  // namespace quorvel::dns
