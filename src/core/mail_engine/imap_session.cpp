/*
 * Runs one mail account's IMAP operations one at a time over a single connection, opened on first
 * need and again after a loss. A public method wraps its commands in an action and passes it on
 * with the shared state; runLocked() takes the lock, connects if necessary, runs the action and
 * repeats it once after a connection failure. An action can therefore run twice, and whatever must
 * survive the first try lives outside it. The state also remembers the selected folder, which
 * saves repeated SELECTs and has to be forgotten whenever it may no longer hold.
 */
#include "core/mail_engine/imap_session.h"

#include <qcoro/qcorofuture.h>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "core/errors.h"
#include "core/mail_engine/mail_body.h"
#include "core/mail_engine/session_state.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using imap::Command;
using imap::Connection;

namespace session {

namespace {

// A disposed session that runs nothing lets its connection go.
void releaseIfIdle(ImapSession::State& state) {
    if (state.disposed && !state.locked && state.client) {
        state.client->release();
        state.client.reset();
    }
}

}  // namespace

// Ends one operation's hold on the session. With waiters queued, the first in line is resumed from
// the event loop, not from inside the finishing operation's call stack. Because `locked` stays
// true in between, the connection is not released while somebody still waits; a disposed session
// lets it go only after the last waiter has had its turn.
void unlock(const StatePtr& state) {
    if (!state->waiters.empty()) {
        const std::coroutine_handle<> next = state->waiters.front();
        state->waiters.pop_front();
        // The lock passes to `next` as it stands (it stays locked).
        QTimer::singleShot(0, [next] { next.resume(); });
        return;
    }
    state->locked = false;
    releaseIfIdle(*state);
}

namespace {

// Closes the connection, if there is one, and forgets what was known about its selected folder,
// since a selection belongs to one connection.
void drop(ImapSession::State& state) {
    // Moved out first, so `state.client` is already null when close() runs and whatever that sets
    // off finds no half-closed connection here.
    std::unique_ptr<Connection> client = std::move(state.client);
    state.selectedPath.reset();
    state.existsMark.reset();
    if (client) {
        // Carries the counter over before the object goes: with 1000 bytes from earlier
        // connections and 500 from this one, bytesRead() gives 1500 before and after.
        state.bytesOfClosed += client->bytesRead();
        client->close();
    }
}

// Made outside the coroutine: GCC 12 cannot compile a braced list of string literals
// inside one.
QList<QByteArray> qresyncExtension() {
    return {"QRESYNC"};
}

// Replaces the connection with a new, logged-in one. The client stays local until all steps are
// done, so a failure in open() or logIn() destroys it and leaves `state->client` null; the next
// try then connects again.
QCoro::Task<> connect(StatePtr state) {
    drop(*state);
    auto client = std::make_unique<Connection>();
    client->setTimeouts(state->timeouts);
    const AccountConfig& config = state->config;
    co_await client->open(config.imapHost, quint16(config.imapPort), config.imapSecurity,
                          config.allowBadCertificate);
    co_await logIn(*client, config, state->credentials);
    if (state->changeTracking && client->hasCapability("QRESYNC")) {
        // Resyncs then read only what changed, expunges included (RFC 7162).
        try {
            // Only an IMAP refusal is tolerated here. A connection lost during ENABLE raises
            // another type of error and fails the whole connect.
            co_await client->enable(qresyncExtension());
        } catch (const imap::ImapError&) {
            // refused: the folders are synchronised in full
        }
    }
    state->client = std::move(client);
}

// Waits for its turn on the lock, so operations ahead of it finish first. `disposed` is not set:
// an operation started later simply connects again. To cut a running operation short, use abort().
QCoro::Task<> closeSession(StatePtr state) {
    co_await Lock{state.get()};
    Unlocker unlocker{state};
    try {
        if (state->client && state->client->isLoggedIn()) {
            co_await state->client->logout(5s);
        }
    } catch (...) {
        // closing never fails
    }
    drop(*state);
}

}  // namespace

// Runs `action` with the lock held and a logged-in connection, in at most two tries. An error that
// isn't a connection problem goes straight to the caller and leaves the connection in place.
// `action` gets the current client on each try and must not keep a reference to the earlier one.
QCoro::Task<> runLocked(StatePtr state, std::function<QCoro::Task<>(Connection&)> action) {
    co_await Lock{state.get()};
    Unlocker unlocker{state};
    bool retried = false;
    while (true) {
        try {
            // Tested inside the loop, since the session can be disposed while this operation
            // waited for the lock.
            if (state->disposed) {
                throw MailError(u"Сеанс почтового ящика завершён."_s);
            }
            if (!state->client || !state->client->isLoggedIn()) {
                co_await connect(state);
                // abort() can't close a connection that is still being made, because
                // `state->client` is null until connect() ends. This second test catches that
                // case.
                if (state->disposed) {
                    // given up while it connected
                    drop(*state);
                    throw MailError(u"Сеанс почтового ящика завершён."_s);
                }
            }
            co_await action(*state->client);
            co_return;
        } catch (const std::exception& e) {
            // `disposed` counts here because abort() closes the connection on purpose; without it,
            // that failure would look like a lost link and cause a reconnect.
            if (retried || state->disposed || !ImapSession::_isConnectionProblem(e)) {
                throw;
            }
        }
        drop(*state);
        retried = true;
    }
}

// Sends SELECT even when `path` is already selected, for callers that need the server's current
// status or the responses passed to `handler`.
QCoro::Task<imap::MailboxStatus> selectFresh(StatePtr state, Connection& client, QString path,
                                             imap::SelectOptions options,
                                             Connection::Handler handler) {
    // A failed SELECT leaves no folder selected on the server.
    state->selectedPath.reset();
    state->existsMark.reset();
    const imap::MailboxStatus status =
        co_await client.select(path, std::move(options), std::move(handler));
    // Recorded only after success. If select() throws, the path stays empty and the next
    // ensureSelected() sends a SELECT, whatever folder it asks for.
    state->selectedPath = path;
    state->selectedUidValidity = status.uidValidity;
    co_return status;
}

// Costs no round trip when the folder is already selected. The status is then the one from the
// earlier SELECT, so callers that must check UIDVALIDITY use selectFresh().
QCoro::Task<> ensureSelected(StatePtr state, Connection& client, QString path) {
    if (state->selectedPath != path) {
        co_await selectFresh(std::move(state), client, std::move(path));
    }
}

// Joins the numbers in the order they came, as a server may spread its answer over several SEARCH
// responses. No SEARCH response gives an empty list.
QList<qint64> searchNumbers(const imap::CommandResult& result) {
    QList<qint64> numbers;
    for (const imap::Response& r : result.untagged) {
        if (const auto* s = std::get_if<imap::SearchResponse>(&r)) {
            numbers += s->numbers;
        }
    }
    return numbers;
}

}  // namespace session

using session::ensureSelected;
using session::runLocked;
using session::runValue;
using session::selectFresh;

ImapSession::ImapSession(AccountConfig config, Credentials credentials)
    : d_(std::make_shared<State>()) {
    d_->config = std::move(config);
    d_->credentials = std::move(credentials);
}

// A running operation holds its own pointer to the state, so it can finish after this object is
// gone; unlock() then releases the connection. Operations still waiting for the lock fail with the
// "session ended" error.
ImapSession::~ImapSession() {
    d_->disposed = true;
    session::releaseIfIdle(*d_);
}

// Read by connect(), so a connection that is already open keeps its earlier timeouts.
void ImapSession::setTimeouts(imap::Timeouts timeouts) {
    d_->timeouts = timeouts;
}

void ImapSession::setFetchSnippets(bool on) {
    d_->snippets = on;
}

// Takes effect at the next connect(), where QRESYNC is enabled; it changes nothing on an open
// connection.
void ImapSession::setChangeTracking(bool on) {
    d_->changeTracking = on;
}

qint64 ImapSession::bytesRead() const {
    return d_->bytesOfClosed + (d_->client ? d_->client->bytesRead() : 0);
}

// Decides whether runLocked() tries again. The error type is asked first; the text serves for
// errors that carry the cause only in words. "Connection reset by peer" matches through
// "connection", in any letter case. A new error message containing one of these words will make
// its operation run twice.
bool ImapSession::_isConnectionProblem(const std::exception& error) {
    if (dynamic_cast<const SocketError*>(&error) || dynamic_cast<const TimeoutError*>(&error)) {
        return true;
    }
    const QString text = errorText(error).toLower();
    for (const char16_t* word :
         {u"socket", u"connection", u"not connected", u"closed", u"timeout"}) {
        if (text.contains(QStringView(word))) {
            return true;
        }
    }
    return false;
}

// The login itself happens in runLocked() when no logged-in connection exists; wrong credentials
// surface from there. On a session already logged in, NOOP merely shows that the server still
// answers.
QCoro::Task<> ImapSession::testLogin() {
    return runLocked(d_,
                     [](Connection& c) -> QCoro::Task<> { co_await c.execute(Command("NOOP")); });
}

namespace {

// Sort position of a role in the folder list, lowest first. There is no default case, so compilers
// can warn when a new role is left out; the final return covers values outside the enumeration.
int roleRank(FolderRole role) {
    switch (role) {
        case FolderRole::inbox:
            return 0;
        case FolderRole::drafts:
            return 1;
        case FolderRole::sent:
            return 2;
        case FolderRole::archive:
            return 3;
        case FolderRole::junk:
            return 4;
        case FolderRole::trash:
            return 5;
        case FolderRole::other:
            return 6;
    }
    return 6;
}

// Also lets listFolders() keep an inbox that can't be selected, where other such folders are
// dropped.
bool countsAsInbox(const imap::ListResponse& folder) {
    return folder.hasAttribute("\\Inbox") ||
           folder.name.compare(u"inbox"_s, Qt::CaseInsensitive) == 0;
}

// The role a listed folder gets.
FolderRole roleOf(const imap::ListResponse& folder) {
    if (countsAsInbox(folder) || folder.path.toUpper() == u"INBOX"_s) {
        return FolderRole::inbox;
    }
    // Attributes set by the server win over names: a folder called "Archive" but marked \Sent
    // becomes `sent`. With several attributes, the first match in this table's order counts.
    static const std::pair<const char*, FolderRole> specialUse[] = {
        {"\\Sent", FolderRole::sent},       {"\\Drafts", FolderRole::drafts},
        {"\\Trash", FolderRole::trash},     {"\\Junk", FolderRole::junk},
        {"\\Archive", FolderRole::archive}, {"\\All", FolderRole::archive}};
    for (const auto& [attribute, role] : specialUse) {
        if (folder.hasAttribute(attribute)) {
            return role;
        }
    }
    // Fallback for servers that mark nothing. The whole lower-cased name must match, so "Sent
    // Items" is recognised and "Sent 2020" stays `other`.
    static const std::pair<QStringList, FolderRole> byName[] = {
        {{u"sent"_s, u"sent items"_s, u"sent messages"_s, u"отправленные"_s, u"исходящие"_s},
         FolderRole::sent},
        {{u"drafts"_s, u"draft"_s, u"черновики"_s}, FolderRole::drafts},
        {{u"trash"_s, u"deleted"_s, u"deleted items"_s, u"deleted messages"_s, u"корзина"_s,
          u"удаленные"_s, u"удалённые"_s},
         FolderRole::trash},
        {{u"spam"_s, u"junk"_s, u"junk e-mail"_s, u"bulk mail"_s, u"спам"_s}, FolderRole::junk},
        {{u"archive"_s, u"archives"_s, u"архив"_s, u"all mail"_s}, FolderRole::archive}};
    const QString name = folder.name.toLower();
    for (const auto& [names, role] : byName) {
        if (names.contains(name)) {
            return role;
        }
    }
    return FolderRole::other;
}

}  // namespace

QCoro::Task<> ImapSession::close() {
    return session::closeSession(d_);
}

// `disposed` must be set before close(): the running operation then fails for good instead of
// connecting again. With nothing running, releaseIfIdle() lets the connection go right here.
void ImapSession::abort() {
    d_->disposed = true;
    if (d_->client) {
        // The running operation's wait fails; the connection object goes when the
        // lock is released.
        d_->client->close();
    }
    session::releaseIfIdle(*d_);
}

// Lists the user's own folders, gives each role to one folder at most and sorts the inbox first
// and folders without a role last.
QCoro::Task<QList<FolderInfo>> ImapSession::listFolders() {
    return runValue<QList<FolderInfo>>(d_, [](Connection& c) -> QCoro::Task<QList<FolderInfo>> {
        // Other users' and shared folders come in the same listing on servers that
        // offer them ("Other Users/bob/…"): they are not the user's own folders.
        imap::Namespaces namespaces;
        if (c.hasCapability("NAMESPACE")) {
            const imap::CommandResult ns = co_await c.execute(Command("NAMESPACE"));
            for (const imap::Response& r : ns.untagged) {
                if (const auto* o = std::get_if<imap::OtherResponse>(&r);
                    o && o->name == "NAMESPACE") {
                    namespaces = imap::parseNamespaces(o->text);
                }
            }
        }
        // An empty reference with "*" asks for folders at every level of the hierarchy.
        const imap::CommandResult result = co_await c.execute(
            Command("LIST").string(QByteArrayView("")).string(QByteArrayView("*")));
        QList<FolderInfo> folders;
        QList<FolderRole> seen;
        for (const imap::Response& r : result.untagged) {
            const auto* folder = std::get_if<imap::ListResponse>(&r);
            if (!folder || folder->lsub || namespaces.isForeign(folder->path, folder->delimiter)) {
                continue;
            }
            const bool noselect =
                folder->hasAttribute("\\Noselect") || folder->hasAttribute("\\NonExistent");
            // \Noselect entries are mere nodes of the hierarchy and hold no messages.
            if (noselect && !countsAsInbox(*folder)) {
                continue;
            }
            FolderInfo info;
            info.path = folder->path;
            info.name = folder->name.isEmpty() ? folder->path : folder->name;
            info.role = roleOf(*folder);
            info.selectable = !noselect;
            // The first folder in the server's listing keeps the role. If "Sent" and then "Sent
            // Items" both come out as `sent`, the second is listed as `other`.
            if (info.role != FolderRole::other && seen.contains(info.role)) {
                info = FolderInfo{info.path, info.name, FolderRole::other, 0, 0, true};
            } else {
                seen.append(info.role);
            }
            folders.append(info);
        }
        // Folders of equal rank go by name regardless of case; the stable sort keeps the server's
        // order where even those names are equal.
        std::stable_sort(folders.begin(), folders.end(),
                         [](const FolderInfo& a, const FolderInfo& b) {
                             const int ra = roleRank(a.role);
                             const int rb = roleRank(b.role);
                             if (ra != rb) {
                                 return ra < rb;
                             }
                             return a.name.toLower() < b.name.toLower();
                         });
        co_return folders;
    });
}

// ---- server operations ----

namespace {

// Selects `path` for an operation on UIDs; with `uidValidity`, selects it anew and makes
// sure its UIDs still mean what they meant then.
QCoro::Task<> selectForUids(StatePtr s, Connection& c, QString path,
                            std::optional<qint64> uidValidity) {
    if (!uidValidity) {
        co_await ensureSelected(s, c, path);
        co_return;
    }
    const imap::MailboxStatus status = co_await selectFresh(s, c, path);
    // For example, UIDs noted under validity 7 mean nothing once the server reports 9: the
    // operation stops before touching what may be different messages. A server that reports no
    // validity passes unchecked.
    if (status.uidValidity && *status.uidValidity != *uidValidity) {
        throw FolderResetError(path);
    }
}

}  // namespace

// Repeating this after a lost connection is harmless, as adding or removing a flag twice has the
// same result as once. .SILENT asks the server not to send the new flags back.
QCoro::Task<> ImapSession::setFlags(QString path, QList<qint64> uids, QStringList flags, bool add,
                                    std::optional<qint64> uidValidity) {
    if (uids.isEmpty()) {
        co_return;
    }
    // Built before anything is sent: an invalid flag fails without a command.
    const Command store =
        Command("UID STORE").set(uids).raw(add ? "+FLAGS.SILENT" : "-FLAGS.SILENT").flagList(flags);
    StatePtr s = d_;
    session::Action action = [s, path, store, uidValidity](Connection& c) -> QCoro::Task<> {
        co_await selectForUids(s, c, path, uidValidity);
        co_await c.execute(store);
    };
    co_await runLocked(s, std::move(action));
}

// Uses the server's MOVE where offered, otherwise copies and then deletes the originals.
QCoro::Task<> ImapSession::move(QString fromPath, QList<qint64> uids, QString toPath,
                                std::optional<qint64> uidValidity) {
    if (uids.isEmpty()) {
        co_return;
    }
    StatePtr s = d_;
    // Both outlive a repeat after a dropped connection (see deleteForGood).
    auto copySent = std::make_shared<bool>(false);
    auto shielded = std::make_shared<QSet<qint64>>();
    session::Action action = [s, fromPath, uids, toPath, copySent, shielded,
                              uidValidity](Connection& c) -> QCoro::Task<> {
        co_await selectForUids(s, c, fromPath, uidValidity);
        if (c.hasCapability("MOVE")) {
            co_await c.execute(Command("UID MOVE").set(uids).mailbox(toPath));
        } else {
            // A repeat copies only what the first try did not copy already.
            QList<qint64> copy = uids;
            // `copySent` is set before COPY goes out, because the link can drop after the server
            // copied but before its answer arrives. If the repeat finds UID 6 missing from 4, 5
            // and 6, it copies 6 alone, yet still deletes all three originals.
            if (*copySent) {
                copy = co_await session::notYetCopied(s, c, fromPath, uids, toPath);
            }
            *copySent = true;
            // A command can't carry an empty UID set, so nothing is sent when everything was
            // copied already.
            if (!copy.isEmpty()) {
                co_await c.execute(Command("UID COPY").set(copy).mailbox(toPath));
            }
            co_await session::deleteForGood(c, uids, shielded);
        }
        // Makes the next operation on this folder select it again, now that messages have left it.
        s->selectedPath.reset();
    };
    co_await runLocked(s, std::move(action));
}

QCoro::Task<> ImapSession::expungeMessages(QString path, QList<qint64> uids,
                                           std::optional<qint64> uidValidity) {
    if (uids.isEmpty()) {
        co_return;
    }
    StatePtr s = d_;
    // Created outside the action, so both tries hand the same set to deleteForGood().
    auto shielded = std::make_shared<QSet<qint64>>();
    session::Action action = [s, path, uids, shielded,
                              uidValidity](Connection& c) -> QCoro::Task<> {
        co_await selectForUids(s, c, path, uidValidity);
        co_await session::deleteForGood(c, uids, shielded);
        s->selectedPath.reset();
    };
    co_await runLocked(s, std::move(action));
}

namespace {

// The form APPEND stores: every line ends in CRLF whatever the source used (strict
// servers refuse bare LF or CR), and NUL bytes, which servers refuse in a message that
// is not sent as binary, are left out.
QByteArray appendForm(const QByteArray& source) {
    QByteArray out;
    // Leaves room for added CRs: 3200 bytes reserve 3300, enough for 100 bare line ends. A source
    // with more just makes the array grow.
    out.reserve(source.size() + source.size() / 32);
    for (qsizetype i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\r') {
            out += "\r\n";
            // Skips the LF of a CRLF pair, which would otherwise become a second line end.
            // "a\nb\rc\r\n" turns into "a\r\nb\r\nc\r\n".
            if (i + 1 < source.size() && source[i + 1] == '\n') {
                ++i;
            }
        } else if (c == '\n') {
            out += "\r\n";
        } else if (c != '\0') {
            out += c;
        }
    }
    return out;
}

}  // namespace

QCoro::Task<> ImapSession::append(QString path, QByteArray original, QStringList flags) {
    // Converted before the command is built, since an IMAP literal announces its exact length in
    // bytes.
    const QByteArray source = appendForm(original);
    Command command("APPEND");
    command.mailbox(path);
    if (!flags.isEmpty()) {
        command.flagList(flags);
    }
    command.literal(source);
    StatePtr s = d_;
    auto sent = std::make_shared<bool>(false);
    session::Action action = [s, path, command, source, sent](Connection& c) -> QCoro::Task<> {
        // A repeat after a dropped connection first looks whether the server stored the
        // message already.
        bool stored = false;
        if (*sent) {
            // The check needs a message id; a source without one is sent again on the repeat.
            if (const std::optional<QString> id = session::messageIdOf(source)) {
                stored = co_await session::holdsMessageId(s, c, path, *id);
            }
        }
        *sent = true;
        if (!stored) {
            co_await c.execute(command);
        }
        // The selected folder has just gained a message, so the remembered selection is dropped
        // and the next operation selects it afresh.
        if (s->selectedPath == path) {
            s->selectedPath.reset();
        }
    };
    co_await runLocked(s, std::move(action));
}

QCoro::Task<bool> ImapSession::hasMessageId(QString path, QString messageId) {
    StatePtr s = d_;
    session::ValueAction<bool> action = [s, path, messageId](Connection& c) -> QCoro::Task<bool> {
        co_return co_await session::holdsMessageId(s, c, path, messageId);
    };
    co_return co_await runValue<bool>(s, std::move(action));
}

// Returns the path as the server lists it, which needn't be spelled like the name asked for.
QCoro::Task<QString> ImapSession::createFolder() {
    StatePtr s = d_;
    session::ValueAction<QString> action = [](Connection& c) -> QCoro::Task<QString> {
        const QString name = u"Archive"_s;
        // A folder of that name that is already there serves as well. Not every server
        // says so with ALREADYEXISTS (Cyrus answers a bare NO): a refusal is checked
        // against the listing.
        std::optional<imap::ImapError> refused;
        // co_await isn't allowed inside a catch block, so the refusal is kept and the LIST follows
        // after it. Errors other than ImapError leave the action at once.
        try {
            co_await c.execute(Command("CREATE").mailbox(name));
        } catch (const imap::ImapError& e) {
            refused = e;
        }
        const imap::CommandResult listed =
            co_await c.execute(Command("LIST").string(QByteArrayView("")).mailbox(name));
        for (const imap::Response& r : listed.untagged) {
            if (const auto* folder = std::get_if<imap::ListResponse>(&r)) {
                co_return folder->path;
            }
        }
        // Nothing was listed, so the refusal was a real one and the caller gets the server's own
        // reason.
        if (refused) {
            throw *refused;
        }
        throw MailError(u"Не удалось создать папку «Archive» на сервере."_s);
    };
    co_return co_await runValue<QString>(s, std::move(action));
}

// Reads one message's raw source. BODY.PEEK leaves \Seen unset, so fetching doesn't mark the
// message as read.
QCoro::Task<QByteArray> ImapSession::fetchSource(QString path, qint64 uid) {
    StatePtr s = d_;
    session::ValueAction<QByteArray> action = [s, path,
                                               uid](Connection& c) -> QCoro::Task<QByteArray> {
        co_await ensureSelected(s, c, path);
        std::optional<QByteArray> body;
        Connection::Handler take = [&body, uid](imap::Response& r) {
            const auto* f = std::get_if<imap::FetchResponse>(&r);
            // Servers may send FETCH responses unasked, for instance when another client changes
            // flags, so only the requested UID counts.
            if (!f || f->uid != uid) {
                return false;
            }
            const imap::Section* section = f->section("");
            // Null, not empty, is the test: a message of zero bytes still counts as found.
            if (section && !section->data.isNull()) {
                body = section->data.toByteArray();
            }
            return true;
        };
        co_await c.execute(Command("UID FETCH").number(uid).raw("(UID FLAGS BODY.PEEK[])"), 300s,
                           std::move(take));
        // A UID that no longer exists is no error in IMAP: the command succeeds without a FETCH
        // response, and only the missing body shows it.
        if (!body) {
            throw MailError(u"Письмо не найдено на сервере (возможно, удалено)."_s);
        }
        co_return std::move(*body);
    };
    co_return co_await runValue<QByteArray>(s, std::move(action));
}

// Hands over each source as it arrives instead of collecting them all. UIDs missing on the server
// are passed over silently, so callers must compare what they got. If the action is run again,
// `take` can receive the same UID twice.
QCoro::Task<> ImapSession::fetchSources(QString path, QList<qint64> uids,
                                        std::function<void(qint64, QByteArray)> take) {
    if (uids.isEmpty()) {
        co_return;
    }
    StatePtr s = d_;
    session::ValueAction<bool> action = [s, path, uids, take](Connection& c) -> QCoro::Task<bool> {
        co_await ensureSelected(s, c, path);
        Connection::Handler each = [&take](imap::Response& r) {
            const auto* f = std::get_if<imap::FetchResponse>(&r);
            // UIDs start at 1, so 0 marks a response that names none and can't be assigned to a
            // message.
            if (!f || f->uid == 0) {
                return false;
            }
            const imap::Section* section = f->section("");
            if (!section || section->data.isNull()) {
                return false;
            }
            take(f->uid, section->data.toByteArray());
            return true;
        };
        co_await c.execute(Command("UID FETCH").set(uids).raw("(UID BODY.PEEK[])"), 300s,
                           std::move(each));
        co_return true;
    };
    co_await runValue<bool>(s, std::move(action));
}

QCoro::Task<mime::Message> ImapSession::fetchFull(QString path, qint64 uid) {
    const QByteArray source = co_await fetchSource(std::move(path), uid);
    // Sources below this size are parsed right here; larger ones go to a worker thread so that the
    // event loop keeps running. The lambda takes its own handle on the bytes, which keeps them
    // alive for the worker.
    if (source.size() < kParseOnWorkerFrom) {
        co_return mime::Message::parse(source);
    }
    QFuture<mime::Message> parsed =
        QtConcurrent::run([source] { return mime::Message::parse(source); });
    co_return co_await parsed;
}

}  // namespace quorvel
