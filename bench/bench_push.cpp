// Push latency against the loopback Dovecot: a message is put into the inbox (doveadm
// save, started by this program) and the clock stops when the inbox synchronisation that
// the push connection's report starts has the new header, as the store does before its
// new-mail notice. 20 deliveries, one after the other; prints the figures, asserts
// nothing. The time of starting doveadm is part of every figure; the part after it
// returned is printed as well.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

#include "core/mail_engine/imap_idler.h"
#include "core/mail_engine/imap_session.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kDeliveries = 20;

void say(const QString& text) {
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (!TestEnv::available()) {
        say(u"bench_push: the test mail servers are not running (use ./dev.sh bench)"_s);
        return 1;
    }
    const MailUser user = TestEnv::newUser(u"benchpush"_s);
    const AccountConfig account = liveAccountFor(user);
    ImapSession session(account, user.password);
    auto cache = std::make_shared<FolderCache>();
    await(session.syncFolder(u"INBOX"_s, cache, 300));

    ImapIdler idler(account, user.password, u"INBOX"_s);
    int changes = 0;
    QElapsedTimer sinceReport;
    idler.onChange = [&changes, &sinceReport] {
        ++changes;
        sinceReport.start();
    };
    idler.start();
    while (idler.state() != ImapIdler::State::idling) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }

    QList<double> ms;
    QList<double> afterSave;    // from doveadm's end to the header in the cache
    QList<double> afterReport;  // from the push connection's report to the header in the cache
    for (int i = 0; i < kDeliveries; ++i) {
        const int before = changes;
        const qsizetype had = cache->items.size();
        QElapsedTimer t;
        t.start();
        TestEnv::deliver(
            user, makeMessage(u"ann@example.ru"_s, user.email, u"Письмо %1"_s.arg(i), u"x"_s));
        const qint64 saved = t.nsecsElapsed();
        while (changes == before) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        // What the store does on a report: synchronise the inbox (the header is in then).
        while (cache->items.size() == had) {
            await(session.syncFolder(u"INBOX"_s, cache, 300));
        }
        ms.append(double(t.nsecsElapsed()) / 1e6);
        afterSave.append(double(t.nsecsElapsed() - saved) / 1e6);
        afterReport.append(double(sinceReport.nsecsElapsed()) / 1e6);
    }
    idler.stop();
    await(session.close());

    std::sort(ms.begin(), ms.end());
    std::sort(afterSave.begin(), afterSave.end());
    std::sort(afterReport.begin(), afterReport.end());
    say(u"push latency over %1 deliveries: median %2 ms, best %3 ms, worst %4 ms"_s.arg(kDeliveries)
            .arg(ms[ms.size() / 2], 0, 'f', 1)
            .arg(ms.first(), 0, 'f', 1)
            .arg(ms.last(), 0, 'f', 1));
    say(u"  of which after doveadm save returned (server's notice + IDLE report + sync): "
        u"median %1 ms, best %2 ms, worst %3 ms"_s.arg(afterSave[afterSave.size() / 2], 0, 'f', 1)
            .arg(afterSave.first(), 0, 'f', 1)
            .arg(afterSave.last(), 0, 'f', 1));
    say(u"  of which after the push connection's report (the inbox synchronisation): median %1 ms, "
        u"worst %2 ms"_s.arg(afterReport[afterReport.size() / 2], 0, 'f', 1)
            .arg(afterReport.last(), 0, 'f', 1));
    return 0;
}
