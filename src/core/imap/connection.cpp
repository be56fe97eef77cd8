/*
 * Drives one IMAP session over a MailSocket. Bytes go from the socket into parser_; nextBuffered()
 * takes typed responses out and shows each to note(), which keeps capabilities, the BYE text and
 * counters current whatever command is running. On top of that, readUntilTagged() collects one
 * command's answer, and execute(), authenticate() and idle() build on it, while pipeline() matches
 * several tags itself. busy_ keeps these from overlapping, since they all read the same stream.
 * open() must come first, then login() or authenticate(), then folder commands. Where the stream
 * can no longer be followed the connection is closed; a plain NO or BAD leaves it open.
 */
#include "core/imap/connection.h"

#include <QHash>
#include <QScopedValueRollback>
#include <QSslSocket>
#include <chrono>

#include "core/errors.h"
#include "core/net/mail_socket.h"

namespace quorvel::imap {

using namespace Qt::Literals::StringLiterals;

namespace {

// Doubled or outer spaces give empty words, which are dropped: " IMAP4rev1  idle" becomes
// IMAP4REV1 and IDLE. note() also uses it to split the words of an ENABLED response.
QList<QByteArray> splitCapabilities(const QByteArray& text) {
    QList<QByteArray> caps;
    for (const QByteArray& word : text.split(' ')) {
        if (!word.isEmpty()) {
            caps.append(word.toUpper());
        }
    }
    return caps;
}

// Empty, non-numeric or overflowing text gives nullopt rather than 0, so a caller can tell "not
// reported" from a real value. 64 bits are needed because UIDVALIDITY is an unsigned 32-bit number
// and mod-sequences are larger still.
std::optional<qint64> codeNumber(const QByteArray& data) {
    bool ok = false;
    const qint64 v = data.trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

}  // namespace

Connection::Connection() : socket_(std::make_unique<net::MailSocket>(u"IMAP"_s)) {}

Connection::~Connection() = default;

bool Connection::isOpen() const {
    return socket_->isOpen();
}

QString Connection::peer() const {
    return socket_->peer();
}

bool Connection::hasCapability(QByteArrayView name) const {
    return containsIgnoreCase(capabilities_, name);
}

// Only the login state is reset here. Parser contents, capabilities and the BYE text stay until
// the next open() clears them, so an error built after closing can still use them.
void Connection::close() {
    socket_->abort();
    loggedIn_ = false;
}

void Connection::release() {
    // With a command still running, a LOGOUT line could land inside it, for instance where a
    // literal or DONE is expected, so a busy connection is closed without one.
    if (isOpen() && !busy_) {
        try {
            socket_->write("A" + QByteArray::number(++nextTag_) + " LOGOUT\r\n");
            // flush() hands over what it can without blocking; it is needed because close() aborts
            // the socket straight afterwards.
            socket_->socket()->flush();
        } catch (const Error&) {
            // closing anyway
        }
    }
    close();
}

// Moves what the socket holds straight into the parser's buffer, without a copy in between.
// Returning without data is normal; the callers simply look for a complete response again.
void Connection::readAvailable() {
    QSslSocket* s = socket_->socket();
    if (!s) {
        return;
    }
    const qint64 n = s->bytesAvailable();
    if (n <= 0) {
        return;
    }
    char* into = parser_.reserve(qsizetype(n));
    const qint64 got = s->read(into, n);
    // read() may deliver less than was reserved, or -1 on error; only the bytes really read are
    // committed. With n = 100 and a result of -1, commit(0) adds nothing and bytesRead_ does not
    // go down.
    parser_.commit(qsizetype(std::max<qint64>(got, 0)));
    bytesRead_ += std::max<qint64>(got, 0);
}

// Called by nextBuffered() before any handler sees the response, so this state is right even when
// a handler takes the response or a command fails.
void Connection::note(const Response& r) {
    if (const auto* caps = std::get_if<CapabilityResponse>(&r)) {
        // A new list replaces the old one, as capabilities may disappear after TLS or login. The
        // counter goes up even when the list is the same, which is how login() and authenticate()
        // learn that the server sent one.
        capabilities_ = caps->capabilities;
        ++capabilityUpdates_;
    } else if (const auto* status = std::get_if<StatusResponse>(&r)) {
        if (status->code == "CAPABILITY") {
            // The list may also come as a code on a status line: "OK [CAPABILITY IMAP4rev1 IDLE]"
            // in a greeting or a login answer saves a round trip.
            capabilities_ = splitCapabilities(status->codeData);
            ++capabilityUpdates_;
        }
        if (status->status == Status::bye) {
            byeText_ = status->text;
        }
    } else if (const auto* count = std::get_if<MessageCountResponse>(&r);
               count && count->kind == MessageCountResponse::Kind::exists) {
        ++existsReports_;
    } else if (const auto* other = std::get_if<OtherResponse>(&r);
               other && other->name == "ENABLED") {
        // Extensions add up over several ENABLE commands, so words are merged into the list and
        // repeats skipped.
        for (const QByteArray& word : splitCapabilities(other->text)) {
            if (!enabled_.contains(word)) {
                enabled_.append(word);
            }
        }
    }
}

std::optional<Response> Connection::nextBuffered(bool keepOnMalformed) {
    std::optional<Response> r;
    try {
        r = parser_.next();
    } catch (const MalformedResponse&) {
        if (!keepOnMalformed) {
            close();
        }
        throw;
    } catch (const ParseError&) {
        close();  // what follows cannot be framed any more
        throw;
    }
    if (r) {
        note(*r);
    }
    return r;
}

// The one place where a command suspends for input. A true result promises new bytes, not a
// complete response.
QCoro::Task<bool> Connection::waitForBytes(milliseconds timeout, bool keepOnTimeout) {
    bool more = false;
    try {
        more = co_await socket_->waitReadable(0, timeout, keepOnTimeout);
    } catch (const SocketError& e) {
        loggedIn_ = false;
        // A server often says BYE with a reason and then drops the link. note() kept that reason,
        // and it is added here because the bare socket error would not tell the user why.
        if (!byeText_.isEmpty()) {
            throw SocketError(e.message() + u" (server said: "_s + byeText_ + u')');
        }
        throw;
    } catch (const Error&) {
        loggedIn_ = false;
        throw;
    }
    if (more) {
        readAvailable();
    }
    co_return more;
}

// Loops because one read may bring only part of a response. The time-out starts anew with each
// wait, so it limits silence, not the total time; as waitForBytes() raises on time-out here, the
// loop cannot spin.
QCoro::Task<Response> Connection::readResponse(milliseconds timeout, bool keepOnMalformed) {
    while (true) {
        if (std::optional<Response> r = nextBuffered(keepOnMalformed)) {
            co_return std::move(*r);
        }
        co_await waitForBytes(timeout, false);
    }
}

// The reference parameters must outlive the suspension, so callers keep them in their own
// coroutine frame and await this at once. Untagged status lines are not an end: they go to the
// handler or into `collected` like other untagged data.
QCoro::Task<StatusResponse> Connection::readUntilTagged(const QByteArray& tag, milliseconds timeout,
                                                        Handler& handler,
                                                        QList<Response>& collected,
                                                        bool stopAtContinuation) {
    while (true) {
        std::optional<Response> r;
        std::optional<MalformedResponse> unreadable;
        try {
            r = nextBuffered(true);
            if (!r) {
                // Only here does the command wait: one suspension per socket read, not
                // per response.
                r = co_await readResponse(timeout, true);
            }
        } catch (const MalformedResponse& e) {
            unreadable = e;
        }
        if (unreadable) {
            if (unreadable->tag() == tag) {
                throw *unreadable;  // the command's own end: nothing more of it follows
            }
            if (!unreadable->tag().isEmpty()) {
                unknownTag(unreadable->tag());
            }
            // An untagged response: passed over; the command fails once it has ended.
            if (!malformed_) {
                malformed_ = std::move(unreadable);
            }
            continue;
        }
        if (auto* status = std::get_if<StatusResponse>(&*r); status && status->tagged()) {
            if (status->tag != tag) {
                unknownTag(status->tag);
            }
            co_return std::move(*status);
        }
        if (std::holds_alternative<ContinuationResponse>(*r)) {
            if (stopAtContinuation) {
                // An empty, untagged status stands for "go ahead"; callers tell it from a real end
                // of the command with tagged().
                co_return StatusResponse{};
            }
            close();
            throw ProtocolError(u"IMAP "_s + peer() + u": unexpected continuation request"_s);
        }
        bool taken = false;
        if (handler) {
            try {
                // The response is passed by mutable reference, so a handler that returns true may
                // move its contents out: it is not looked at again. One that returns false must
                // leave it intact, as it is then collected.
                taken = handler(*r);
            } catch (...) {
                close();  // the rest of the answer is still on its way
                throw;
            }
        }
        if (!taken) {
            collected.append(std::move(*r));
        }
    }
}

// Command and handler are taken by value so that this coroutine's frame owns them across
// suspensions; send() and readUntilTagged() only borrow them.
QCoro::Task<CommandResult> Connection::execute(Command command, milliseconds timeout,
                                               Handler handler) {
    if (!isOpen()) {
        throw SocketError(u"IMAP "_s + peer() + u": not connected"_s);
    }
    if (busy_) {
        throw ProtocolError(u"IMAP: a command was started while another one runs"_s);
    }
    // Busy for the lifetime of this command.
    const QScopedValueRollback<bool> busy(busy_, true);
    if (timeout.count() <= 0) {
        timeout = timeouts_.response;
    }
    const QByteArray tag = 'A' + QByteArray::number(++nextTag_);
    // A leftover from an earlier command would otherwise be blamed on this one.
    malformed_.reset();
    CommandResult result;
    try {
        // Only an unreadable tagged answer arrives as an exception here; unreadable untagged ones
        // are kept in malformed_ and looked at below.
        co_await send(command, tag, timeout, handler, result);
    } catch (const MalformedResponse& e) {
        throw unreadable(command.verb(), e);
    }
    // Comes before the status check: even after an OK, part of the answer was lost, and returning
    // the rest would pass for a complete result.
    if (malformed_) {
        const MalformedResponse e = *malformed_;
        malformed_.reset();
        throw unreadable(command.verb(), e);
    }
    if (result.status.status != Status::ok) {
        throw ImapError(command.verb(), statusName(result.status.status), result.status.code,
                        result.status.text);
    }
    co_return result;
}

// Must not return: pipeline() goes on to dereference an iterator that would be the end of its
// hash.
void Connection::unknownTag(const QByteArray& tag) {
    close();
    throw ProtocolError(u"IMAP "_s + peer() + u": answer with an unknown tag "_s +
                        QString::fromLatin1(tag));
}

// Builds the error and leaves throwing to the caller. Only the verb is named, so command arguments
// stay out of the message, and the single arg() call keeps a "%" in one value from being taken as
// a placeholder for another.
MailError Connection::unreadable(const QByteArray& verb, const MalformedResponse& error) const {
    return MailError(
        u"Сервер %1 прислал на команду %2 ответ, который не удалось разобрать, поэтому её "
        u"результат не принят. (%3)"_s.arg(peer(), QString::fromLatin1(verb), error.message()));
}

// Writes the pieces in order, each literal after its announced size. For a synchronizing literal
// it pauses in mid-command, so untagged responses that arrive then already go through the handler.
QCoro::Task<> Connection::send(const Command& command, const QByteArray& tag, milliseconds timeout,
                               Handler& handler, CommandResult& result) {
    const QList<Command::Piece>& pieces = command.pieces();
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const Command::Piece& piece = pieces[i];
        QByteArray line = i == 0 ? tag + ' ' + piece.text : piece.text;
        if (!piece.hasLiteral) {
            line += "\r\n";
            socket_->write(line);
            break;
        }
        const qsizetype size = piece.literal.size();
        // LITERAL+ lets a literal of any size follow without waiting, LITERAL- only up to 4096
        // bytes: 4096 goes out at once, 4097 waits for the server's "+".
        const bool sync =
            !(hasCapability("LITERAL+") || (hasCapability("LITERAL-") && size <= 4096));
        // A 6-byte literal is announced as "{6}" when the server must agree first, and as "{6+}"
        // when the data follows directly.
        line += '{' + QByteArray::number(size) + (sync ? "}\r\n" : "+}\r\n");
        socket_->write(line);
        if (sync) {
            StatusResponse early =
                co_await readUntilTagged(tag, timeout, handler, result.untagged, true);
            // A tagged answer in place of the go-ahead ends the command, so the literal must not
            // be written: the server would read it as new commands. A NO or BAD leaves the stream
            // in step; an OK makes no sense at this point and closes the connection.
            if (early.tagged()) {
                if (early.status == Status::ok) {
                    close();
                    throw ProtocolError(u"IMAP "_s + peer() +
                                        u": command completed before its literal was sent"_s);
                }
                throw ImapError(command.verb(), statusName(early.status), early.code, early.text);
            }
        }
        socket_->write(piece.literal);
        // Above 262144 bytes the upload gets one extra millisecond per 10 bytes: 10,000,000 bytes
        // add 1000 s to the time-out. Without this wait the answer's time-out would run while data
        // is still being sent.
        if (size > (256 << 10)) {
            // Uploading a large message may take longer than the server's silence.
            co_await socket_->flush(timeout + milliseconds(size / 10));
        }
    }
    result.status = co_await readUntilTagged(tag, timeout, handler, result.untagged, false);
}

QCoro::Task<QList<StatusResponse>> Connection::pipeline(QList<Command> commands, Handler handler,
                                                        int window) {
    if (!isOpen()) {
        throw SocketError(u"IMAP "_s + peer() + u": not connected"_s);
    }
    if (busy_) {
        throw ProtocolError(u"IMAP: a command was started while another one runs"_s);
    }
    for (const Command& c : commands) {
        // A literal may need a go-ahead, and a "+" carries no tag to tell which command it belongs
        // to. All commands are checked before the first write, so a refusal leaves nothing half
        // sent.
        if (c.pieces().size() != 1 || c.pieces().first().hasLiteral) {
            throw ArgumentError(u"IMAP: a command with a literal cannot be pipelined"_s);
        }
    }
    const QScopedValueRollback<bool> busy(busy_, true);
    QList<StatusResponse> results(commands.size());
    QHash<QByteArray, qsizetype> waiting;  // tag → command index
    qsizetype sent = 0;
    qsizetype done = 0;
    const auto sendMore = [&] {
        // Keeps at most `window` commands unanswered: with 6 commands and a window of 4, A1 to A4
        // go out, and each answer lets one more follow. The minimum of 1 matters, as with 0
        // nothing would be sent and the loop below would wait in vain.
        while (sent < commands.size() && sent - done < std::max(window, 1)) {
            const QByteArray tag = 'A' + QByteArray::number(++nextTag_);
            socket_->write(tag + ' ' + commands[sent].pieces().first().text + "\r\n");
            waiting.insert(tag, sent++);
        }
    };
    sendMore();
    // The first unreadable untagged response: the commands go on, then it is reported.
    std::optional<MalformedResponse> unreadableSeen;
    while (done < commands.size()) {
        std::optional<Response> r;
        std::optional<MalformedResponse> unreadableNow;
        try {
            r = nextBuffered(true);
            if (!r) {
                r = co_await readResponse(timeouts_.response, true);
            }
        } catch (const MalformedResponse& e) {
            unreadableNow = e;
        }
        if (unreadableNow) {
            // Tags here start with "A", so the empty tag of an untagged response is not found; it
            // then falls to the last branch instead of counting as an unknown tag.
            const auto it = waiting.constFind(unreadableNow->tag());
            if (!unreadableNow->tag().isEmpty() && it == waiting.constEnd()) {
                unknownTag(unreadableNow->tag());
            }
            if (it != waiting.constEnd()) {
                // That command's end could not be read: it counts as refused.
                results[*it] = StatusResponse{};
                results[*it].tag = it.key();
                results[*it].status = Status::bad;
                results[*it].text = unreadableNow->message();
                waiting.erase(it);
                ++done;
                sendMore();
            } else if (!unreadableSeen) {
                unreadableSeen = std::move(unreadableNow);
            }
            continue;
        }
        if (auto* status = std::get_if<StatusResponse>(&*r); status && status->tagged()) {
            const auto it = waiting.constFind(status->tag);
            if (it == waiting.constEnd()) {
                unknownTag(status->tag);
            }
            // Stored by the command's position, not by arrival: if the second command ends first,
            // results[1] is filled before results[0].
            results[*it] = std::move(*status);
            waiting.erase(it);
            ++done;
            sendMore();
            continue;
        }
        if (std::holds_alternative<ContinuationResponse>(*r)) {
            close();
            throw ProtocolError(u"IMAP "_s + peer() + u": unexpected continuation request"_s);
        }
        if (handler) {
            try {
                // The returned value is ignored, as there is no list to collect into: what the
                // handler does not keep is dropped.
                handler(*r);
            } catch (...) {
                close();  // the rest of the answers is still on its way
                throw;
            }
        }
    }
    // An untagged response cannot be tied to one of several commands, so the first verb stands for
    // the batch. It exists, since unreadableSeen is only set while commands are being answered.
    // The collected results are lost to the caller here.
    if (unreadableSeen) {
        throw unreadable(commands.first().verb(), *unreadableSeen);
    }
    co_return results;
}

// The result needs no handling: note() has stored the list by the time execute() returns. As it
// runs through execute(), busy_ must be false.
QCoro::Task<> Connection::refreshCapabilities() {
    co_await execute(Command("CAPABILITY"));
}

QCoro::Task<> Connection::open(QString host, quint16 port, Security security,
                               bool allowBadCertificate) {
    // A new parser drops bytes left from an earlier connection, which would otherwise be read as
    // the start of this greeting.
    parser_ = Parser();
    capabilities_.clear();
    byeText_.clear();
    loggedIn_ = false;
    nextTag_ = 0;
    co_await socket_->connectTo(host, port, security == Security::ssl, allowBadCertificate,
                                timeouts_.connect);
    const Response greeting = co_await readResponse(timeouts_.connect);
    const auto* status = std::get_if<StatusResponse>(&greeting);
    if (!status || status->tagged()) {
        close();
        throw ProtocolError(u"IMAP "_s + peer() + u": the server sent no greeting"_s);
    }
    if (status->status == Status::bye) {
        close();
        throw ImapError("greeting", "BYE", status->code, status->text);
    }
    if (status->status != Status::ok && status->status != Status::preauth) {
        close();
        throw ImapError("greeting", statusName(status->status), status->code, status->text);
    }
    // A PREAUTH greeting means the server already knows the user; login() and authenticate() then
    // return without sending anything.
    loggedIn_ = status->status == Status::preauth;
    if (security == Security::starttls) {
        // STARTTLS is valid only before authentication, so this ends the attempt instead of going
        // on in plain text.
        if (loggedIn_) {
            close();
            throw TlsHandshakeError(u"IMAP "_s + peer() +
                                    u": the server skipped login, so STARTTLS is impossible"_s);
        }
        // The greeting may have brought the list already, through note().
        if (capabilities_.isEmpty()) {
            co_await refreshCapabilities();
        }
        if (!hasCapability("STARTTLS")) {
            close();
            throw TlsHandshakeError(u"IMAP "_s + peer() +
                                    u": the server does not offer STARTTLS"_s);
        }
        co_await execute(Command("STARTTLS"));
        if (parser_.buffered() > 0) {
            // Bytes sent before the handshake could be injected by anyone on the path.
            close();
            throw ProtocolError(u"IMAP "_s + peer() + u": data arrived ahead of TLS"_s);
        }
        co_await socket_->startTls(timeouts_.connect);
        // What was announced before encryption does not count afterwards. Emptying the list also
        // makes the check below ask again.
        capabilities_.clear();
    }
    if (capabilities_.isEmpty()) {
        co_await refreshCapabilities();
    }
}

QCoro::Task<> Connection::login(QString user, QString password) {
    if (loggedIn_) {
        co_return;
    }
    // Checked before anything is written, so the password is not sent to a server that has
    // announced it will refuse it.
    if (hasCapability("LOGINDISABLED")) {
        throw MailError(
            u"Сервер не разрешает вход без шифрования: выберите SSL или STARTTLS в настройках ящика."_s);
    }
    // Capabilities may change with the login; they are asked for again unless the
    // server sent them along.
    const int updates = capabilityUpdates_;
    co_await execute(Command("LOGIN").string(user).string(password));
    loggedIn_ = true;
    if (capabilityUpdates_ == updates) {
        co_await refreshCapabilities();
    }
}

// Does not use execute(), because it must answer continuation requests itself. With SASL-IR a
// success is command, OK; without it command, "+", response, OK. A refusal adds one more "+" and
// failureAnswer before the tagged NO.
QCoro::Task<> Connection::authenticate(QByteArray mechanism, QByteArray response,
                                       QByteArray failureAnswer) {
    if (loggedIn_) {
        co_return;
    }
    if (!isOpen()) {
        throw SocketError(u"IMAP "_s + peer() + u": not connected"_s);
    }
    if (busy_) {
        throw ProtocolError(u"IMAP: a command was started while another one runs"_s);
    }
    const QScopedValueRollback<bool> busy(busy_, true);
    const int updates = capabilityUpdates_;
    const QByteArray tag = 'A' + QByteArray::number(++nextTag_);
    const QByteArray encoded = response.toBase64();
    const bool inlined = hasCapability("SASL-IR");
    malformed_.reset();
    Handler none;
    QList<Response> collected;
    StatusResponse status;
    try {
        QByteArray line = tag + " AUTHENTICATE " + mechanism;
        if (inlined) {
            line += ' ' + encoded;
        }
        socket_->write(line + "\r\n");
        // Stops at a "+": without SASL-IR it asks for the response, with SASL-IR it is already the
        // refusal's challenge and is handled further down.
        status = co_await readUntilTagged(tag, timeouts_.response, none, collected, true);
        if (!inlined && !status.tagged()) {
            socket_->write(encoded + "\r\n");
            status = co_await readUntilTagged(tag, timeouts_.response, none, collected, true);
        }
        if (!status.tagged()) {
            // The refusal's challenge (a JSON error in base64): answered as the mechanism
            // asks, then the tagged NO comes.
            socket_->write(failureAnswer + "\r\n");
            // No further "+" is accepted from here on: another one closes the connection with
            // ProtocolError.
            status = co_await readUntilTagged(tag, timeouts_.response, none, collected, false);
        }
    } catch (const MalformedResponse& e) {
        throw unreadable("AUTHENTICATE", e);
    }
    // The tagged status alone decides a login, so an unreadable untagged response on the way does
    // not fail it.
    malformed_.reset();
    if (status.status != Status::ok) {
        throw ImapError("AUTHENTICATE", statusName(status.status), status.code, status.text);
    }
    loggedIn_ = true;
    if (capabilityUpdates_ == updates) {
        // execute() inside refreshCapabilities() refuses to start while busy_ is set, so it is
        // released early; the rollback at the end of the scope restores the same false.
        busy_ = false;
        co_await refreshCapabilities();
    }
}

// A failed or late LOGOUT is swallowed so that close() is reached regardless. A zero time-out
// means the default response time-out, as in execute().
QCoro::Task<> Connection::logout(milliseconds timeout) {
    if (isOpen() && !busy_) {
        try {
            co_await execute(Command("LOGOUT"), timeout);
        } catch (const std::exception&) {
            // the connection is closed either way
        }
    }
    close();
}

QCoro::Task<MailboxStatus> Connection::select(QString path, SelectOptions options,
                                              Handler handler) {
    Command command(options.readOnly ? "EXAMINE" : "SELECT");
    command.mailbox(path);
    if (options.qresync) {
        const SelectOptions::Known& k = *options.qresync;
        // With uidValidity 7, modseq 90 and UIDs 3 to 12 this gives "(QRESYNC (7 90 3:12))". The
        // range is left out when it is empty or unset, since UIDs start at 1. When qresync is
        // given, the condstore flag is not looked at.
        QByteArray known =
            "(QRESYNC (" + QByteArray::number(k.uidValidity) + ' ' + QByteArray::number(k.modseq);
        if (k.minUid > 0 && k.maxUid >= k.minUid) {
            known += ' ' + QByteArray::number(k.minUid) + ':' + QByteArray::number(k.maxUid);
        }
        command.raw(QByteArray(known + "))"));
    } else if (options.condstore) {
        command.raw("(CONDSTORE)");
    }
    MailboxStatus status;
    const auto statusFields = [&status](const StatusResponse& s) {
        if (s.code == "UIDVALIDITY") {
            status.uidValidity = codeNumber(s.codeData);
        } else if (s.code == "UIDNEXT") {
            status.uidNext = codeNumber(s.codeData);
        } else if (s.code == "HIGHESTMODSEQ") {
            status.highestModSeq = codeNumber(s.codeData);
        } else if (s.code == "NOMODSEQ") {
            status.noModSeq = true;
        }
    };
    // Looks at each response before passing it on, so the fields are filled even if the caller's
    // handler then takes it. The captured references stay valid because execute() is awaited
    // within this frame.
    Handler each = [&status, &statusFields, &handler](Response& r) {
        if (const auto* count = std::get_if<MessageCountResponse>(&r)) {
            if (count->kind == MessageCountResponse::Kind::exists) {
                status.exists = count->number;
            }
        } else if (const auto* s = std::get_if<StatusResponse>(&r)) {
            statusFields(*s);
        }
        return handler ? handler(r) : false;
    };
    const CommandResult r = co_await execute(std::move(command), milliseconds(0), std::move(each));
    statusFields(r.status);  // some servers put a code on the tagged OK
    co_return status;
}

// A tagged OK does not say which extensions were turned on; that comes in the ENABLED response,
// which note() records for isEnabled().
QCoro::Task<> Connection::enable(QList<QByteArray> extensions) {
    Command command("ENABLE");
    for (const QByteArray& e : extensions) {
        command.raw(e);
    }
    co_await execute(std::move(command));
}

bool Connection::isEnabled(QByteArrayView extension) const {
    return containsIgnoreCase(enabled_, extension);
}

// Three phases: IDLE and its go-ahead, a loop that waits for news, then DONE and the tagged
// answer. busy_ stays set throughout, so other commands are refused until it returns.
QCoro::Task<IdleEnd> Connection::idle(milliseconds limit, milliseconds quiet, Handler handler,
                                      std::function<void()> onIdling) {
    if (!isOpen()) {
        throw SocketError(u"IMAP "_s + peer() + u": not connected"_s);
    }
    if (busy_) {
        throw ProtocolError(u"IMAP: a command was started while another one runs"_s);
    }
    const QScopedValueRollback<bool> busy(busy_, true);
    const QByteArray tag = 'A' + QByteArray::number(++nextTag_);
    socket_->write(tag + " IDLE\r\n");
    QList<Response> passed;
    // Always reports the response as taken, so `passed` stays empty however long the idling lasts.
    Handler each = [&handler](Response& r) {
        if (handler) {
            handler(r);
        }
        return true;
    };
    const StatusResponse early =
        co_await readUntilTagged(tag, timeouts_.response, each, passed, true);
    // Ended before the go-ahead: the server is not idling, so no DONE may be sent.
    if (early.tagged()) {
        if (early.status != Status::ok) {
            throw ImapError("IDLE", statusName(early.status), early.code, early.text);
        }
        co_return IdleEnd::server;
    }
    if (onIdling) {
        onIdling();
    }
    using Clock = std::chrono::steady_clock;
    // Counted from the go-ahead, on a clock that changes of the system time do not affect.
    const auto deadline = Clock::now() + limit;
    IdleEnd end = IdleEnd::limit;
    while (true) {
        // Responses already received are delivered before the deadline is looked at, so none is
        // left behind when the limit passes. An unreadable one closes the connection here, unlike
        // in readUntilTagged().
        std::optional<Response> r = nextBuffered();
        if (!r) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            // With quiet at 5 minutes and 10 left, a silent wait ends after 5 as `quiet`; with 2
            // left it ends after 2 as `limit`, and so does a tie. Arriving bytes start the quiet
            // time anew. The time-out must keep the connection, as DONE still has to go out.
            if (!co_await waitForBytes(std::min(quiet, left), true)) {
                end = quiet < left ? IdleEnd::quiet : IdleEnd::limit;
                break;
            }
            continue;
        }
        if (auto* status = std::get_if<StatusResponse>(&*r); status && status->tagged()) {
            if (status->tag != tag) {
                unknownTag(status->tag);
            }
            if (status->status != Status::ok) {
                throw ImapError("IDLE", statusName(status->status), status->code, status->text);
            }
            co_return IdleEnd::server;
        }
        if (!std::holds_alternative<ContinuationResponse>(*r)) {
            each(*r);
        }
    }
    // DONE carries no tag; the answer comes under the tag of the IDLE. Responses that cross with
    // it still reach the handler through `each`.
    socket_->write("DONE\r\n");
    const StatusResponse done =
        co_await readUntilTagged(tag, timeouts_.response, each, passed, false);
    if (done.status != Status::ok) {
        throw ImapError("IDLE", statusName(done.status), done.code, done.text);
    }
    co_return end;
}

}  // namespace quorvel::imap
