#pragma once

// A loopback TCP proxy in front of a real server that cuts or stalls a connection after
// a number of bytes, in either direction: the link that drops in the middle of a
// transfer, the server that stops answering. Bytes are counted from the start of the
// stream, or from the first place where a marker appears in it (a protocol word such as
// "APPEND", on a connection without TLS), so a fault lands at the same point of the
// conversation in every run.

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <optional>

namespace quorvel::test {

class FaultProxy : public QObject {
public:
    enum class Direction { toServer, toClient };
    enum class Kind {
        cut,    // both sides are closed at once
        stall,  // nothing more goes that way; the connection stays open
    };
    struct Fault {
        Direction direction = Direction::toClient;
        Kind kind = Kind::cut;
        QByteArray marker;      // empty: count from the stream's start
        qint64 afterBytes = 0;  // bytes let through from the marker's first byte on
        int connection = 1;     // the n-th connection made through the proxy; 0: every one
    };

    FaultProxy(QString host, quint16 port) : host_(std::move(host)), port_(port) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
    }

    quint16 port() const { return server_.serverPort(); }
    // A fault applies from the next bytes on, also to connections already open.
    void addFault(const Fault& fault) { faults_.append(fault); }
    void clearFaults() { faults_.clear(); }
    // Connections accepted so far, those still open, and faults that struck.
    int connections() const { return connections_; }
    int open() const {
        int n = 0;
        for (const auto& link : links_) {
            n += link->client && link->client->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        }
        return n;
    }
    int struck() const { return struck_; }
    // Everything let through one way, over all connections.
    const QByteArray& passed(Direction direction) const {
        return direction == Direction::toServer ? toServer_ : toClient_;
    }

private:
    struct Pipe {
        Direction direction = Direction::toServer;
        qint64 passed = 0;     // bytes let through
        qint64 markerAt = -1;  // stream position of the marker, once seen
        QByteArray tail;       // the last bytes, to find a marker split across reads
        bool stalled = false;
    };
    struct Link {
        int number = 0;
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
        QByteArray early;  // from the client before the server connection stood
        Pipe up;           // client → server
        Pipe down;         // server → client
    };

    void accept() {
        while (QTcpSocket* client = server_.nextPendingConnection()) {
            ++connections_;
            auto link = std::make_shared<Link>();
            link->number = connections_;
            link->client = client;
            link->server = new QTcpSocket(this);
            link->down.direction = Direction::toClient;
            links_.append(link);
            Link* l = link.get();
            QObject::connect(client, &QTcpSocket::readyRead, this, [this, l] {
                const QByteArray data = l->client->readAll();
                if (l->server->state() == QAbstractSocket::ConnectedState) {
                    forward(*l, l->up, data, l->server);
                } else {
                    l->early += data;
                }
            });
            QObject::connect(l->server, &QTcpSocket::connected, this, [this, l] {
                forward(*l, l->up, std::exchange(l->early, {}), l->server);
            });
            QObject::connect(l->server, &QTcpSocket::readyRead, this,
                             [this, l] { forward(*l, l->down, l->server->readAll(), l->client); });
            QObject::connect(client, &QTcpSocket::disconnected, this, [l] {
                if (l->server) {
                    l->server->disconnectFromHost();
                }
            });
            QObject::connect(l->server, &QTcpSocket::disconnected, this, [l] {
                if (l->client) {
                    l->client->disconnectFromHost();
                }
            });
            l->server->connectToHost(host_, port_);
        }
    }

    void forward(Link& link, Pipe& pipe, QByteArray data, QTcpSocket* to) {
        if (pipe.stalled || data.isEmpty() || !to) {
            return;
        }
        qint64 allowed = data.size();
        const Fault* fault = nullptr;
        for (const Fault& f : faults_) {
            if (f.direction == pipe.direction &&
                (f.connection == 0 || f.connection == link.number)) {
                fault = &f;
                break;
            }
        }
        if (fault) {
            const Fault& f = *fault;
            if (!f.marker.isEmpty() && pipe.markerAt < 0) {
                const QByteArray seen = pipe.tail + data;
                const qsizetype at = seen.indexOf(f.marker);
                if (at >= 0) {
                    pipe.markerAt = pipe.passed - pipe.tail.size() + at;
                }
                pipe.tail = seen.right(f.marker.size() - 1);
            }
            if (f.marker.isEmpty() || pipe.markerAt >= 0) {
                const qint64 limit = std::max<qint64>(pipe.markerAt, 0) + f.afterBytes;
                allowed = std::clamp<qint64>(limit - pipe.passed, 0, data.size());
            }
        }
        if (allowed > 0) {
            to->write(data.left(allowed));
            pipe.passed += allowed;
            (pipe.direction == Direction::toServer ? toServer_ : toClient_) += data.left(allowed);
        }
        if (allowed == data.size()) {
            return;
        }
        ++struck_;
        if (fault->kind == Kind::stall) {
            pipe.stalled = true;
            return;
        }
        // What was let through still arrives; then the link is gone.
        QTcpSocket* other = to == link.client ? link.server : link.client;
        if (other) {
            other->abort();
        }
        to->disconnectFromHost();
    }

    QString host_;
    quint16 port_;
    QTcpServer server_;
    QList<Fault> faults_;
    QList<std::shared_ptr<Link>> links_;
    int connections_ = 0;
    int struck_ = 0;
    QByteArray toServer_;
    QByteArray toClient_;
};

}  // namespace quorvel::test
