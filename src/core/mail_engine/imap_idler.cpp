#include "core/mail_engine/imap_idler.h"

#include <QTimer>
#include <coroutine>

#include "core/errors.h"

namespace quorvel {

using imap::Connection;
using imap::Response;

milliseconds Backoff::next() {
    const milliseconds now = next_;
    next_ = std::min(next_ * 2, max_);
    return std::min(now, max_);
}

struct ImapIdler::Shared {
    AccountConfig config;
    Credentials credentials;
    QString path;
    Timings timings;
    ImapIdler* owner = nullptr;  // none once stopped: no callback after that
    State state = State::connecting;
    bool started = false;
    bool stopped = false;
    bool changePosted = false;
    int connections = 0;
    Connection* connection = nullptr;  // the current one, owned by the running loop
    // The pause between attempts, which stop() cuts short.
    QTimer pause;
    std::coroutine_handle<> pausing;

    Shared() {
        pause.setSingleShot(true);
        QObject::connect(&pause, &QTimer::timeout, &pause, [this] { wake(); });
    }

    void wake() {
        pause.stop();
        if (std::coroutine_handle<> h = std::exchange(pausing, {})) {
            h.resume();
        }
    }

    void setState(State s) {
        if (state == s) {
            return;
        }
        state = s;
        if (owner && owner->onState) {
            owner->onState(s);
        }
    }
};

namespace {

using SharedPtr = std::shared_ptr<ImapIdler::Shared>;

// Waits `delay`, or less when the idler stops meanwhile.
struct Pause {
    ImapIdler::Shared* s;
    milliseconds delay;
    bool await_ready() const noexcept { return s->stopped; }
    void await_suspend(std::coroutine_handle<> handle) {
        s->pausing = handle;
        s->pause.start(delay);
    }
    void await_resume() const noexcept {}
};

// True for what tells that the folder's messages changed.
bool isChange(const Response& r) {
    if (const auto* count = std::get_if<imap::MessageCountResponse>(&r)) {
        return count->kind != imap::MessageCountResponse::Kind::recent;
    }
    return std::holds_alternative<imap::FetchResponse>(r) ||
           std::holds_alternative<imap::VanishedResponse>(r);
}

// Tells the owner about a change once the event loop is free again; changes that come
// before that are told as one.
void postChange(const SharedPtr& s) {
    if (s->changePosted || s->stopped) {
        return;
    }
    s->changePosted = true;
    std::weak_ptr<ImapIdler::Shared> weak = s;
    QTimer::singleShot(0, [weak] {
        const SharedPtr held = weak.lock();
        if (!held) {
            return;
        }
        held->changePosted = false;
        if (held->owner && held->owner->onChange) {
            held->owner->onChange();
        }
    });
}

// One connection's life: connect, log in, select, IDLE again and again. Returns when
// the server offers no IDLE or the idler stops; raises when the connection fails.
QCoro::Task<> idleOnce(SharedPtr s, Backoff& backoff) {
    auto connection = std::make_unique<Connection>();
    connection->setTimeouts(s->timings.timeouts);
    s->connection = connection.get();
    ++s->connections;
    struct Forget {
        ImapIdler::Shared* s;
        ~Forget() { s->connection = nullptr; }
    } forget{s.get()};
    const AccountConfig& config = s->config;
    co_await connection->open(config.imapHost, quint16(config.imapPort), config.imapSecurity,
                              config.allowBadCertificate);
    co_await logIn(*connection, config, s->credentials);
    if (!connection->hasCapability("IDLE")) {
        s->setState(ImapIdler::State::unsupported);
        connection->release();
        co_return;
    }
    imap::SelectOptions examine;
    examine.readOnly = true;  // watching only: no \Recent taken, nothing changed
    co_await connection->select(s->path, examine);
    Connection::Handler seen = [s](Response& r) {
        if (isChange(r)) {
            postChange(s);
        }
        return true;
    };
    std::function<void()> idling = [s, &backoff] {
        backoff.reset();
        s->setState(ImapIdler::State::idling);
    };
    while (!s->stopped) {
        co_await connection->idle(s->timings.reissue, s->timings.quiet, seen, idling);
    }
    connection->release();
}

QCoro::Task<> idleLoop(SharedPtr s) {
    Backoff backoff(s->timings.retryFirst, s->timings.retryMax);
    while (!s->stopped) {
        s->setState(ImapIdler::State::connecting);
        try {
            co_await idleOnce(s, backoff);
            if (s->state == ImapIdler::State::unsupported) {
                co_return;
            }
        } catch (const std::exception&) {
            // a lost or refused connection: tried again after the pause
        }
        if (s->stopped) {
            break;
        }
        s->setState(ImapIdler::State::waiting);
        co_await Pause{s.get(), backoff.next()};
    }
}

}  // namespace

ImapIdler::ImapIdler(AccountConfig config, Credentials credentials, QString path, Timings timings)
    : d_(std::make_shared<Shared>()) {
    d_->config = std::move(config);
    d_->credentials = std::move(credentials);
    d_->path = std::move(path);
    d_->timings = timings;
    d_->owner = this;
}

ImapIdler::~ImapIdler() {
    stop();
}

void ImapIdler::start() {
    if (d_->started || d_->stopped) {
        return;
    }
    d_->started = true;
    // A task nobody awaits runs to its end and frees itself; the loop holds the state.
    QCoro::Task<> running = idleLoop(d_);
    Q_UNUSED(running);
}

void ImapIdler::stop() {
    if (d_->stopped) {
        return;
    }
    d_->owner = nullptr;
    d_->stopped = true;
    d_->state = State::stopped;
    if (d_->connection) {
        d_->connection->close();  // the waiting read fails at once and the loop ends
    }
    if (d_->pausing) {
        QTimer::singleShot(0, [s = d_] { s->wake(); });
    }
}

ImapIdler::State ImapIdler::state() const {
    return d_->state;
}

const QString& ImapIdler::path() const {
    return d_->path;
}

int ImapIdler::connections() const {
    return d_->connections;
}

}  // namespace quorvel
