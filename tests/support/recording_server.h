/*
 * Accepts loopback connections, gathers the bytes of each until a whole request is there, records
 * it, and then answers, withholds the answer or breaks it off on purpose. Data runs from onData
 * through reply to send, while release later serves the sockets that a silent reply left in held.
 * All of this happens in Qt signal handlers, so the event loop must run while a client talks to
 * the server. The free functions at the end build reply bodies and read the prompt back out of a
 * recorded request.
 */
#pragma once

// A loopback HTTP/1.1 server that records every request it receives and answers each
// with a prepared response: the stand-in for an AI provider in tests.

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <optional>

#include "core/models/json.h"

namespace quorvel::test {

using namespace Qt::Literals::StringLiterals;

struct Answer {
    // respond sends the whole body and closes, silent leaves the socket open without a byte,
    // trickle drips into an unfinished body, and cutShort closes before the declared length is
    // reached.
    enum Mode { respond, silent, trickle, cutShort };
    Mode mode = respond;
    int status = 200;
    QByteArray reason = "OK";
    QByteArray contentType = "application/json";
    QByteArray body;
    // Each line must end in CRLF, because send puts "Connection: close" directly behind it.
    QByteArray extraHeaders;  // complete header lines
};

// The reason keeps its default, so a status of 500 goes out as "HTTP/1.1 500 OK".
inline Answer jsonAnswer(const QByteArray& body, int status = 200) {
    Answer a;
    a.status = status;
    a.body = body;
    return a;
}

// One request as it arrived on the wire.
struct Recorded {
    QByteArray requestLine;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // Lower-cased, in order of arrival, with repeated headers kept.
    QList<QByteArray> names() const {
        QList<QByteArray> out;
        for (const auto& h : headers) {
            out.append(h.first.toLower());
        }
        return out;
    }
    // The first match wins when a header is repeated. nullopt means absent, which differs from a
    // header with an empty value.
    std::optional<QByteArray> header(const QByteArray& name) const {
        for (const auto& h : headers) {
            if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
                return h.second;
            }
        }
        return std::nullopt;
    }
    // Rebuilt from the parsed parts, so spacing around header values is normalized rather than
    // copied from the wire.
    QByteArray raw() const {
        QByteArray out = requestLine + "\r\n";
        for (const auto& h : headers) {
            out += h.first + ": " + h.second + "\r\n";
        }
        return out + "\r\n" + body;
    }
};

// An HTTP/1.1 server on a loopback port that records every request it receives and
// answers each with `answer`.
class RecordingServer {
public:
    RecordingServer() {
        QVERIFY(server_.listen(QHostAddress::LocalHost));
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                // One buffer per connection, kept alive by the lambda, carries a partial request
                // from one readyRead to the next.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket, buffer] { onData(socket, *buffer); });
            }
        });
    }

    QString url() const { return u"http://127.0.0.1:"_s + QString::number(server_.serverPort()); }
    quint16 port() const { return server_.serverPort(); }

    // Answers the requests held so far (by a silent server) with `late`.
    void release(const Answer& late) {
        // Emptying held first means no request is answered twice. A QPointer is null when its
        // socket has been deleted in the meantime.
        for (const QPointer<QTcpSocket>& socket : std::exchange(held, {})) {
            if (socket) {
                send(socket, late);
            }
        }
    }

    // Read when a request is complete, so a test can change it between requests.
    Answer answer;
    QList<Recorded> requests;
    QList<QPointer<QTcpSocket>> held;
    int connections = 0;

private:
    void onData(QTcpSocket* socket, QByteArray& buffer) {
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        Recorded r;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        r.requestLine = lines.value(0).trimmed();
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Splitting at LF leaves a CR on the lines, except on the last, where left(end)
            // already cut it off.
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            r.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            if (line.left(colon).compare("content-length", Qt::CaseInsensitive) == 0) {
                length = line.mid(colon + 1).trimmed().toLongLong();
            }
        }
        // The body starts at end + 4, behind the blank line. With end = 100 and a length of 20,
        // nothing is recorded below 124 bytes, and the next readyRead parses the headers afresh.
        // Without Content-Length the body counts as empty.
        if (buffer.size() < end + 4 + length) {
            return;
        }
        r.body = buffer.mid(end + 4, length);
        buffer.clear();
        requests.append(r);
        reply(socket);
    }

    void reply(QTcpSocket* socket) {
        if (answer.mode == Answer::silent) {
            held.append(socket);
            return;
        }
        send(socket, answer);
    }

    void send(QTcpSocket* socket, const Answer& answer) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + answer.reason +
                          "\r\nContent-Type: " + answer.contentType + "\r\n" + answer.extraHeaders +
                          "Connection: close\r\n";
        if (answer.mode == Answer::trickle) {
            // Always a little more, never all of it.
            socket->write(head + "Content-Length: 100000\r\n\r\n{\"content\":\"");
            // As a child of the socket, the timer ends with it. After the 12 bytes above, 99,988
            // remain, about 33 minutes at one per 20 ms.
            auto* drip = new QTimer(socket);
            QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
            drip->start(20);
            return;
        }
        if (answer.mode == Answer::cutShort) {
            // Declares 1000 bytes but sends 11 before closing, so the client sees a truncated
            // body.
            socket->write(head + "Content-Length: 1000\r\n\r\n{\"content\":");
            socket->flush();
            socket->disconnectFromHost();
            return;
        }
        socket->write(head + "Content-Length: " + QByteArray::number(answer.body.size()) +
                      "\r\n\r\n" + answer.body);
        // Closes only after the pending bytes are written.
        socket->disconnectFromHost();
    }

    QTcpServer server_;
};

// An answer of Anthropic's Messages API with one text block.
inline QByteArray anthropicText(const QString& text) {
    // The shape is {"content":[{"type":"text","text":…}],"stop_reason":"end_turn"}.
    JsonOut out;
    out.startObject();
    out.key("content");
    out.startArray();
    out.startObject();
    out.key("type");
    out.string("text");
    out.key("text");
    out.string(text);
    out.endObject();
    out.endArray();
    out.key("stop_reason");
    out.string("end_turn");
    out.endObject();
    return out.bytes();
}

// The user prompt of a recorded request: the last entry of "messages".
inline QString sentPrompt(const Recorded& r) {
    auto doc = parseJson(r.body);
    if (!doc || !doc->IsObject()) {
        return QStringLiteral("<no JSON>");
    }
    const JsonValue& messages = (*doc)["messages"];
    return json::toQString(messages[messages.Size() - 1]["content"]);
}

// The body of a gateway's chat answer carrying `text`, as the AI client reads it.
inline QByteArray gatewayAnswer(const QString& text) {
    // The shape is {"choices":[{"message":{"content":…}}]}.
    JsonOut out;
    out.startObject();
    out.key("choices");
    out.startArray();
    out.startObject();
    out.key("message");
    out.startObject();
    out.key("content");
    out.string(text);
    out.endObject();
    out.endObject();
    out.endArray();
    out.endObject();
    return out.bytes();
}

}  // namespace quorvel::test
