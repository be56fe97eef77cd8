#pragma once

#include <QDateTime>
#include <QString>

namespace quorvel {

// The short date of a message row, both times taken in local time: the time of day for
// today ("09:05"), "вчера" for the calendar day of the moment 24 hours ago, day and
// abbreviated month without its dot for earlier days of this year ("3 мар"), otherwise
// "15.12.25".
QString formatListDate(const QDateTime& date, const QDateTime& now = QDateTime::currentDateTime());

}  // namespace quorvel
