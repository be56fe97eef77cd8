#pragma once

// An IMAP command built from typed arguments. Protocol words come from the program;
// every text that came from a user or a server (folder names, search words,
// Message-IDs, logins, passwords) goes through string() or mailbox(), which quote it
// or send it as a literal, and refuse CR, LF and NUL, so such text can never end the
// command line or start another one.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quorvel::imap {

class Command {
public:
    // `verb` is the command name, possibly with a prefix ("UID FETCH").
    explicit Command(QByteArrayView verb);

    // Protocol text of the program itself (item lists, search keys). Raises
    // ArgumentError when it holds a line break.
    Command& raw(QByteArrayView text);
    Command& number(qint64 n);
    // A UID or sequence set of exactly these numbers, runs written as ranges ("3:5,9").
    Command& set(QList<qint64> numbers);
    // "a:b", or "a:*" when `to` is negative.
    Command& range(qint64 from, qint64 to);
    // Quoted when it is 7-bit text, a literal otherwise.
    Command& string(QByteArrayView bytes);
    Command& string(const QString& text) { return string(QByteArrayView(text.toUtf8())); }
    // A folder path, in modified UTF-7.
    Command& mailbox(const QString& path);
    // "(\Seen \Draft)"; raises ArgumentError for anything that is not a flag.
    Command& flagList(const QStringList& flags);
    // Always a literal: message data for APPEND.
    Command& literal(QByteArray data);

    const QByteArray& verb() const { return verb_; }

    // The command text split at its literals: each piece's text is followed by the
    // literal (when hasLiteral), the last piece ends the command.
    struct Piece {
        QByteArray text;
        QByteArray literal;
        bool hasLiteral = false;
    };
    const QList<Piece>& pieces() const { return pieces_; }

private:
    void separator();

    QByteArray verb_;
    QList<Piece> pieces_;
};

}  // namespace quorvel::imap
