// Guards of the server operations: a command repeated after a dropped connection must
// not do twice what the server may already have done (a second copy of an appended or
// copied message), and a plain EXPUNGE must not take messages that another client
// marked \Deleted.

#include <QHash>
#include <algorithm>

#include "core/mail_engine/session_state.h"

namespace quorvel::session {

using namespace Qt::Literals::StringLiterals;
using imap::Command;
using imap::Connection;

namespace {

Command messageIdSearch(QString messageId) {
    // Quotes, backslashes and line breaks cannot be part of the searched id.
    messageId.remove(u'"').remove(u'\\').remove(u'\r').remove(u'\n');
    Command search("UID SEARCH");
    // One character at 0x80 or above is enough to need the CHARSET argument, which IMAP wants
    // before the search keys; a plain ASCII id is searched without it.
    const bool ascii = std::all_of(messageId.begin(), messageId.end(),
                                   [](QChar ch) { return ch.unicode() < 0x80; });
    if (!ascii) {
        search.raw("CHARSET UTF-8");
    }
    search.raw("HEADER Message-ID").string(messageId);
    return search;
}

// A QSet iterates in no defined order, so the UIDs are sorted before they go into a command.
QList<qint64> sortedList(const QSet<qint64>& set) {
    QList<qint64> list(set.cbegin(), set.cend());
    std::sort(list.begin(), list.end());
    return list;
}

}  // namespace

QCoro::Task<> deleteForGood(Connection& client, QList<qint64> uids,
                            std::shared_ptr<QSet<qint64>> shielded) {
    // The mark comes first because both kinds of expunge remove only messages that carry \Deleted.
    co_await client.execute(Command("UID STORE").set(uids).raw("+FLAGS.SILENT (\\Deleted)"));
    if (client.hasCapability("UIDPLUS")) {
        co_await client.execute(Command("UID EXPUNGE").set(uids));
        co_return;
    }
    const QSet<qint64> mine(uids.cbegin(), uids.cend());
    const imap::CommandResult marked =
        co_await client.execute(Command("UID SEARCH").raw("DELETED"));
    // With uids 5 and 7 and an answer of 3, 5, 7, 9, the set gains 3 and 9. It is added to, not
    // replaced: on a repeat, messages whose marks the first try lifted are missing from this
    // answer and are known only from the set.
    for (qint64 uid : searchNumbers(marked)) {
        if (!mine.contains(uid)) {
            shielded->insert(uid);
        }
    }
    // One list serves both STOREs, so exactly the marks taken off before EXPUNGE are put back
    // after it.
    const QList<qint64> others = sortedList(*shielded);
    if (!others.isEmpty()) {
        co_await client.execute(Command("UID STORE").set(others).raw("-FLAGS.SILENT (\\Deleted)"));
    }
    co_await client.execute(Command("EXPUNGE"));
    if (!others.isEmpty()) {
        co_await client.execute(Command("UID STORE").set(others).raw("+FLAGS.SILENT (\\Deleted)"));
    }
    // Reached only when every command above has returned; an exception on the way leaves the set
    // filled for the next try.
    shielded->clear();
}

QCoro::Task<bool> holdsMessageId(StatePtr state, Connection& client, QString path,
                                 QString messageId) {
    const Command search = messageIdSearch(std::move(messageId));
    // SEARCH looks only in the selected folder, so this must come before it.
    co_await selectFresh(state, client, std::move(path));
    const imap::CommandResult found = co_await client.execute(search);
    co_return !searchNumbers(found).isEmpty();
}

QCoro::Task<QList<qint64>> notYetCopied(StatePtr state, Connection& client, QString fromPath,
                                        QList<qint64> uids, QString toPath) {
    co_await ensureSelected(state, client, fromPath);
    const QSet<qint64> wanted(uids.cbegin(), uids.cend());
    QSet<qint64> present;
    QHash<qint64, QString> ids;
    // The handler writes into locals by reference, which is sound because the FETCH below is
    // awaited before they go out of scope. It returns true for FETCH responses, even those for
    // other UIDs, and false for the rest.
    Connection::Handler take = [&](imap::Response& r) {
        const auto* f = std::get_if<imap::FetchResponse>(&r);
        if (!f) {
            return false;
        }
        if (wanted.contains(f->uid)) {
            present.insert(f->uid);
            const imap::Envelope* e = f->messageEnvelope();
            // Presence is recorded apart from the id, so a message without a Message-ID is not
            // mistaken for an expunged one.
            if (e && !e->messageId.isEmpty()) {
                ids.insert(f->uid, QString::fromUtf8(e->messageId));
            }
        }
        return true;
    };
    co_await client.execute(Command("UID FETCH").set(uids).raw("(UID ENVELOPE)"),
                            std::chrono::milliseconds(0), std::move(take));
    QList<qint64> copy;
    bool searched = false;
    // For uids 4, 5, 6, where 4 is gone, 5 has no id and 6 is found in `toPath`, the result is
    // just 5. The order of `uids` is kept.
    for (qint64 uid : uids) {
        if (!present.contains(uid)) {
            continue;  // expunged already: the first try got that far
        }
        const QString id = ids.value(uid);
        if (id.isEmpty()) {
            copy.append(uid);  // cannot be recognised: a second copy is better than none
            continue;
        }
        searched = true;
        if (!co_await holdsMessageId(state, client, toPath, id)) {
            copy.append(uid);
        }
    }
    // holdsMessageId leaves `toPath` selected; without a search the selection never moved.
    if (searched) {
        co_await selectFresh(state, client, fromPath);
    }
    co_return copy;
}

std::optional<QString> messageIdOf(QByteArrayView source) {
    const std::optional<QByteArray> value = headerField(source, "Message-ID");
    if (!value) {
        return std::nullopt;
    }
    const QByteArray id = value->trimmed();
    const qsizetype open = id.indexOf('<');
    const qsizetype close = open < 0 ? -1 : id.indexOf('>', open);
    // "<a@b> x" gives open 0 and close 4, so five characters are kept: "<a@b>". With a bracket
    // missing, or nothing between the two, the whole trimmed value is used.
    const QByteArray bracketed = close > open + 1 ? id.mid(open, close - open + 1) : id;
    if (bracketed.isEmpty()) {
        return std::nullopt;
    }
    return QString::fromUtf8(bracketed);
}

}  // namespace quorvel::session
