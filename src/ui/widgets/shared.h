#pragma once

// Small helpers every screen uses: the sender and account colours, initials, the full
// date and file size texts, whether the user is typing, and scaled fonts.

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QString>
#include <array>
#include <optional>

namespace quorvel {

// Sender colours, in this order; colorFor picks one per address.
const std::array<QColor, 12>& senderColors();
// Account colours, in this order; an account uses the entry at its colorIndex modulo 8.
const std::array<QColor, 8>& accountColors();
QColor accountColor(int colorIndex);

// At most two letters for an avatar: from `name` trimmed, or `fallback` when that is
// empty, split at runs of white space, ".", "_", "@" and "-"; "?" when nothing is left.
QString initials(const QString& name, const QString& fallback);

// A sender colour derived from the lower-cased `key`, the same in every run.
QColor colorFor(const QString& key);

// "15 декабря 2026, 09:05", in local time.
QString formatFullDate(const QDateTime& date);

// "15 дек. в 09:05", in local time: when a snoozed message returns or a message leaves.
QString formatDayAndTime(const QDateTime& date);

// "1023 Б", "2 КБ", "1.0 МБ".
QString formatSize(qint64 bytes);

// True while the keyboard focus is in an editable text field or inside one.
bool isTyping();

// `font` at `factor` times its point size, with `weight` when one is given (otherwise
// the weight is left as it is).
QFont scaledFont(QFont font, double factor, std::optional<QFont::Weight> weight = std::nullopt);

}  // namespace quorvel
