#pragma once

// Push for one account: a connection of its own, beside the session's, that idles on
// one folder (IDLE, RFC 2177) and reports every change the server announces there: new
// messages, expunged ones, changed flags. IDLE is issued anew before the servers'
// 30-minute limit; a connection on which nothing arrived for a while is probed (DONE
// must be answered in time), so that a link that died silently (a network change, a
// resume from sleep) is noticed; a lost connection is made again after a pause that
// doubles from 1 s up to 5 min and starts over once IDLE runs again. A server without
// IDLE ends the idler for good: the timer synchronisation is all there is then.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "core/imap/connection.h"
#include "core/mail_engine/credentials.h"
#include "core/models/models.h"

namespace quorvel {

using std::chrono::milliseconds;

// Pauses between attempts: the first, then each one twice the one before, up to a
// bound; reset() starts over.
class Backoff {
public:
    Backoff(milliseconds first, milliseconds max) : first_(first), max_(max), next_(first) {}
    // The pause before the next attempt.
    milliseconds next();
    void reset() { next_ = first_; }

private:
    milliseconds first_;
    milliseconds max_;
    milliseconds next_;
};

struct IdleTimings {
    milliseconds reissue{25 * 60 * 1000};  // one IDLE lasts at most this long
    milliseconds quiet{4 * 60 * 1000};     // silence after which the link is probed
    milliseconds retryFirst{1000};
    milliseconds retryMax{5 * 60 * 1000};
    // Of the connection; `response` also bounds the wait for the probe's answer.
    imap::Timeouts timeouts;
};

class ImapIdler {
public:
    using Timings = IdleTimings;

    enum class State {
        connecting,   // (again) making the connection
        idling,       // IDLE runs: changes arrive as they happen
        waiting,      // the connection was lost; the next attempt follows a pause
        unsupported,  // the server offers no IDLE; the idler has ended
        stopped,
    };

    ImapIdler(AccountConfig config, Credentials credentials, QString path, Timings timings = {});
    // Stops.
    ~ImapIdler();
    ImapIdler(const ImapIdler&) = delete;
    ImapIdler& operator=(const ImapIdler&) = delete;

    // Makes the first connection (once).
    void start();
    // Closes the connection and ends; no callback runs afterwards.
    void stop();

    State state() const;
    const QString& path() const;
    // Connections made so far.
    int connections() const;

    // The folder changed on the server. Called from the event loop, never inside the
    // network code; a burst of changes may come as one call.
    std::function<void()> onChange;
    // The state changed.
    std::function<void(State)> onState;

    struct Shared;

private:
    std::shared_ptr<Shared> d_;
};

}  // namespace quorvel
