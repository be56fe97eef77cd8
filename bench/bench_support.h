#pragma once

// Realistic generated mail for the benchmarks.

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/models/models.h"
#include "core/store/mail_store.h"

namespace quorvel::bench {

inline const QStringList& firstNames() {
    static const QStringList names{u"Мария"_qs,     u"Алексей"_qs, u"Ольга"_qs, u"Дмитрий"_qs,
                                   u"Екатерина"_qs, u"Игорь"_qs,   u"John"_qs,  u"Sarah"_qs,
                                   u"Наталья"_qs,   u"Сергей"_qs,  u"Anna"_qs,  u"Peter"_qs};
    return names;
}

inline const QStringList& subjects() {
    static const QStringList s{u"Квартальный отчёт за третий квартал"_qs,
                               u"Встреча в четверг в 15:00"_qs,
                               u"Re: Project timeline and the beta release"_qs,
                               u"Ваш заказ №%1 оформлен и оплачен"_qs,
                               u"Weekly digest %1: новости недели"_qs,
                               u"Электронный билет: Москва — Казань"_qs,
                               u"Fwd: Договор аренды, подпись на последней странице"_qs,
                               u"Invitation to speak at the conference"_qs};
    return s;
}

// A header as the synchronisation would make it: sender from a pool of `senders`
// addresses (people, newsletters, shops), a Cyrillic or English subject, a snippet.
inline HeaderPtr makeHeader(QRandomGenerator& rng, const QString& accountId, const QString& folder,
                            qint64 uid, int senders, qint64 now) {
    auto h = std::make_shared<MailHeader>();
    h->accountId = accountId;
    h->folderPath = folder;
    h->uid = uid;
    const int sender = int(rng.bounded(senders));
    const QString first = firstNames()[sender % firstNames().size()];
    static const char* const kinds[] = {"", "news.", "noreply.", "orders."};
    const char* kind = kinds[sender % 4];
    h->from = Addr(first + u" " + QString::number(sender),
                   QLatin1String(kind) + u"person" + QString::number(sender) + u"@example" +
                       QString::number(sender % 50) + u".ru");
    h->to = {Addr(u"Алиса Петрова"_qs, u"alice@example.test"_qs)};
    if (rng.bounded(5) == 0) {
        h->cc = {Addr(QString(), u"team@example.test"_qs)};
    }
    const QString& subject = subjects()[int(rng.bounded(subjects().size()))];
    h->subject = subject.contains(u"%1"_qs) ? subject.arg(uid) : subject;
    h->date = now - qint64(rng.bounded(90 * 86400)) * 1000;
    h->seen = rng.bounded(10) < 7;
    h->flagged = rng.bounded(50) == 0;
    h->size = 2000 + rng.bounded(80000);
    h->hasAttachments = rng.bounded(10) == 0;
    h->isList = sender % 4 == 1;
    if (h->isList) {
        h->unsubscribe = u"https://lists.example.com/unsubscribe?u="_qs + QString::number(uid);
    }
    h->messageId = u"<"_qs + QString::number(uid) + u"."_qs + accountId + folder.left(3) +
                   u"@mail.example.ru>"_qs;
    h->snippet =
        u"Здравствуйте! Посмотрите, пожалуйста, материалы к встрече: в приложении "
        u"отчёт и презентация, жду комментарии до пятницы. Спасибо!"_qs;
    return h;
}

inline std::shared_ptr<FolderCache> makeCache(QRandomGenerator& rng, const QString& accountId,
                                              const QString& folder, int count, int senders,
                                              qint64 now) {
    auto cache = std::make_shared<FolderCache>();
    cache->uidValidity = 1700000000;
    cache->items.reserve(count);
    for (int i = 1; i <= count; ++i) {
        cache->items.append(makeHeader(rng, accountId, folder, i, senders, now));
    }
    std::sort(cache->items.begin(), cache->items.end(),
              [](const HeaderPtr& a, const HeaderPtr& b) { return a->date > b->date; });
    return cache;
}

// Decisions and marks a long-time user has: a few hundred sender rules (some for whole
// domains), a thousand people written to, local marks on every 97th message of each
// cache. Returns the number of marked messages.
inline int addHistory(MailStore& store, qint64 now) {
    for (int i = 0; i < 400; ++i) {
        const Box box = Box(i % 5);
        store.rules.insert(u"news.person"_qs + QString::number(i * 7 + 1) + u"@example"_qs +
                               QString::number((i * 7 + 1) % 50) + u".ru"_qs,
                           box);
    }
    for (int d = 0; d < 50; d += 10) {
        store.rules.insert(u"@example"_qs + QString::number(d) + u".ru"_qs, Box::paper);
    }
    for (int i = 0; i < 1000; ++i) {
        store.sentTo.insert(u"person"_qs + QString::number(i * 4) + u"@example"_qs +
                                QString::number((i * 4) % 50) + u".ru"_qs,
                            true);
    }
    int marked = 0;
    for (const auto& [key, cache] : store.caches) {
        for (qsizetype i = 0; i < cache->items.size(); i += 97) {
            LocalMeta m;
            m.replyLater = i % 3 == 0;
            m.setAside = i % 3 == 1;
            if (i % 3 == 2) {
                m.snoozeUntil = now + 3600000;
            }
            store.meta.insert(MailStore::metaKey(*cache->items[i]), m);
            ++marked;
        }
    }
    return marked;
}

// Bytes of string payload (UTF-16) a header carries.
inline qint64 stringBytes(const MailHeader& h) {
    qint64 n = h.subject.size() + h.snippet.size() + h.from.name.size() + h.from.email.size();
    for (const Addr& a : h.to) {
        n += a.name.size() + a.email.size();
    }
    for (const Addr& a : h.cc) {
        n += a.name.size() + a.email.size();
    }
    n += h.unsubscribe.value_or(QString()).size() + h.messageId.value_or(QString()).size() +
         h.inReplyTo.value_or(QString()).size();
    return n * 2;
}

// Resident and peak resident memory of this process in bytes (Linux).
inline std::pair<qint64, qint64> memory() {
    QFile f(u"/proc/self/status"_qs);
    qint64 rss = 0, peak = 0;
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                rss = line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
            } else if (line.startsWith("VmHWM:")) {
                peak = line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
            }
        }
    }
    return {rss, peak};
}

// Measures how long the event loop of this thread goes without turning: a precise timer
// asks for a turn every 2 ms, and the longest gap between two of its turns is the longest
// time the thread was busy with something else (or held up by the machine).
class LatencyProbe {
public:
    LatencyProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] { turn(); });
    }
    void start() {
        longestNs_ = 0;
        clock_.start();
        lastNs_ = 0;
        timer_.start();
    }
    // Stops the probe; the gap up to now counts too.
    double stop() {
        turn();
        timer_.stop();
        return double(longestNs_) / 1e6;
    }

private:
    void turn() {
        const qint64 now = clock_.nsecsElapsed();
        longestNs_ = std::max(longestNs_, now - lastNs_);
        lastNs_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 lastNs_ = 0;
    qint64 longestNs_ = 0;
};

template <class F>
double medianMs(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace quorvel::bench
