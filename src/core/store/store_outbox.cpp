// The outbox: mail waits out the undo delay (or the chosen time), the tick delivers
// what is due, a failure keeps the entry with its error until the user retries. Drafts
// are appended to the account's drafts folder on the server.

#include <qcoro/qcorotimer.h>
#include <QScopeGuard>
#include <vector>

#include "core/mail_engine/explain_error.h"
#include "core/mail_engine/imap_session.h"
#include "core/mail_engine/smtp_sender.h"
#include "core/mime/builder.h"
#include "core/smtp/smtp_client.h"
#include "core/store/mail_store.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

// Flag lists are made outside the coroutines: GCC 12 cannot compile a braced list of
// string literals inside one ("array used as initializer").
QStringList answeredFlag() {
    return {u"\\Answered"_s};
}
QStringList sentCopyFlags() {
    return {u"\\Seen"_s};
}
QStringList draftFlags() {
    return {u"\\Seen"_s, u"\\Draft"_s};
}

QList<qint64> oneUid(qint64 uid) {
    return QList<qint64>{uid};
}

}  // namespace

std::shared_ptr<OutgoingMail> MailStore::queueSend(std::shared_ptr<OutgoingMail> mail,
                                                   std::optional<qint64> sendAt) {
    mail->sendAt = sendAt
                       ? *sendAt
                       : clock.now() + qint64(settings.undoSeconds) * qint64(clock.second.count());
    mail->error.reset();
    mail->retryAt.reset();
    mail->failures = 0;
    const QString id = mail->id;
    outbox.removeIf([&id](const auto& m) { return m->id == id; });
    outbox.append(mail);
    _saveSoon(u"outbox"_s);
    notify();
    return mail;
}

std::shared_ptr<OutgoingMail> MailStore::cancelSend(const QString& id) {
    if (sending.contains(id)) {
        return nullptr;
    }
    for (qsizetype i = 0; i < outbox.size(); ++i) {
        if (outbox[i]->id == id) {
            std::shared_ptr<OutgoingMail> mail = outbox.takeAt(i);
            _saveSoon(u"outbox"_s);
            notify();
            return mail;
        }
    }
    return nullptr;
}

void MailStore::retrySend(const QString& id) {
    for (const auto& mail : outbox) {
        if (mail->id == id) {
            mail->error.reset();
            mail->retryAt.reset();
            mail->failures = 0;
            mail->sendAt = clock.now();
            _saveSoon(u"outbox"_s);
            notify();
            return;
        }
    }
}

void MailStore::_sendWaitingNow(const QString& accountId) {
    const qint64 now = clock.now();
    for (const auto& mail : std::as_const(outbox)) {
        if (mail->accountId == accountId && mail->error && mail->retryAt && *mail->retryAt > now) {
            mail->retryAt = now;
        }
    }
}

qint64 MailStore::_sendRetryDelay(int failures) const {
    const qint64 first = std::max<qint64>(clock.sendRetry.count(), 1);
    const qint64 most = std::max<qint64>(clock.sendRetryMax.count(), first);
    qint64 delay = first;
    for (int i = 1; i < failures && delay < most; ++i) {
        delay *= 2;
    }
    return std::min(delay, most);
}

QCoro::Task<> MailStore::processOutbox() {
    const qint64 now = clock.now();
    std::vector<QCoro::Task<>> deliveries;
    for (const auto& mail : QList<std::shared_ptr<OutgoingMail>>(outbox)) {
        // Due: its time has come, or, after a failure that may pass by itself, the time
        // of its next attempt. Other failures wait for the user.
        const bool due = mail->error ? mail->retryAt && *mail->retryAt <= now : mail->sendAt <= now;
        if (due && !sending.contains(mail->id)) {
            // _deliver marks the entry as sending before its first wait, so the next
            // tick does not pick it again.
            deliveries.push_back(_deliver(mail));
        }
    }
    for (QCoro::Task<>& d : deliveries) {
        co_await std::move(d);
    }
}

QCoro::Task<> MailStore::_deliver(std::shared_ptr<OutgoingMail> mail) {
    sending.insert(mail->id);
    notify();
    bool accepted = false;
    try {
        AccountPtr acc = account(mail->accountId);
        if (!acc) {
            throw MailError(u"Ящик отправителя удалён"_s);
        }
        const Credentials signIn = co_await credentials(acc);
        // The entry's Message-ID is made once and kept with it before the first attempt:
        // every attempt (after a crash too) sends the same message, and its copy in Sent
        // is recognised.
        if (!mail->messageId) {
            mail->messageId = u'<' + mime::newMessageId(smtp::ehloNameFor(acc->email)) + u'>';
            co_await _save(u"outbox"_s);
        }
        auto message = std::make_shared<mime::Message>(
            co_await SmtpSender::build(*acc, mail->to, mail->cc, mail->subject, mail->text,
                                       mail->inReplyTo, mail->references, mail->attachments));
        message->setMessageId(*mail->messageId);
        const QList<Addr> recipients = mail->to + mail->cc + mail->bcc;
        co_await SmtpSender::send(*acc, *message, signIn, recipients);
        accepted = true;

        // The server has the message: the entry goes at once, so that a crash now does
        // not send it a second time.
        const QString id = mail->id;
        outbox.removeIf([&id](const auto& m) { return m->id == id; });
        try {
            co_await _save(u"outbox"_s);
        } catch (const std::exception&) {
            _saveSoon(u"outbox"_s);  // tried again
        }
        for (const QList<Addr>* list : {&mail->to, &mail->cc, &mail->bcc}) {
            for (const Addr& a : *list) {
                _rememberContact(a, true);
            }
        }
        if (mail->replyKey) {
            if (HeaderPtr original = findByKey(mail->replyKey)) {
                const QStringList flag = answeredFlag();
                _beginFlagChange(original, flag.first(), true);
                original->answered = true;
                // Nothing to roll back when it fails: the reply has been sent.
                detach(_serverFlags(original, flag, true, false));
                const LocalMeta* m = meta.find(metaKey(*original));
                if (m && m->replyLater) {
                    setReplyLater(original, false);
                }
            }
        }
        detach(_saveToSent(acc, message));
    } catch (const std::exception& e) {
        // After the server accepted the message nothing above fails; kept for safety.
        if (!accepted) {
            mail->error = explainError(e);
            // The user hears of a failure once, not at every attempt made by itself.
            bool tell = true;
            if (SmtpSender::isTemporaryFailure(e)) {
                tell = mail->failures == 0;
                ++mail->failures;
                mail->retryAt = clock.now() + _sendRetryDelay(mail->failures);
            } else {
                mail->retryAt.reset();
                mail->failures = 0;
            }
            _saveSoon(u"outbox"_s);
            if (tell) {
                notice(u"Письмо «"_s + mail->subject + u"» не отправлено: "_s + *mail->error);
            }
        }
    }
    sending.remove(mail->id);
    notify();
}

QCoro::Task<> MailStore::_saveToSent(AccountPtr acc, std::shared_ptr<mime::Message> message) {
    const std::optional<FolderInfo> sent = folderByRole(acc->id, FolderRole::sent);
    if (!sent || !acc->saveSent) {
        co_return;
    }
    // Counted, so that quitting waits for the copy as for the delivery.
    ++filing_;
    const auto filed = qScopeGuard([this] {
        --filing_;
        notify();
    });
    if (!quitting_) {
        co_await QCoro::sleepFor(clock.sentCopyDelay);
    }
    try {
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        if (const std::optional<QString> id = message->header("Message-Id")) {
            if (co_await session->hasMessageId(sent->path, *id)) {
                co_return;  // the server filed a copy itself, or an earlier attempt did
            }
        }
        // Servers refuse bare line feeds in an upload: the copy goes with CRLF line ends.
        co_await session->append(sent->path, mime::renderForTransport(*message), sentCopyFlags());
        if (!account(acc->id)) {
            co_return;  // removed meanwhile: nothing of it is kept
        }
        CachePtr cache = co_await _loadCache(acc->id, sent->path);
        const std::optional<qint64> validityBefore = cache->uidValidity;
        const SyncResult result = co_await session->syncFolder(sent->path, cache, 150);
        const QString key = cacheKey(acc->id, sent->path);
        _afterFolderSync(key, validityBefore);
        _indexAfterSync(key, result, validityBefore);
        _saveSoon(u"cache:"_s + key);
        notify();
    } catch (const std::exception&) {
        // The mail has been sent; the copy in Sent is only a convenience.
    }
}

QCoro::Task<bool> MailStore::saveDraft(std::shared_ptr<OutgoingMail> mail) {
    AccountPtr acc = account(mail->accountId);
    if (!acc) {
        co_return false;
    }
    const std::optional<FolderInfo> drafts = folderByRole(acc->id, FolderRole::drafts);
    if (!drafts) {
        notice(u"На сервере нет папки «Черновики»"_s);
        co_return false;
    }
    try {
        mime::Message message =
            co_await SmtpSender::build(*acc, mail->to, mail->cc, mail->subject, mail->text,
                                       mail->inReplyTo, mail->references, mail->attachments);
        // The draft keeps its blind copies (as other mail programs do), so the message
        // continued from it sends to them too.
        mime::addBlindCopies(message, mail->bcc);
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        // Servers refuse bare line feeds in an upload: CRLF line ends.
        co_await session->append(drafts->path, mime::renderDraft(message), draftFlags());
        notice(u"Черновик сохранён"_s);
        co_return true;
    } catch (const std::exception& e) {
        notice(explainError(e));
    }
    co_return false;
}

QCoro::Task<> MailStore::deleteDraft(HeaderPtr header) {
    AccountPtr acc = account(header->accountId);
    if (!acc) {
        co_return;
    }
    try {
        std::shared_ptr<ImapSession> session = co_await _session(acc);
        co_await session->expungeMessages(header->folderPath, oneUid(header->uid));
        if (CachePtr* cache = caches.find(cacheKey(header->accountId, header->folderPath))) {
            const qint64 uid = header->uid;
            (*cache)->items.removeIf([uid](const HeaderPtr& h) { return h->uid == uid; });
        }
        notify();
    } catch (const std::exception&) {
        // The draft stays on the server; nothing else depends on it.
    }
}

}  // namespace quorvel
