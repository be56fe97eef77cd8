#pragma once

// A loopback server that plays a conversation script, one step a line, for the
// behaviour a real server will not show on demand:
//   "S: text"  the server sends text and CRLF
//   "S= text"  the server sends text as it is (\r and \n written as escapes)
//   "C: text"  the next line the client sends must be exactly text
//   "CLOSE"    the server closes the connection; the script goes on with the next one
//   "ACCEPT"   the script goes on with the next connection (the old one stays open)
//   "WAIT"     the server stops answering (until proceed())
// The first connection is taken implicitly.

#include <QTcpServer>
#include <QTcpSocket>

namespace quorvel::test {

using namespace Qt::Literals::StringLiterals;

class ScriptedServer : public QObject {
public:
    explicit ScriptedServer(QStringList script) : script_(std::move(script)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { pump(); });
    }

    quint16 port() const { return server_.serverPort(); }
    bool finished() const { return step_ >= script_.size(); }
    int connections() const { return connections_; }
    const QStringList& failures() const { return failures_; }
    const QList<QByteArray>& received() const { return received_; }
    // True while the script stands at a "WAIT".
    bool waiting() const { return step_ < script_.size() && script_[step_] == u"WAIT"_s; }
    // Goes on past the "WAIT" the script stands at.
    void proceed() {
        if (waiting()) {
            ++step_;
            pump();
        }
    }
    // Where the script stands, for failure messages.
    QString position() const {
        return step_ < script_.size() ? u"step %1: %2"_s.arg(step_).arg(script_[step_]) : u"end"_s;
    }

private:
    void pump() {
        while (step_ < script_.size()) {
            const QString& line = script_[step_];
            if (line == u"WAIT"_s) {
                return;
            }
            if (!socket_) {
                if (!server_.hasPendingConnections()) {
                    return;
                }
                socket_ = server_.nextPendingConnection();
                ++connections_;
                QTcpSocket* socket = socket_;
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    if (socket == socket_) {
                        pump();
                    }
                });
                continue;
            }
            if (line.startsWith(u"S: "_s)) {
                socket_->write(line.mid(3).toUtf8() + "\r\n");
            } else if (line.startsWith(u"S= "_s)) {
                QString text = line.mid(3);
                text.replace(u"\\r"_s, u"\r"_s).replace(u"\\n"_s, u"\n"_s);
                socket_->write(text.toUtf8());
            } else if (line.startsWith(u"C: "_s)) {
                if (!socket_->canReadLine()) {
                    return;
                }
                QByteArray got = socket_->readLine();
                while (got.endsWith('\n') || got.endsWith('\r')) {
                    got.chop(1);
                }
                received_.append(got);
                const QByteArray expected = line.mid(3).toUtf8();
                if (got != expected) {
                    failures_.append(u"expected \""_s + QString::fromUtf8(expected) +
                                     u"\", got \""_s + QString::fromUtf8(got) + u'"');
                    socket_->abort();
                    step_ = int(script_.size());
                    return;
                }
            } else if (line == u"CLOSE"_s) {
                socket_->flush();
                socket_->disconnectFromHost();
                socket_ = nullptr;
            } else if (line == u"ACCEPT"_s) {
                socket_ = nullptr;
            } else {
                failures_.append(u"bad script line: "_s + line);
                step_ = int(script_.size());
                return;
            }
            ++step_;
        }
    }

    QTcpServer server_;
    QStringList script_;
    QTcpSocket* socket_ = nullptr;
    int step_ = 0;
    int connections_ = 0;
    QStringList failures_;
    QList<QByteArray> received_;
};

}  // namespace quorvel::test
