#pragma once

// SRV and MX look-ups for server discovery. With a given name server they are asked
// over UDP by our own small client (so tests can point them at a loopback server on
// any port); without one the system's resolver answers through QDnsLookup. Every
// failure, time-out or malformed answer gives an empty list.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <chrono>
#include <optional>

namespace quorvel::dns {

using std::chrono::milliseconds;

enum RecordType : quint16 { typeMx = 15, typeSrv = 33 };

struct SrvRecord {
    QString target;  // empty when the domain says the service is not offered (".")
    quint16 port = 0;
    quint16 priority = 0;
    quint16 weight = 0;
};

struct MxRecord {
    QString exchange;
    quint16 preference = 0;
};

struct Resolver {
    std::optional<QHostAddress> server;  // none: the system's resolver
    quint16 port = 53;
    milliseconds timeout{3000};
};

QCoro::Task<QList<SrvRecord>> lookupSrv(QString name, Resolver resolver);
QCoro::Task<QList<MxRecord>> lookupMx(QString name, Resolver resolver);

// The record a client should use first: lowest priority, then highest weight; none when
// the list is empty or its best record says "not offered".
std::optional<SrvRecord> preferredSrv(const QList<SrvRecord>& records);

// ---- DNS wire format (RFC 1035), shared with the loopback server of the tests ----

// A name as length-prefixed labels ending in the root label; empty when a label is
// empty or longer than 63 bytes.
QByteArray encodeName(const QString& name);

// Reads a (possibly compressed) name at `offset`; advances `offset` past it in the
// message. None when the name runs out of the message or loops.
std::optional<QString> decodeName(const QByteArray& message, qsizetype& offset);

}  // namespace quorvel::dns
