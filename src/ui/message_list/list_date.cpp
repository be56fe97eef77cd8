#include "ui/message_list/list_date.h"

#include <QLocale>

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// The local day boundaries around one "now": a list paints many dates against the same
// moment, and every conversion to local time consults the time zone.
struct Boundaries {
    qint64 now = -1;
    qint64 todayStart = 0;
    qint64 tomorrowStart = 0;
    qint64 yesterdayStart = 0;  // the start of the day of the moment 24 hours ago
    int year = 0;
};

const Boundaries& boundariesFor(const QDateTime& now) {
    static Boundaries cached;
    const qint64 ms = now.toMSecsSinceEpoch();
    if (cached.now != ms) {
        const QDateTime local = now.toLocalTime();
        const QDate today = local.date();
        cached.now = ms;
        cached.todayStart = QDateTime(today, QTime(0, 0)).toMSecsSinceEpoch();
        cached.tomorrowStart = QDateTime(today.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
        const QDate dayBefore = local.addSecs(-24 * 3600).date();
        cached.yesterdayStart = QDateTime(dayBefore, QTime(0, 0)).toMSecsSinceEpoch();
        cached.year = today.year();
    }
    return cached;
}

}  // namespace

QString formatListDate(const QDateTime& date, const QDateTime& now) {
    static const QLocale russian(QLocale::Russian, QLocale::Russia);
    const Boundaries& b = boundariesFor(now);
    const qint64 ms = date.toMSecsSinceEpoch();
    if (ms >= b.todayStart && ms < b.tomorrowStart) {
        return russian.toString(date.toLocalTime().time(), u"HH:mm"_s);
    }
    if (ms >= b.yesterdayStart && ms < b.todayStart) {
        return u"вчера"_s;
    }
    const QDate day = date.toLocalTime().date();
    if (day.year() == b.year) {
        return russian.toString(day, u"d MMM"_s).remove(u'.');
    }
    return russian.toString(day, u"dd.MM.yy"_s);
}

}  // namespace quorvel
