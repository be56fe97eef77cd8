#include "core/imap/utf7.h"

namespace quorvel::imap {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == ',') {
        return 63;
    }
    return -1;
}

void encodeRun(QByteArray& out, QStringView run) {
    out += '&';
    quint32 bits = 0;
    int count = 0;
    for (QChar ch : run) {
        const char16_t unit = ch.unicode();
        bits = (bits << 16) | unit;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3f];
        }
    }
    if (count > 0) {
        out += kAlphabet[(bits << (6 - count)) & 0x3f];
    }
    out += '-';
}

// Decodes the base64 run between "&" and "-"; false when it is not valid.
bool decodeRun(QByteArrayView run, QString& out) {
    quint32 bits = 0;
    int count = 0;
    QString units;
    for (char c : run) {
        const int v = sextet(c);
        if (v < 0) {
            return false;
        }
        bits = (bits << 6) | quint32(v);
        count += 6;
        if (count >= 16) {
            count -= 16;
            units += QChar(char16_t((bits >> count) & 0xffff));
        }
    }
    // Leftover bits must be zero padding of less than one sextet's worth.
    if (count >= 6 || (bits & ((1u << count) - 1)) != 0 || units.isEmpty()) {
        return false;
    }
    // A shifted run never encodes printable ASCII, and its UTF-16 must be well formed.
    for (qsizetype i = 0; i < units.size(); ++i) {
        const QChar u = units.at(i);
        if (u.unicode() >= 0x20 && u.unicode() <= 0x7e) {
            return false;
        }
        if (u.isHighSurrogate()) {
            if (i + 1 >= units.size() || !units.at(i + 1).isLowSurrogate()) {
                return false;
            }
            ++i;
        } else if (u.isLowSurrogate()) {
            return false;
        }
    }
    out += units;
    return true;
}

}  // namespace

QByteArray encodeMailboxName(const QString& name) {
    QByteArray out;
    out.reserve(name.size() + 8);
    qsizetype i = 0;
    while (i < name.size()) {
        const char16_t c = name.at(i).unicode();
        if (c == u'&') {
            out += "&-";
            ++i;
        } else if (c >= 0x20 && c <= 0x7e) {
            out += char(c);
            ++i;
        } else {
            qsizetype j = i;
            while (j < name.size() &&
                   !(name.at(j).unicode() >= 0x20 && name.at(j).unicode() <= 0x7e)) {
                ++j;
            }
            encodeRun(out, QStringView(name).mid(i, j - i));
            i = j;
        }
    }
    return out;
}

QString decodeMailboxName(QByteArrayView wire) {
    QString out;
    out.reserve(wire.size());
    qsizetype i = 0;
    while (i < wire.size()) {
        const char c = wire[i];
        if (uchar(c) >= 0x80) {
            return QString::fromUtf8(wire);
        }
        if (c != '&') {
            out += QLatin1Char(c);
            ++i;
            continue;
        }
        const qsizetype end = wire.indexOf('-', i + 1);
        if (end < 0) {
            return QString::fromUtf8(wire);
        }
        if (end == i + 1) {
            out += u'&';
        } else if (!decodeRun(wire.sliced(i + 1, end - i - 1), out)) {
            return QString::fromUtf8(wire);
        }
        i = end + 1;
    }
    return out;
}

}  // namespace quorvel::imap
