#pragma once

// Helpers of the reader's tests: a loopback HTTP server that stands for every remote
// host a message names, and the main() of a test program that shows mail.

#include <QApplication>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "ui/reader/web_engine.h"

namespace quorvel::test {

// A loopback HTTP server that counts connections and records every request it gets:
// its target and what kind of load the browser said it was (Sec-Fetch-Dest). It answers
// 404 at once, so a page that loads from it finishes quickly; a silent one never answers.
class Tripwire : public QObject {
public:
    struct Hit {
        QByteArray target;
        QByteArray dest;  // Sec-Fetch-Dest: "image", "style", "document", …
    };

    explicit Tripwire(bool silent = false) : silent_(silent) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* peer = server_.nextPendingConnection()) {
                ++connections;
                connect(peer, &QTcpSocket::readyRead, peer, [this, peer] { read(peer); });
                connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
            }
        });
    }

    quint16 port() const { return server_.serverPort(); }
    QString base() const { return QStringLiteral("http://127.0.0.1:") + QString::number(port()); }
    // `html` with "{{REMOTE}}" and "{{PORT}}" pointing here.
    QString aim(QString html) const {
        return html.replace(QStringLiteral("{{REMOTE}}"), base())
            .replace(QStringLiteral("{{PORT}}"), QString::number(port()));
    }

    int connections = 0;
    QList<Hit> hits;

private:
    void read(QTcpSocket* peer) {
        QByteArray& buffer = buffers_[peer];
        buffer += peer->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        Hit hit;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        hit.target = lines.value(0).trimmed();
        for (const QByteArray& line : lines) {
            if (line.toLower().startsWith("sec-fetch-dest:")) {
                hit.dest = line.mid(15).trimmed();
            }
        }
        buffers_.remove(peer);
        hits.append(hit);
        if (!silent_) {
            peer->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            peer->disconnectFromHost();
        }
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    bool silent_;
};

}  // namespace quorvel::test

// main() of a test program that shows mail: the reader's scheme is registered before
// the application exists.
#define QV_READER_TEST_MAIN(TestClass)           \
    int main(int argc, char* argv[]) {           \
        ::quorvel::registerMailScheme();         \
        QApplication app(argc, argv);            \
        app.setAttribute(Qt::AA_Use96Dpi, true); \
        TestClass test;                          \
        QTEST_SET_MAIN_SOURCE_PATH               \
        return QTest::qExec(&test, argc, argv);  \
    }
