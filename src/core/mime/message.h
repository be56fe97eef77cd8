#pragma once

// A parsed or built MIME message (GMime underneath). Copies share the same message.

#include <QByteArray>
#include <QString>
#include <optional>

#include "core/mime/gmime.h"

namespace quorvel::mime {

class Message {
public:
    Message() = default;
    explicit Message(GPtr<GMimeMessage> message) : message_(std::move(message)) {}

    // Parses an RFC 5322 source. Never fails: a source GMime cannot make sense of
    // gives a null message. An address header whose groups nest deeper than any real
    // one (GMime reads them recursively) is kept as text under "X-Unparsed-" + its name.
    static Message parse(const QByteArray& source);

    bool isNull() const { return !message_; }
    GMimeMessage* get() const { return message_.get(); }

    // The message rendered back to its MIME source.
    QByteArray render() const;

    // Sets the Message-Id header; `id` may come with or without its angle brackets.
    void setMessageId(const QString& id);

    // The first header of that name, decoded (RFC 2047); none when absent.
    std::optional<QString> header(const char* name) const;

private:
    GPtr<GMimeMessage> message_;
};

}  // namespace quorvel::mime
