#include "ui/widgets/shared.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextEdit>
#include <QWidget>

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

const std::array<QColor, 12>& senderColors() {
    static const std::array<QColor, 12> colors{
        QColor(0x63, 0x66, 0xF1), QColor(0x0E, 0xA5, 0xE9), QColor(0x10, 0xB9, 0x81),
        QColor(0xF5, 0x9E, 0x0B), QColor(0xEF, 0x44, 0x44), QColor(0x8B, 0x5C, 0xF6),
        QColor(0xEC, 0x48, 0x99), QColor(0x14, 0xB8, 0xA6), QColor(0x84, 0xCC, 0x16),
        QColor(0xF9, 0x73, 0x16), QColor(0x06, 0xB6, 0xD4), QColor(0xA8, 0x55, 0xF7)};
    return colors;
}

const std::array<QColor, 8>& accountColors() {
    static const std::array<QColor, 8> colors{QColor(0x4F, 0x46, 0xE5), QColor(0x0E, 0xA5, 0xE9),
                                              QColor(0x10, 0xB9, 0x81), QColor(0xF5, 0x9E, 0x0B),
                                              QColor(0xEF, 0x44, 0x44), QColor(0x8B, 0x5C, 0xF6),
                                              QColor(0xEC, 0x48, 0x99), QColor(0x14, 0xB8, 0xA6)};
    return colors;
}

QColor accountColor(int colorIndex) {
    const int n = int(accountColors().size());
    return accountColors()[std::size_t(((colorIndex % n) + n) % n)];
}

QString initials(const QString& name, const QString& fallback) {
    static const QRegularExpression separators(u"[\\s._@-]+"_s,
                                               QRegularExpression::UseUnicodePropertiesOption);
    QString source = name.trimmed();
    if (source.isEmpty()) {
        source = fallback;
    }
    const QStringList pieces = source.split(separators, Qt::SkipEmptyParts);
    // The first character of a piece; a character outside the BMP is two code units.
    auto first = [](const QString& piece) {
        const int length =
            piece.size() > 1 && piece.at(0).isHighSurrogate() && piece.at(1).isLowSurrogate() ? 2
                                                                                              : 1;
        return piece.left(length).toUpper();
    };
    if (pieces.isEmpty()) {
        return u"?"_s;
    }
    if (pieces.size() == 1) {
        return first(pieces.at(0));
    }
    return first(pieces.at(0)) + first(pieces.at(1));
}

QColor colorFor(const QString& key) {
    const QString lower = key.toLower();
    quint64 h = 0;
    for (const QChar c : lower) {
        h = (h * 31 + c.unicode()) % (quint64(1) << 31);
    }
    return senderColors()[std::size_t(h % senderColors().size())];
}

QString formatFullDate(const QDateTime& date) {
    static const QLocale russian(QLocale::Russian, QLocale::Russia);
    return russian.toString(date.toLocalTime(), u"d MMMM yyyy, HH:mm"_s);
}

QString formatDayAndTime(const QDateTime& date) {
    static const QLocale russian(QLocale::Russian, QLocale::Russia);
    return russian.toString(date.toLocalTime(), u"d MMM в HH:mm"_s);
}

QString formatSize(qint64 bytes) {
    constexpr qint64 kb = 1024;
    constexpr qint64 mb = 1024 * 1024;
    if (bytes < kb) {
        return QString::number(bytes) + u" Б"_s;
    }
    if (bytes < mb) {
        return QString::number((bytes + kb / 2) / kb) + u" КБ"_s;
    }
    // Tenths of a megabyte, halves rounded up, in integers so that 1.05 МБ is exact.
    const qint64 whole = bytes / mb;
    const qint64 tenths = whole * 10 + ((bytes % mb) * 10 + mb / 2) / mb;
    return QString::number(tenths / 10) + u'.' + QString::number(tenths % 10) + u" МБ"_s;
}

bool isTyping() {
    for (QWidget* w = QApplication::focusWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* line = qobject_cast<QLineEdit*>(w)) {
            return !line->isReadOnly();
        }
        if (auto* text = qobject_cast<QTextEdit*>(w)) {
            return !text->isReadOnly();
        }
        if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
            return !plain->isReadOnly();
        }
        if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) {
            return !spin->isReadOnly();
        }
        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            if (combo->isEditable()) {
                return true;
            }
        }
        if (w->isWindow()) {
            break;
        }
    }
    return false;
}

QFont scaledFont(QFont font, double factor, std::optional<QFont::Weight> weight) {
    font.setPointSizeF(font.pointSizeF() * factor);
    if (weight) {
        font.setWeight(*weight);
    }
    return font;
}

}  // namespace quorvel
