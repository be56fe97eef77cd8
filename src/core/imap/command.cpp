#include "core/imap/command.h"

#include <algorithm>

#include "core/imap/imap_errors.h"
#include "core/imap/imap_types.h"
#include "core/imap/utf7.h"

namespace quorvel::imap {

using namespace Qt::Literals::StringLiterals;

Command::Command(QByteArrayView verb) : verb_(verb.toByteArray()) {
    pieces_.append(Piece{verb_, {}, false});
}

void Command::separator() {
    // Every argument follows a space, also the first one after a literal.
    QByteArray& text = pieces_.last().text;
    if (!text.isEmpty() || pieces_.size() > 1) {
        text += ' ';
    }
}

Command& Command::raw(QByteArrayView text) {
    if (text.contains('\r') || text.contains('\n') || text.contains('\0')) {
        throw ArgumentError(u"IMAP: a line break inside a command"_s);
    }
    separator();
    pieces_.last().text += text;
    return *this;
}

Command& Command::number(qint64 n) {
    separator();
    pieces_.last().text += QByteArray::number(n);
    return *this;
}

Command& Command::set(QList<qint64> numbers) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    QByteArray out;
    for (qsizetype i = 0; i < numbers.size();) {
        qsizetype j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) {
            ++j;
        }
        if (!out.isEmpty()) {
            out += ',';
        }
        out += QByteArray::number(numbers[i]);
        if (j > i) {
            out += ':' + QByteArray::number(numbers[j]);
        }
        i = j + 1;
    }
    separator();
    pieces_.last().text += out;
    return *this;
}

Command& Command::range(qint64 from, qint64 to) {
    separator();
    pieces_.last().text +=
        QByteArray::number(from) + ':' + (to < 0 ? QByteArray("*") : QByteArray::number(to));
    return *this;
}

Command& Command::string(QByteArrayView bytes) {
    bool sevenBit = true;
    for (char c : bytes) {
        if (c == '\r' || c == '\n' || c == '\0') {
            throw ArgumentError(u"IMAP: a line break or NUL inside a text argument"_s);
        }
        if (uchar(c) >= 0x80) {
            sevenBit = false;
        }
    }
    if (!sevenBit) {
        return literal(bytes.toByteArray());
    }
    separator();
    QByteArray& text = pieces_.last().text;
    text += '"';
    for (char c : bytes) {
        if (c == '"' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    text += '"';
    return *this;
}

Command& Command::mailbox(const QString& path) {
    return string(QByteArrayView(encodeMailboxName(path)));
}

Command& Command::flagList(const QStringList& flags) {
    QByteArray out = "(";
    for (const QString& flag : flags) {
        const QByteArray f = flag.toUtf8();
        const qsizetype start = f.startsWith('\\') ? 1 : 0;
        const bool valid = f.size() > start && std::all_of(f.begin() + start, f.end(), [](char c) {
                               return isAtomChar(uchar(c));
                           });
        if (!valid) {
            throw ArgumentError(u"IMAP: not a flag: "_s + flag);
        }
        if (out.size() > 1) {
            out += ' ';
        }
        out += f;
    }
    out += ')';
    separator();
    pieces_.last().text += out;
    return *this;
}

Command& Command::literal(QByteArray data) {
    separator();
    Piece& last = pieces_.last();
    last.literal = std::move(data);
    last.hasLiteral = true;
    pieces_.append(Piece{});
    return *this;
}

}  // namespace quorvel::imap
