#pragma once

// Errors of the IMAP client beyond the transport's own (core/errors.h).

#include <QByteArray>
#include <QString>

#include "core/errors.h"

namespace quorvel::imap {

// The server refused a command: a tagged NO or BAD. The text form carries the command
// name, the status, the response code and the server's own text, for example
// "IMAP SELECT: NO [NONEXISTENT] Mailbox doesn't exist: Foo".
class ImapError : public Error {
public:
    ImapError(QByteArray command, QByteArray status, QByteArray code, QString serverText)
        : Error(describe(command, status, code, serverText)),
          command_(std::move(command)),
          status_(std::move(status)),
          code_(std::move(code)),
          serverText_(std::move(serverText)) {}

    const QByteArray& command() const { return command_; }
    const QByteArray& status() const { return status_; }  // "NO" or "BAD"
    const QByteArray& code() const { return code_; }      // response code name, may be empty
    const QString& serverText() const { return serverText_; }

private:
    static QString describe(const QByteArray& command, const QByteArray& status,
                            const QByteArray& code, const QString& text) {
        QString s = QStringLiteral("IMAP ") + QString::fromLatin1(command) + QStringLiteral(": ") +
                    QString::fromLatin1(status);
        if (!code.isEmpty()) {
            s += QStringLiteral(" [") + QString::fromLatin1(code) + u']';
        }
        if (!text.isEmpty()) {
            s += u' ' + text;
        }
        return s;
    }

    QByteArray command_;
    QByteArray status_;
    QByteArray code_;
    QString serverText_;
};

// Bytes from the server that do not follow the protocol's grammar. `line` counts the
// stream's lines from 1, `offset` the bytes into that line from 0.
class ParseError : public ProtocolError {
public:
    ParseError(QString what, qint64 line, qint64 offset)
        : ProtocolError(QStringLiteral("IMAP: unreadable server response at line ") +
                        QString::number(line) + QStringLiteral(", offset ") +
                        QString::number(offset) + QStringLiteral(": ") + what),
          detail_(std::move(what)),
          line_(line),
          offset_(offset) {}

    const QString& detail() const { return detail_; }
    qint64 line() const { return line_; }
    qint64 offset() const { return offset_; }

private:
    QString detail_;
    qint64 line_;
    qint64 offset_;
};

// A response whose bytes were framed (its lines and literals are complete) but that
// breaks the grammar: the stream is still in step after it. `tag` is the tag it starts
// with, empty for an untagged response or a continuation request.
class MalformedResponse : public ParseError {
public:
    MalformedResponse(const ParseError& error, QByteArray tag)
        : ParseError(error), tag_(std::move(tag)) {}

    const QByteArray& tag() const { return tag_; }

private:
    QByteArray tag_;
};

// A command argument that cannot be sent as asked (a line break or NUL inside a text
// argument, a flag that is not a flag). Nothing was sent.
class ArgumentError : public Error {
    using Error::Error;
};

}  // namespace quorvel::imap
