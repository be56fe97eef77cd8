#include "ui/actions/mail_actions.h"

#include <QDesktopServices>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <optional>

#include "core/mail_engine/explain_error.h"
#include "core/mail_engine/mail_body.h"
#include "core/mime/message.h"
#include "core/store/mail_store.h"
#include "ui/actions/choosers.h"
#include "ui/actions/reply_text.h"
#include "ui/compose/compose_args.h"
#include "ui/widgets/ask_dialog.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/snooze.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace MailActions {

namespace {

// Lists are made outside the coroutines: GCC 12 cannot compile a braced list of string
// literals inside one.
QStringList unsubscribeButtons() {
    return {u"Отмена"_s, u"Открыть"_s};
}
QStringList noteButtons() {
    return {u"Отмена"_s, u"Сохранить"_s};
}
QList<Box> chooserBoxes() {
    return {Box::imbox, Box::feed, Box::paper, Box::blocked};
}

QList<HeaderPtr> only(const HeaderPtr& message) {
    QList<HeaderPtr> list;
    list.append(message);
    return list;
}

QStringList ownAddresses(const MailStore& store) {
    QStringList own;
    for (const AccountPtr& account : store.accounts) {
        own.append(account->email.toLower());
    }
    return own;
}

// What a reply, a forward or a draft starts from: the message's account and its body.
struct Source {
    AccountPtr account;
    std::shared_ptr<MailBody> body;
};

// Loads the body of `message`; none when the message has no account (and one is
// needed), when the load fails, or when the screen or the store went away meanwhile. A
// failure is shown: a command that silently does nothing leaves the user guessing.
QCoro::Task<std::optional<Source>> sourceOf(QPointer<QWidget> context, QPointer<MailStore> store,
                                            HeaderPtr message, bool needAccount) {
    if (store == nullptr || !message) {
        co_return std::nullopt;
    }
    Source source;
    source.account = store->account(message->accountId);
    if (needAccount && !source.account) {
        co_return std::nullopt;
    }
    QString failure;
    try {
        source.body = co_await store->loadBody(message);
    } catch (const std::exception& e) {
        failure = explainError(e);
    }
    if (context == nullptr || store == nullptr) {
        co_return std::nullopt;
    }
    if (!source.body) {
        showSnack(context, failure);
        co_return std::nullopt;
    }
    co_return source;
}

// Only web pages and mail addresses are handed to the system: a target such as a local
// program or a file share must not start anything on the user's machine.
bool openableTarget(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http"_s || scheme == u"https"_s || scheme == u"mailto"_s);
}

void undoable(QWidget* context, const PendingPtr& action) {
    if (action) {
        showUndo(context, action);
    }
}

// The folders a message can move to (not its own, only selectable ones) and their rows.
std::pair<QList<FolderInfo>, QList<ChooserEntry>> moveTargets(const MailStore& store,
                                                              const MailHeader& message) {
    std::pair<QList<FolderInfo>, QList<ChooserEntry>> out;
    for (const FolderInfo& folder : store.folders.value(message.accountId)) {
        if (folder.path == message.folderPath || !folder.selectable) {
            continue;
        }
        out.first.append(folder);
        out.second.append(ChooserEntry{glyphIcon(folderGlyph(folder.role)), folderLabel(folder)});
    }
    return out;
}

QList<ChooserEntry> boxEntries(const QList<Box>& boxes, Box current) {
    QList<ChooserEntry> entries;
    for (Box box : boxes) {
        const QString label =
            box == Box::blocked ? u"Заблокировать"_s : u"Всегда в «"_s + boxLabel(box) + u'»';
        entries.append(ChooserEntry{glyphIcon(boxGlyph(box)), label, box == current});
    }
    return entries;
}

// The editors being prepared (their message's body and files loading), by editor key: a
// second R or a double click meanwhile does nothing, the first opens the one editor.
class Preparing {
public:
    explicit Preparing(QString key) : key_(std::move(key)) {
        first_ = !keys().contains(key_);
        keys().insert(key_);
    }
    ~Preparing() {
        if (first_) {
            keys().remove(key_);
        }
    }
    Preparing(const Preparing&) = delete;
    Preparing& operator=(const Preparing&) = delete;
    // Whether this command is the first for the editor (and none is open yet).
    bool first() const { return first_; }

private:
    static QSet<QString>& keys() {
        static QSet<QString> preparing;
        return preparing;
    }
    QString key_;
    bool first_ = false;
};

// A message's In-Reply-To or References as one line of ids; none when absent or empty.
std::optional<QString> threadHeader(const mime::Message& message, const char* name) {
    const QString value = message.header(name).value_or(QString()).simplified();
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

// The message's attachments written out as files for an editor; none (and the reason
// shown) when they cannot be, or when the window or the store went meanwhile.
QCoro::Task<std::optional<QStringList>> attachmentFiles(QPointer<QWidget> ctx,
                                                        QPointer<MailStore> store,
                                                        HeaderPtr message) {
    QStringList files;
    QString failure;
    try {
        files = co_await store->exportAttachments(message);
    } catch (const std::exception& e) {
        failure = explainError(e);
    }
    if (ctx == nullptr || store == nullptr) {
        co_return std::nullopt;
    }
    if (!failure.isEmpty()) {
        showSnack(ctx, failure);
        co_return std::nullopt;
    }
    co_return files;
}

}  // namespace

QCoro::Task<> reply(QWidget* context, HeaderPtr message, bool all) {
    const QPointer<QWidget> ctx(context);
    const QPointer<MailStore> store = storeRead(context);
    if (!message) {
        co_return;
    }
    const QString editor = replyEditorKey(message->key());
    if (showOpenEditor(editor)) {
        co_return;
    }
    std::optional<Preparing> preparing;
    preparing.emplace(editor);
    if (!preparing->first()) {
        co_return;
    }
    const std::optional<Source> source = co_await sourceOf(ctx, store, message, true);
    if (!source) {
        co_return;
    }
    const std::shared_ptr<MailBody>& body = source->body;
    const AccountPtr& account = source->account;
    const ReplyAddresses addresses = replyAddresses(*message, ownAddresses(*store), all);
    std::optional<QString> references;
    if (const std::shared_ptr<mime::Message> source = store->mimeOf(*message)) {
        references = source->header("References");
    }
    ComposeArgs args;
    args.accountId = message->accountId;
    args.to = addresses.to;
    args.cc = addresses.cc;
    args.subject = replySubject(message->subject);
    args.text = replyBody(account->signature, quoteHeader(*message),
                          quoteLines(MailStore::plainTextOf(*body)));
    args.inReplyTo = message->messageId;
    args.references = replyReferences(references, message->messageId);
    args.replyKey = message->key();
    args.repliedMessage = message;
    preparing.reset();  // from here on the open editor answers a second command
    co_await openCompose(ctx, std::move(args));
}

QCoro::Task<> forward(QWidget* context, HeaderPtr message) {
    const QPointer<QWidget> ctx(context);
    const QPointer<MailStore> store = storeRead(context);
    const std::optional<Source> source = co_await sourceOf(ctx, store, message, true);
    if (!source) {
        co_return;
    }
    const std::shared_ptr<MailBody>& body = source->body;
    const AccountPtr& account = source->account;
    // Forwarding without the attachments would send less than the user sees.
    const std::optional<QStringList> files = co_await attachmentFiles(ctx, store, message);
    if (!files) {
        co_return;
    }
    ComposeArgs args;
    args.accountId = message->accountId;
    args.subject = forwardSubject(message->subject);
    args.text = forwardBody(account->signature, *message, MailStore::plainTextOf(*body));
    args.attachments = *files;
    co_await openCompose(ctx, std::move(args));
}

QCoro::Task<> openDraft(QWidget* context, HeaderPtr message) {
    const QPointer<QWidget> ctx(context);
    const QPointer<MailStore> store = storeRead(context);
    if (!message) {
        co_return;
    }
    const QString editor = draftEditorKey(message->key());
    if (showOpenEditor(editor)) {
        co_return;
    }
    std::optional<Preparing> preparing;
    preparing.emplace(editor);
    if (!preparing->first()) {
        co_return;
    }
    const std::optional<Source> source = co_await sourceOf(ctx, store, message, false);
    if (!source) {
        co_return;
    }
    const std::shared_ptr<MailBody>& body = source->body;
    // Everything the draft holds comes back: the page replaces the draft once the message
    // is sent or saved again, and what it left out would be lost with it.
    const std::optional<QStringList> files = co_await attachmentFiles(ctx, store, message);
    if (!files) {
        co_return;
    }
    ComposeArgs args;
    args.accountId = message->accountId;
    args.to = message->to;
    args.cc = message->cc;
    args.subject = message->subject;
    args.text = MailStore::plainTextOf(*body);
    args.attachments = *files;
    if (const std::shared_ptr<mime::Message> source = store->mimeOf(*message)) {
        args.bcc = parseAddressList(source->header("Bcc").value_or(QString()));
        args.inReplyTo = threadHeader(*source, "In-Reply-To");
        args.references = threadHeader(*source, "References");
    }
    args.draftHeader = message;
    preparing.reset();  // from here on the open editor answers a second command
    co_await openCompose(ctx, std::move(args));
}

void archive(QWidget* context, const QList<HeaderPtr>& messages) {
    MailStore* store = storeRead(context);
    if (store != nullptr && !messages.isEmpty()) {
        undoable(context, store->archive(messages));
    }
}

void deleteMessages(QWidget* context, const QList<HeaderPtr>& messages) {
    MailStore* store = storeRead(context);
    if (store != nullptr && !messages.isEmpty()) {
        undoable(context, store->deleteMessages(messages));
    }
}

void spam(QWidget* context, const QList<HeaderPtr>& messages) {
    MailStore* store = storeRead(context);
    if (store != nullptr && !messages.isEmpty()) {
        undoable(context, store->spam(messages));
    }
}

QCoro::Task<> moveDialog(QWidget* context, HeaderPtr message) {
    const QPointer<QWidget> ctx(context);
    const QPointer<MailStore> store = storeRead(context);
    if (store == nullptr || !message) {
        co_return;
    }
    const std::pair<QList<FolderInfo>, QList<ChooserEntry>> targets = moveTargets(*store, *message);
    const std::optional<int> choice =
        co_await choose(ctx, u"Переместить в папку"_s, targets.second);
    if (!choice || ctx == nullptr || store == nullptr) {
        co_return;
    }
    undoable(ctx, store->moveTo(only(message), targets.first[*choice].path));
}

QCoro::Task<> snooze(QWidget* context, HeaderPtr message) {
    const QPointer<QWidget> ctx(context);
    const QPointer<MailStore> store = storeRead(context);
    if (store == nullptr || !message) {
        co_return;
    }
    if (store->metaOf(*message).isSnoozed(store->clock.now())) {
        store->snooze(message, std::nullopt);
        showSnack(ctx, u"Напоминание снято"_s);
        co_return;
    }
    const std::optional<QDateTime> at = co_await pickSnooze(ctx);
    if (!at || ctx == nullptr || store == nullptr) {
        co_return;
    }
    store->snooze(message, at->toMSecsSinceEpoch());
    std::function<void()> undo = [store, message] {
        if (store != nullptr) {
            store->snooze(message, std::nullopt);
        }
    };
    showSnack(ctx, u"Вернётся "_s + formatDayAndTime(*at), u"Отменить"_s, std::move(undo));
}

void toggleReplyLater(QWidget* context, const HeaderPtr& message) {
    MailStore* store = storeRead(context);
    if (store == nullptr || !message) {
        return;
    }
    const bool on = !store->metaOf(*message).replyLater;
    store->setReplyLater(message, on);
    showSnack(context, on ? u"Добавлено в «Ответить позже»"_s : u"Убрано из «Ответить позже»"_s);
}

void toggleSetAside(QWidget* context, const HeaderPtr& message) {
    MailStore* store = storeRead(context);
    if (store == nullptr || !message) {
        return;
    }
    const bool on = !store->metaOf(*message).setAside;
    store->setAside(message, on);
    showSnack(context, on ? u"Отложено"_s : u"Возвращено из «Отложено»"_s);
}

void toggleSeen(QWidget* context, const HeaderPtr& message) {
    MailStore* store = storeRead(context);
    if (store != nullptr && message) {
        // Runs on by itself; the store reports a failure and puts the flag back.
        QCoro::Task<> change = store->setSeen(message, !message->seen);
        Q_UNUSED(change);
    }
}

void toggleFlag(QWidget* context, const HeaderPtr& message) {
    MailStore* store = storeRead(context);
    if (store != nullptr && message) {
        QCoro::Task<> change = store->toggleFlag(message);
        Q_UNUSED(change);
    }
}

QCoro::Task<> changeSenderBox(QWidget* context, HeaderPtr message) {
    const QPointer<QWidget> ctx(context);
    const QPointer<MailStore> store = storeRead(context);
    if (store == nullptr || !message) {
        co_return;
    }
    const Box current = store->boxOf(*message);
    const QList<Box> boxes = chooserBoxes();
    const QList<ChooserEntry> entries = boxEntries(boxes, current);
    const QString who = message->from.display();
    const std::optional<int> choice = co_await choose(ctx, u"Письма от "_s + who, entries);
    if (!choice || ctx == nullptr || store == nullptr) {
        co_return;
    }
    const Box box = boxes[*choice];
    store->decideSender(message->from.email, box);
    showSnack(ctx, box == Box::blocked
                       ? u"Отправитель заблокирован"_s
                       : u"Письма от "_s + who + u" теперь в «"_s + boxLabel(box) + u'»');
}

QCoro::Task<> unsubscribe(QWidget* context, HeaderPtr message) {
    const QPointer<QWidget> ctx(context);
    if (context == nullptr || !message || !message->unsubscribe ||
        message->unsubscribe->isEmpty()) {
        co_return;
    }
    const QString target = *message->unsubscribe;
    const QUrl url(target);
    if (!openableTarget(url)) {
        co_return;
    }
    const QString text = u"Откроется страница отписки отправителя:\n"_s + target;
    const std::optional<int> answer =
        co_await ask(ctx, u"Отписаться от рассылки?"_s, text, unsubscribeButtons());
    if (answer != 1 || ctx == nullptr) {
        co_return;
    }
    QDesktopServices::openUrl(url);
}

QCoro::Task<> editNote(QWidget* context, HeaderPtr message) {
    const QPointer<QWidget> ctx(context);
    const QPointer<MailStore> store = storeRead(context);
    if (store == nullptr || !message) {
        co_return;
    }
    const QPointer<AskDialog> dialog =
        new AskDialog(u"Заметка к письму"_s, QString(), noteButtons(), context);
    auto* field = new QPlainTextEdit(dialog);
    field->setObjectName(u"noteField"_s);
    field->setAccessibleName(u"Заметка к письму"_s);
    field->setPlaceholderText(u"Видна только вам"_s);
    field->setTabChangesFocus(true);
    field->setFixedWidth(420);
    field->setPlainText(store->metaOf(*message).note);
    // Three lines high, growing up to five with the text.
    std::function<void()> fit = [field] {
        const QTextDocument* text = field->document();
        const int lines = qBound(3, qMax(text->blockCount(), text->lineCount()), 5);
        const QMargins margins = field->contentsMargins();
        field->setFixedHeight(lines * field->fontMetrics().lineSpacing() +
                              int(2 * field->document()->documentMargin()) + margins.top() +
                              margins.bottom() + 16);
    };
    QObject::connect(field->document(), &QTextDocument::contentsChanged, field, fit);
    fit();
    dialog->setContent(field);
    field->setFocus();
    field->moveCursor(QTextCursor::End);
    const int result = co_await runDialog(dialog);
    if (dialog == nullptr) {
        co_return;
    }
    const bool save = result == QDialog::Accepted && dialog->answer() == 1;
    const QString text = field->toPlainText();
    dialog->deleteLater();
    if (save && ctx != nullptr && store != nullptr) {
        store->setNote(message, text);
    }
}

}  // namespace MailActions

}  // namespace quorvel
