/*
 * Runs the editor for one message from opening to sending, saving or discarding it. The
 * constructor builds the widgets from the arguments, and start then picks the account, adds the
 * signature, restores a planned time and loads spelling. Sending, closing and the AI actions are
 * coroutines: busy_ keeps send and close from overlapping, finished_ marks a message that needs no
 * more saving, and aiBusy_ admits one AI request at a time. The page can be destroyed during any
 * wait, so they hold a QPointer to it and test that before touching members again.
 */
#include "ui/compose/compose_page.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/ai/ai_client.h"
#include "core/mail_engine/explain_error.h"
#include "core/mail_engine/mail_body.h"
#include "core/store/mail_store.h"
#include "ui/compose/address_field.h"
#include "ui/compose/attachment_chips.h"
#include "ui/compose/compose_body.h"
#include "ui/compose/spelling.h"
#include "ui/widgets/ask_dialog.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/icon_button.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/snooze.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Button lists are made outside the coroutines: GCC 12 cannot compile a braced list of
// string literals inside one.
QStringList noSubjectButtons() {
    // _send goes by position: answer 1 is the button that sends, anything else stops.
    return {u"Нет"_s, u"Отправить"_s};
}
QStringList closeButtons() {
    // _confirmClose goes by these positions: 0 stays on the page, 1 discards, 2 saves a draft.
    // Reordering the labels changes what the buttons do.
    return {u"Отмена"_s, u"Удалить"_s, u"Сохранить"_s};
}
QStringList wishButtons() {
    // _askText takes answer 1 as consent, and Return in its field gives the same answer.
    return {u"Отмена"_s, u"Написать"_s};
}

// What a failed AI action shows: the assistant's own sentence, a mail failure in words.
QString failureText(const std::exception& e) {
    if (dynamic_cast<const AiError*>(&e) != nullptr) {
        return errorText(e);
    }
    return explainError(e);
}

QString accountLabel(const AccountConfig& account) {
    return account.displayName.isEmpty() ? account.email
                                         : account.displayName + u" <"_s + account.email + u'>';
}

}  // namespace

ComposePage::ComposePage(ComposeArgs args, QWidget* parent)
    : QWidget(parent), args_(std::move(args)) {
    setObjectName(u"composePage"_s);
    setAcceptDrops(true);
    _accountId = args_.accountId;
    _files = args_.attachments;
    // Prefilled copies open the rows at once, so that blind recipients of a restored message are
    // in view.
    _showCc = !args_.cc.isEmpty() || !args_.bcc.isEmpty();
    // build reads args_, _files and _showCc, so these are set before it. The store callback comes
    // after it because refreshAccounts uses the account picker.
    build();
    StoreScope::of(this, [this] { refreshAccounts(); });
}

ComposePage::~ComposePage() = default;

MailStore* ComposePage::store() const {
    // storeRead takes a non-const widget; the cast lets const methods look up the store.
    return storeRead(const_cast<ComposePage*>(this));
}

// Each pair is the menu label and the action's value. The value "draft" is a marker that leads to
// _aiDraft; the other values are the instruction text itself, handed to _aiImprove as it stands.
QList<std::pair<QString, QString>> ComposePage::aiItems(bool withReply) {
    QList<std::pair<QString, QString>> items;
    if (withReply) {
        items.append({u"Написать ответ…"_s, u"draft"_s});
    }
    items.append({u"Исправить ошибки"_s, u"исправь ошибки и опечатки"_s});
    items.append({u"Вежливее"_s, u"сделай вежливее и дружелюбнее"_s});
    items.append({u"Короче"_s, u"сделай короче и яснее"_s});
    items.append({u"Официальнее"_s, u"сделай официально-деловым"_s});
    items.append({u"Перевести на английский"_s, u"переведи на английский"_s});
    return items;
}

void ComposePage::build() {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // Title bar.
    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(24, 12, 12, 8);
    title_ = new QLabel(args_.inReplyTo ? u"Ответ"_s : u"Новое письмо"_s, bar);
    title_->setObjectName(u"composeTitle"_s);
    title_->setFont(scaledFont(title_->font(), 1.3, QFont::DemiBold));
    barLayout->addWidget(title_, 1);
    closeButton_ = iconButton(Glyph::close, u"Закрыть"_s, u"composeClose"_s, bar);
    connect(closeButton_, &QToolButton::clicked, this, [this] { _close(); });
    barLayout->addWidget(closeButton_);
    page->addWidget(bar);

    auto* fields = new QWidget(this);
    auto* form = new QVBoxLayout(fields);
    form->setContentsMargins(24, 4, 24, 8);
    form->setSpacing(8);

    // From, only with two accounts or more.
    fromRow_ = new QWidget(fields);
    fromRow_->setObjectName(u"fromRow"_s);
    auto* fromLayout = new QHBoxLayout(fromRow_);
    fromLayout->setContentsMargins(0, 0, 0, 0);
    fromLayout->setSpacing(8);
    auto* fromLabel = new QLabel(u"От"_s, fromRow_);
    fromLabel->setFixedWidth(AddressField::kLabelWidth);
    fromLabel->setForegroundRole(QPalette::PlaceholderText);
    fromLayout->addWidget(fromLabel);
    fromPicker_ = new QComboBox(fromRow_);
    fromPicker_->setObjectName(u"composeFrom"_s);
    fromPicker_->setAccessibleName(u"От"_s);
    fromLabel->setBuddy(fromPicker_);
    fromLayout->addWidget(fromPicker_, 1);
    connect(fromPicker_, &QComboBox::activated, this, [this](int index) {
        // The id stored with the item is used, not the row number, so the choice stays right when
        // the account list changes.
        const QString id = fromPicker_->itemData(index).toString();
        if (!id.isEmpty()) {
            _accountId = id;
        }
    });
    fromRow_->hide();
    form->addWidget(fromRow_);

    // To, Cc and Bcc.
    const AddressField::Suggest suggest = [this](const QString& piece) {
        // The store is looked up on each call, so the fields can be built before there is one;
        // until then there are no suggestions.
        MailStore* s = store();
        return s != nullptr ? s->suggestContacts(piece) : QList<Contact>();
    };
    to_ = new AddressField(u"Кому"_s, u"composeTo"_s, fields);
    to_->setText(AddressField::fieldForm(args_.to));
    to_->setSuggest(suggest);
    ccToggle_ = new QPushButton(fields);
    ccToggle_->setObjectName(u"ccToggle"_s);
    ccToggle_->setProperty("textButton", true);
    ccToggle_->setCursor(Qt::PointingHandCursor);
    connect(ccToggle_, &QPushButton::clicked, this, [this] { setShowCc(!_showCc); });
    to_->addTrailing(ccToggle_);
    form->addWidget(to_);
    cc_ = new AddressField(u"Копия"_s, u"composeCc"_s, fields);
    cc_->setText(AddressField::fieldForm(args_.cc));
    cc_->setSuggest(suggest);
    form->addWidget(cc_);
    bcc_ = new AddressField(u"Скрытая"_s, u"composeBcc"_s, fields);
    bcc_->setText(AddressField::fieldForm(args_.bcc));
    bcc_->setSuggest(suggest);
    form->addWidget(bcc_);

    // Subject.
    auto* subjectRow = new QWidget(fields);
    auto* subjectLayout = new QHBoxLayout(subjectRow);
    subjectLayout->setContentsMargins(0, 0, 0, 0);
    subjectLayout->setSpacing(8);
    auto* subjectLabel = new QLabel(u"Тема"_s, subjectRow);
    subjectLabel->setFixedWidth(AddressField::kLabelWidth);
    subjectLabel->setForegroundRole(QPalette::PlaceholderText);
    subjectLayout->addWidget(subjectLabel);
    subject_ = new QLineEdit(args_.subject, subjectRow);
    subject_->setObjectName(u"composeSubject"_s);
    subject_->setAccessibleName(u"Тема"_s);
    subjectLabel->setBuddy(subject_);
    subjectLayout->addWidget(subject_, 1);
    form->addWidget(subjectRow);
    page->addWidget(fields);

    // Body.
    body_ = new ComposeBody(this);
    body_->setPlainText(args_.text);
    connect(body_, &ComposeBody::filesDropped, this, &ComposePage::addFiles);
    auto* bodyBox = new QWidget(this);
    auto* bodyLayout = new QVBoxLayout(bodyBox);
    bodyLayout->setContentsMargins(24, 4, 24, 8);
    bodyLayout->addWidget(body_);
    page->addWidget(bodyBox, 1);

    // Attachments.
    chips_ = new AttachmentChips(this);
    chips_->setFiles(_files);
    chips_->setVisible(!_files.isEmpty());
    connect(chips_, &AttachmentChips::removeRequested, this, &ComposePage::removeFile);
    page->addWidget(chips_);

    aiProgress_ = new QProgressBar(this);
    aiProgress_->setObjectName(u"aiProgress"_s);
    // An equal minimum and maximum make Qt show a moving busy bar, as the length of an AI request
    // is unknown.
    aiProgress_->setRange(0, 0);
    aiProgress_->setTextVisible(false);
    aiProgress_->setFixedHeight(3);
    aiProgress_->hide();
    page->addWidget(aiProgress_);
    page->addWidget(new Divider(Qt::Horizontal, this));

    // Actions.
    auto* actions = new QWidget(this);
    actions->setObjectName(u"composeActions"_s);
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(24, 12, 24, 16);
    row->setSpacing(6);
    sendButton_ =
        new QPushButton(glyphIcon(Glyph::send, QPalette::HighlightedText), u"Отправить"_s, actions);
    sendButton_->setObjectName(u"composeSend"_s);
    sendButton_->setProperty("filled", true);
    sendButton_->setCursor(Qt::PointingHandCursor);
    connect(sendButton_, &QPushButton::clicked, this, [this] { _send(); });
    row->addWidget(sendButton_);
    row->addSpacing(6);
    sendLaterButton_ =
        iconButton(Glyph::schedule, u"Отправить позже"_s, u"composeSendLater"_s, actions);
    connect(sendLaterButton_, &QToolButton::clicked, this, [this] { _sendLater(); });
    row->addWidget(sendLaterButton_);
    // A planned time kept from the outbox, with the way to send without it.
    plannedLabel_ = new QLabel(actions);
    plannedLabel_->setObjectName(u"composePlanned"_s);
    plannedLabel_->setForegroundRole(QPalette::PlaceholderText);
    plannedLabel_->hide();
    row->addWidget(plannedLabel_);
    plannedClear_ = iconButton(Glyph::close, u"Отправить без отложенного времени"_s,
                               u"composePlannedClear"_s, actions);
    connect(plannedClear_, &QToolButton::clicked, this, [this] { setPlannedAt(std::nullopt); });
    plannedClear_->hide();
    row->addWidget(plannedClear_);
    attachButton_ = iconButton(Glyph::attach, u"Прикрепить файл"_s, u"composeAttach"_s, actions);
    connect(attachButton_, &QToolButton::clicked, this, [this] { _attach(); });
    row->addWidget(attachButton_);
    aiButton_ = iconButton(Glyph::sparkle, u"ИИ-помощник"_s, u"composeAi"_s, actions);
    aiMenu_ = new QMenu(aiButton_);
    aiMenu_->setObjectName(u"aiMenu"_s);
    // The item that writes a reply needs the answered message, so it is offered only when the
    // arguments carry one.
    for (const auto& item : aiItems(args_.repliedMessage != nullptr)) {
        const QString value = item.second;
        QAction* action = aiMenu_->addAction(item.first);
        action->setData(value);
        connect(action, &QAction::triggered, this, [this, value] {
            if (value == u"draft"_s) {
                _aiDraft();
            } else {
                _aiImprove(value);
            }
        });
    }
    aiButton_->setMenu(aiMenu_);
    aiButton_->setPopupMode(QToolButton::InstantPopup);
    row->addWidget(aiButton_);
    row->addStretch(1);
    auto* hint = new QLabel(u"Ctrl+Enter — отправить"_s, actions);
    hint->setObjectName(u"composeHint"_s);
    hint->setForegroundRole(QPalette::PlaceholderText);
    hint->setFont(scaledFont(hint->font(), 0.9));
    row->addWidget(hint);
    page->addWidget(actions);
    // The page's messages float over the body, never over "Отправить" and its row.
    auto* snacks = new SnackHost(this);
    snacks->keepClearOf(actions);

    // Sets the toggle's label and the visibility of both rows together, now that all three widgets
    // exist.
    setShowCc(_showCc);

    // Keys: Ctrl+Enter sends, Escape asks to close.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* send = new QShortcut(keys, this);
        // The shortcut works while the focus is inside the page, so it does not fire from other
        // parts of the window.
        send->setContext(Qt::WidgetWithChildrenShortcut);
        connect(send, &QShortcut::activated, this, [this] { _send(); });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { _close(); });

    // Files dropped on a one-line field are attached, not typed in.
    for (QLineEdit* edit : {to_->edit(), cc_->edit(), bcc_->edit(), subject_}) {
        edit->installEventFilter(this);
    }
    // The body takes the same filter for Ctrl+Enter, which would otherwise reach the text editor
    // as an ordinary key.
    body_->installEventFilter(this);
}

// Second step after construction, for what depends on the store. The account is settled first,
// because both the picker and the signature follow from it.
void ComposePage::start() {
    MailStore* s = store();
    // A missing account, or one that no longer exists, gives way to the first in the list; with no
    // accounts the id stays empty and _build refuses to send.
    if (s != nullptr && (!_accountId || !s->account(*_accountId))) {
        _accountId =
            s->accounts.isEmpty() ? std::nullopt : std::optional<QString>(s->accounts.first()->id);
    }
    refreshAccounts();
    // The signature goes only into an empty message, so a reply, a forward or a restored text is
    // not given a second one. The two line breaks leave room to type above it.
    if (args_.text.isEmpty() && s != nullptr && _accountId) {
        if (AccountPtr account = s->account(*_accountId);
            account && !account->signature.isEmpty()) {
            body_->setPlainText(u"\n\n"_s + account->signature);
        }
    }
    // Typing starts above the signature or the quoted text.
    QTextCursor cursor = body_->textCursor();
    cursor.setPosition(0);
    body_->setTextCursor(cursor);
    // A time chosen with "Отправить позже" stays; a time within the undo delay was only
    // that delay.
    if (s != nullptr && args_.sendAt &&
        *args_.sendAt >
            s->clock.now() + qint64(s->settings.undoSeconds) * qint64(s->clock.second.count())) {
        setPlannedAt(QDateTime::fromMSecsSinceEpoch(*args_.sendAt));
    }
    // With a recipient already given the next thing to write is the text; otherwise the address
    // comes first.
    if (!args_.to.isEmpty()) {
        body_->setFocus();
    } else {
        to_->edit()->setFocus();
    }
    loadSpelling();
}

// Runs in the background: the page is usable at once and the marks appear when the dictionaries
// are ready.
QCoro::Task<> ComposePage::loadSpelling() {
    const QPointer<ComposePage> self(this);
    std::shared_ptr<SpellChecker> checker = co_await spellCheckerFor(store());
    if (self == nullptr || !checker->available()) {
        // Without dictionaries the body is simply not checked.
        co_return;
    }
    body_->setSpellChecker(checker);
    // The lambda shares the checker, so the personal list it reads is the one the new word was
    // just added to.
    connect(body_, &ComposeBody::wordAdded, this, [this, checker] {
        // A QCoro task starts at once and runs on after its Task object is gone, so saving needs
        // no wait here.
        QCoro::Task<> saving = savePersonalWords(store(), checker->personalWords());
        Q_UNUSED(saving);
    });
}

// Remembers where the page was opened from, for the undo message after it closes. Call it once the
// page sits in its window: window() depends on the parent at that moment.
void ComposePage::setOrigin(QWidget* origin) {
    origin_ = origin;
    originWindow_ = origin != nullptr ? origin->window() : nullptr;
    // As a page of the window, the window's own close button is a way out too.
    if (window() != this && window() == originWindow_) {
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
    }
}

void ComposePage::refreshAccounts() {
    MailStore* s = store();
    if (s == nullptr) {
        return;
    }
    // Compares ids first and rebuilds the picker only when accounts were added, removed or
    // reordered. A mere rename changes the item's text in place, which leaves an open list and the
    // selection alone.
    QStringList ids;
    for (const AccountPtr& account : s->accounts) {
        ids.append(account->id);
    }
    QStringList shown;
    for (int i = 0; i < fromPicker_->count(); ++i) {
        shown.append(fromPicker_->itemData(i).toString());
    }
    if (ids != shown) {
        // Clearing and refilling moves the current index; blocking the signals keeps that from
        // looking like a choice.
        const QSignalBlocker quiet(fromPicker_);
        fromPicker_->clear();
        for (const AccountPtr& account : s->accounts) {
            fromPicker_->addItem(accountLabel(*account), account->id);
        }
    }
    // Row i and account i belong together here, because the step above has made both lists hold
    // the same ids in the same order.
    for (int i = 0; i < fromPicker_->count(); ++i) {
        const AccountPtr& account = s->accounts[i];
        if (fromPicker_->itemText(i) != accountLabel(*account)) {
            fromPicker_->setItemText(i, accountLabel(*account));
        }
    }
    if (_accountId) {
        // Puts the selection back on the page's account after a rebuild. An id that is no longer
        // listed gives -1 and leaves the picker as it is.
        const int index = int(ids.indexOf(*_accountId));
        if (index >= 0 && fromPicker_->currentIndex() != index) {
            const QSignalBlocker quiet(fromPicker_);
            fromPicker_->setCurrentIndex(index);
        }
    }
    fromRow_->setVisible(s->accounts.size() >= 2);
}

void ComposePage::setShowCc(bool show) {
    _showCc = show;
    ccToggle_->setText(show ? u"Скрыть"_s : u"Копия"_s);
    cc_->setVisible(show);
    bcc_->setVisible(show);
}

void ComposePage::setPlannedAt(std::optional<QDateTime> at) {
    // An empty value removes the plan and hides its label and clear button, so the next plain send
    // goes without a chosen time.
    _plannedAt = std::move(at);
    plannedLabel_->setText(_plannedAt ? u"Отправка "_s + formatDayAndTime(*_plannedAt) : QString());
    plannedLabel_->setVisible(_plannedAt.has_value());
    plannedClear_->setVisible(_plannedAt.has_value());
}

// The flag, the progress bar and the button change together; each setAiBusy(true) is matched by
// the call in _aiDone, unless the page is gone.
void ComposePage::setAiBusy(bool busy) {
    aiBusy_ = busy;
    aiProgress_->setVisible(busy);
    aiButton_->setEnabled(!busy);
    Q_EMIT aiBusyChanged(busy);
}

// ---- the message ----

std::shared_ptr<OutgoingMail> ComposePage::_build() {
    // Gathers the message for sending, or shows the first problem found and returns null. The
    // checks run in order: account, at least one recipient in any of the three fields, then the
    // form of every address. Nothing on the page changes, so the user can correct it and send
    // again.
    const QList<Addr> to = parseAddressList(to_->text());
    const QList<Addr> cc = parseAddressList(cc_->text());
    const QList<Addr> bcc = parseAddressList(bcc_->text());
    if (!_accountId) {
        showSnack(this, u"Сначала добавьте почтовый ящик"_s);
        return nullptr;
    }
    if (to.isEmpty() && cc.isEmpty() && bcc.isEmpty()) {
        showSnack(this, u"Укажите получателя"_s);
        return nullptr;
    }
    // Stops at the first address that fails and names it; pointers to the lists avoid copying
    // them.
    for (const QList<Addr>* list : {&to, &cc, &bcc}) {
        for (const Addr& a : *list) {
            if (!isValidEmail(a.email)) {
                showSnack(this, u"Неверный адрес: "_s + a.email);
                return nullptr;
            }
        }
    }
    auto mail = std::make_shared<OutgoingMail>();
    // A fresh id each time; _send keeps it to cancel this very message from the undo button.
    mail->id = newId();
    mail->accountId = *_accountId;
    mail->to = to;
    mail->cc = cc;
    mail->bcc = bcc;
    mail->subject = subject_->text().trimmed();
    mail->text = body_->toPlainText();
    mail->attachments = _files;
    // The system time stands in when there is no store; otherwise the store's clock decides, the
    // same one that planned times are compared with.
    mail->sendAt = QDateTime::currentMSecsSinceEpoch();
    if (MailStore* s = store()) {
        mail->sendAt = s->clock.now();
    }
    mail->inReplyTo = args_.inReplyTo;
    mail->references = args_.references;
    mail->replyKey = args_.replyKey;
    return mail;
}

// The same fields for a draft, without the checks of _build: a draft may lack recipients, hold
// unfinished addresses or have no account, which then becomes an empty id.
std::shared_ptr<OutgoingMail> ComposePage::draftMail() const {
    auto mail = std::make_shared<OutgoingMail>();
    mail->id = newId();
    mail->accountId = _accountId.value_or(QString());
    mail->to = parseAddressList(to_->text());
    mail->cc = parseAddressList(cc_->text());
    mail->bcc = parseAddressList(bcc_->text());
    mail->subject = subject_->text().trimmed();
    mail->text = body_->toPlainText();
    mail->attachments = _files;
    mail->sendAt = QDateTime::currentMSecsSinceEpoch();
    mail->inReplyTo = args_.inReplyTo;
    mail->references = args_.references;
    return mail;
}

// Decides whether closing has to ask. To counts as soon as it holds anything, prefilled or not,
// while the copies, subject and text are compared with what the page was opened with. Trimming
// keeps stray spaces and line breaks at the ends from counting as a change.
bool ComposePage::_dirty() const {
    // Addresses typed only in Cc or Bcc count as much as those in To.
    return !to_->text().trimmed().isEmpty() ||
           cc_->text().trimmed() != AddressField::fieldForm(args_.cc).trimmed() ||
           bcc_->text().trimmed() != AddressField::fieldForm(args_.bcc).trimmed() ||
           subject_->text().trimmed() != args_.subject.trimmed() ||
           body_->toPlainText().trimmed() != args_.text.trimmed() ||
           _files.size() != args_.attachments.size();
}

// Finds where the user's own text ends and a quoted or forwarded message begins, so that the AI
// actions leave the quote alone. Without a quote the result is the length of the text, so all of
// it is the user's.
qsizetype ComposePage::_quoteStart(const QString& text) {
    // The reply pattern wants both the header line and a following line that starts with ">", so
    // the same word in ordinary prose does not end the user's text.
    static const QRegularExpression replyHeader(u"\n[^\n]*пишет:\n>"_s);
    static const QRegularExpression forwardHeader(u"\n---------- Пересылаемое"_s);
    qsizetype start = text.size();
    for (const QRegularExpression* re : {&replyHeader, &forwardHeader}) {
        const QRegularExpressionMatch m = re->match(text);
        if (m.hasMatch()) {
            // The match includes the line break before the header. In "Да\n\nИван пишет:\n> Ок" it
            // starts at 3, so the user's part is "Да\n" and the rest begins with a line break.
            // With both kinds of header the earlier one wins.
            start = qMin(start, m.capturedStart());
        }
    }
    return start;
}

// ---- sending ----

QCoro::Task<> ComposePage::_send(std::optional<QDateTime> at) {
    // The button, the shortcut and the key filter all lead here, so a repeated press must end at
    // this point.
    if (finished_ || busy_) {
        co_return;
    }
    // A planned time kept from the outbox holds while it is still ahead.
    if (MailStore* s = store();
        !at && _plannedAt && s != nullptr && _plannedAt->toMSecsSinceEpoch() > s->clock.now()) {
        // A time passed by the caller goes before the planned one. A planned time that has already
        // come is dropped and the message goes as a normal send.
        at = _plannedAt;
    }
    std::shared_ptr<OutgoingMail> mail = _build();
    if (!mail) {
        co_return;
    }
    const QPointer<ComposePage> self(this);
    // Set before the question, so that neither a second send nor a close can start while the
    // dialog is open.
    busy_ = true;
    if (mail->subject.isEmpty()) {
        const std::optional<int> answer =
            co_await ask(this, u"Отправить без темы?"_s, QString(), noSubjectButtons());
        if (self == nullptr) {
            co_return;
        }
        busy_ = false;
        // A dismissed dialog gives an empty optional, which also differs from 1, so only the
        // explicit button sends.
        if (answer != 1) {
            co_return;
        }
        busy_ = true;
    }
    // Looked up after the question, since the store may have changed meanwhile. The QPointer also
    // serves the undo action, which can run long after the page is gone.
    const QPointer<MailStore> s = store();
    if (s == nullptr) {
        busy_ = false;
        co_return;
    }
    s->queueSend(mail, at ? std::optional<qint64>(at->toMSecsSinceEpoch()) : std::nullopt);
    // Queued: from now on a close loses nothing, and a second send would send twice.
    finished_ = true;
    const QString id = mail->id;
    // Without a chosen time the message stays up for the undo delay from the settings; with one it
    // is a plain notice of 5 seconds.
    const int seconds = at ? 5 : s->settings.undoSeconds;
    const QString text = at ? u"Будет отправлено "_s + formatDayAndTime(*at) : u"Отправляется…"_s;
    // Copied out of the members because the page may be gone by the time they are used below.
    const QPointer<QWidget> origin = origin_;
    const QPointer<QWidget> originWindow = originWindow_;
    if (HeaderPtr draft = args_.draftHeader) {
        // The old draft is removed after the message is queued, so at every moment one of the two
        // exists. busy_ stays set during the wait, which keeps _close out.
        co_await s->deleteDraft(draft);
        if (self == nullptr) {
            co_return;
        }
    }
    // From here on the code uses locals only, as closing may delete the page.
    closeNow();
    // The widget the page was opened from is preferred; if it has gone, its window carries the
    // message.
    QWidget* where = origin != nullptr ? origin.data() : originWindow.data();
    // Holds the id and guarded pointers but nothing of the page. If the store or both widgets are
    // gone, it does nothing.
    std::function<void()> undo = [s, id, origin, originWindow] {
        QWidget* from = origin != nullptr ? origin.data() : originWindow.data();
        if (s == nullptr || from == nullptr) {
            return;
        }
        // A null result means there is no message to give back, and no editor opens. Otherwise a
        // new page is filled from the mail, planned time included.
        if (std::shared_ptr<OutgoingMail> back = s->cancelSend(id)) {
            QCoro::Task<> reopened = openCompose(from, ComposeArgs::fromOutgoing(*back));
            Q_UNUSED(reopened);
        }
    };
    showSnack(where, text, u"Отменить"_s, std::move(undo), seconds);
}

QCoro::Task<> ComposePage::_sendLater() {
    if (finished_ || busy_) {
        co_return;
    }
    // busy_ is not set while the time is picked; _send makes its own check afterwards, so a
    // message sent in the meantime is not queued again.
    const QPointer<ComposePage> self(this);
    const std::optional<QDateTime> at = co_await pickSnooze(this, u"Отправить позже"_s);
    if (self == nullptr || !at) {
        co_return;
    }
    // The chosen time goes in as an argument, which puts it ahead of a planned time kept from the
    // outbox.
    co_await _send(at);
}

// ---- attachments ----

QCoro::Task<> ComposePage::_attach() {
    const QPointer<ComposePage> self(this);
    // The dialog is a child of the page and dies with it, hence the guarded pointer and the test
    // after the wait.
    const QPointer<QFileDialog> dialog = new QFileDialog(this, u"Прикрепить файл"_s);
    dialog->setObjectName(u"attachDialog"_s);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    const int result = co_await runDialog(dialog);
    if (dialog == nullptr) {
        co_return;
    }
    // The selection is read before the dialog is let go; a cancelled dialog gives an empty list,
    // for which addFiles does nothing.
    const QList<QUrl> urls = result == QDialog::Accepted ? dialog->selectedUrls() : QList<QUrl>();
    dialog->deleteLater();
    if (self != nullptr) {
        addFiles(urls);
    }
}

// Shared by the file dialog, drops on the page and its fields, and the body. Files that can be
// read are attached even when others in the same batch are refused; the refused ones are named
// together in one message.
void ComposePage::addFiles(const QList<QUrl>& urls) {
    QStringList refused;
    for (const QUrl& url : urls) {
        if (url.isLocalFile()) {
            const QString path = url.toLocalFile();
            QFile probe(path);
            // Opening the file for reading finds missing rights now and not at sending time;
            // isFile turns folders away. The probe closes when it leaves scope.
            if (QFileInfo(path).isFile() && probe.open(QIODevice::ReadOnly)) {
                _files.append(QDir::toNativeSeparators(path));
                chips_->setFiles(_files);
                chips_->show();
                continue;
            }
            refused.append(AttachmentChips::fileName(path));
        } else {
            // An address that is not local cannot be attached by path, so it is refused; the full
            // address is shown when it has no file name.
            refused.append(url.fileName().isEmpty() ? url.toDisplayString() : url.fileName());
        }
    }
    if (refused.size() == 1) {
        showSnack(this,
                  u"Файл «"_s + refused.first() + u"» не удалось прочитать, он не прикреплён"_s);
    } else if (refused.size() > 1) {
        showSnack(this, u"Файлы «"_s + refused.join(u"», «"_s) +
                            u"» не удалось прочитать, они не прикреплены"_s);
    }
}

void ComposePage::removeFile(int index) {
    // Chips are refilled from _files after every change, so a chip's index is also the index in
    // the list. An index out of range is ignored.
    if (index < 0 || index >= _files.size()) {
        return;
    }
    _files.removeAt(index);
    chips_->setFiles(_files);
    chips_->setVisible(!_files.isEmpty());
}

void ComposePage::dragEnterEvent(QDragEnterEvent* event) {
    // Without this acceptance Qt sends no drop event to the page. Data without files is left
    // alone.
    if (!ComposeBody::fileUrls(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void ComposePage::dropEvent(QDropEvent* event) {
    const QList<QUrl> files = ComposeBody::fileUrls(event->mimeData());
    if (!files.isEmpty()) {
        event->acceptProposedAction();
        addFiles(files);
    }
}

// Does two jobs: it holds back the close of the window the page lies in, and it takes Ctrl+Enter
// and file drops from the fields before they handle them. Returning true stops the event there;
// everything else goes on as usual.
bool ComposePage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Close) {
        if (!finished_ && _dirty()) {
            // A close event cannot wait for an answer, so it is refused now and
            // windowCloseRequested closes the window again once the user agrees. Returning true
            // keeps the window from handling the event itself.
            event->ignore();
            windowCloseRequested();
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::KeyPress: {
            // Ctrl+Enter sends from every field, also when the window system has not
            // made the page's window the active one yet.
            auto* key = static_cast<QKeyEvent*>(event);
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                (key->modifiers() & Qt::ControlModifier)) {
                _send();
                return true;
            }
            break;
        }
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            // Accepting the move as well as the enter keeps the drop allowed while the pointer
            // travels over a one-line field.
            if (!ComposeBody::fileUrls(drag->mimeData()).isEmpty()) {
                drag->acceptProposedAction();
                return true;
            }
            break;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QList<QUrl> files = ComposeBody::fileUrls(drop->mimeData());
            if (!files.isEmpty()) {
                drop->acceptProposedAction();
                addFiles(files);
                return true;
            }
            break;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- closing ----

void ComposePage::closeNow() {
    // The flag and the removed filter both let a following close of the window pass without a
    // question.
    finished_ = true;
    if (watchedWindow_ != nullptr) {
        watchedWindow_->removeEventFilter(this);
    }
    // closer_, when set, takes over removing the page; without it the page hides and deletes
    // itself. deleteLater lets handlers of the page that are still running return first.
    if (closer_) {
        closer_();
    } else {
        hide();
        deleteLater();
    }
}

QCoro::Task<> ComposePage::_close() {
    // While a send or another close is in progress the request is dropped, so two questions cannot
    // be open at once.
    if (busy_) {
        co_return;
    }
    const QPointer<ComposePage> self(this);
    busy_ = true;
    const bool allowed = co_await _confirmClose();
    if (self == nullptr) {
        co_return;
    }
    // Released whether or not the close was allowed: after a refusal the page must be able to send
    // and close again.
    busy_ = false;
    if (allowed) {
        closeNow();
    }
}

// The same steps as _close, started by the window's own close button, with the window closed at
// the end.
QCoro::Task<> ComposePage::windowCloseRequested() {
    if (busy_) {
        co_return;
    }
    const QPointer<ComposePage> self(this);
    // Kept in a local because closeNow may remove the page and its members with it.
    const QPointer<QWidget> window = watchedWindow_;
    busy_ = true;
    const bool allowed = co_await _confirmClose();
    if (self == nullptr) {
        co_return;
    }
    busy_ = false;
    if (allowed) {
        closeNow();
        if (window != nullptr) {
            // This second close passes the filter: closeNow has taken it off and set finished_.
            window->close();
        }
    }
}

// Answers whether the page may go, and saves the draft first if asked to. It leaves busy_ and the
// closing itself to its callers. Finished or unchanged messages need no question.
QCoro::Task<bool> ComposePage::_confirmClose() {
    if (finished_ || !_dirty()) {
        co_return true;
    }
    const QPointer<ComposePage> self(this);
    const std::optional<int> answer = co_await ask(
        this, u"Закрыть письмо?"_s, u"Сохранить его в «Черновики» на сервере?"_s, closeButtons());
    // A dismissed question counts as staying, the same as the cancel button.
    if (self == nullptr || !answer || *answer == 0) {
        co_return false;
    }
    if (*answer == 1) {
        co_return true;
    }
    const QPointer<MailStore> s = store();
    if (s == nullptr) {
        co_return false;
    }
    // The message and the old draft are taken before the wait, so the save can be completed even
    // if the page disappears.
    const std::shared_ptr<OutgoingMail> mail = draftMail();
    const HeaderPtr replaced = args_.draftHeader;
    // Not saved (the store's notice says why): the page stays open with everything typed
    // and the old draft stays on the server.
    if (!co_await s->saveDraft(mail)) {
        co_return false;
    }
    // The old draft goes only after the new one is stored; the store is tested again because it
    // may have gone during the save.
    if (replaced && s != nullptr) {
        co_await s->deleteDraft(replaced);
    }
    if (self != nullptr) {
        // Saved text needs no second question if another close request comes before the page is
        // removed.
        finished_ = true;
    }
    co_return true;
}

// ---- the AI assistant ----

QCoro::Task<> ComposePage::_aiImprove(QString instruction) {
    // Rewrites the selection, or without one everything above the quote. The text is remembered
    // before the request, because the user can go on typing while the answer is on its way.
    if (aiBusy_) {
        co_return;
    }
    const QString text = body_->toPlainText();
    const QTextCursor cursor = body_->textCursor();
    const bool selection = cursor.hasSelection();
    const qsizetype start = selection ? cursor.selectionStart() : 0;
    // Positions in the cursor and in the plain text agree, since a block break counts as one
    // character in both. A selection may lie anywhere, in the quote as well.
    const qsizetype end = selection ? cursor.selectionEnd() : _quoteStart(text);
    const QString range = text.mid(start, end - start);
    if (range.trimmed().isEmpty()) {
        showSnack(this, u"Сначала напишите текст"_s);
        co_return;
    }
    const QPointer<ComposePage> self(this);
    const QPointer<MailStore> s = store();
    if (s == nullptr) {
        co_return;
    }
    setAiBusy(true);
    std::optional<QString> answer;
    QString failure;
    // A co_await is not allowed inside a catch block, so the handler only stores the message and
    // the code below shows it.
    try {
        std::unique_ptr<AiClient> client = co_await s->aiClient();
        answer = co_await client->improve(range, instruction);
    } catch (const std::exception& e) {
        failure = failureText(e);
    }
    // The page is tested first: _aiDone uses its widgets and must not run once it is gone.
    if (self == nullptr || !_aiDone(answer, failure)) {
        co_return;
    }
    // After an edit the remembered positions no longer fit, and replacing the text would lose what
    // was typed. The answer is then added beside it.
    if (body_->toPlainText() != text) {
        insertSuggestion(*answer);
        co_return;
    }
    // The added line break keeps an empty line above a quote: "Да\n\nИван пишет:" with the answer
    // "Конечно" becomes "Конечно\n\nИван пишет:". A replaced selection gets none, since it may end
    // in the middle of a line.
    body_->replaceAll(text.left(start) + *answer + (selection ? QString() : u"\n"_s) +
                      text.mid(end));
}

// Adds the answer after the user's own text and above a quote, and selects it, so it can be
// deleted or moved with one step. What was typed stays untouched.
void ComposePage::insertSuggestion(const QString& answer) {
    const QString now = body_->toPlainText();
    const qsizetype at = _quoteStart(now);
    const QString before = now.left(at);
    // Adds just enough line breaks for one empty line before the answer: none after "Да\n\n" or at
    // the very start, one after "Да\n", two after "Да".
    const QString lead = before.isEmpty() || before.endsWith(u"\n\n"_s) ? QString()
                         : before.endsWith(u'\n')                       ? u"\n"_s
                                                                        : u"\n\n"_s;
    QTextCursor cursor(body_->document());
    cursor.beginEditBlock();
    cursor.setPosition(int(at));
    cursor.insertText(lead);
    // The positions are read around the insertion, so the selection covers the answer without the
    // line breaks on either side.
    const int start = cursor.position();
    cursor.insertText(answer);
    const int end = cursor.position();
    if (at < now.size()) {
        cursor.insertText(u"\n"_s);  // the quote keeps its empty line above
    }
    cursor.endEditBlock();
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    body_->setTextCursor(cursor);
    showSnack(this, u"Текст изменился, пока ИИ отвечал: предложение вставлено ниже и выделено"_s);
}

// Common end of both AI actions: frees the button, shows the failure if there is no answer, and
// tells the caller whether to go on. An empty answer still counts as one.
bool ComposePage::_aiDone(const std::optional<QString>& answer, const QString& failure) {
    setAiBusy(false);
    if (!answer) {
        showSnack(this, failure);
    }
    return answer.has_value();
}

QCoro::Task<std::optional<QString>> ComposePage::_askText() {
    // Returns the wish, possibly an empty text, or nothing when the dialog was cancelled or
    // destroyed. An empty wish still lets _aiDraft go on.
    const QPointer<AskDialog> dialog =
        new AskDialog(u"Черновик ответа (ИИ)"_s, QString(), wishButtons(), this);
    auto* field = new QLineEdit(dialog);
    field->setObjectName(u"aiWish"_s);
    field->setFixedWidth(420);
    field->setPlaceholderText(
        u"Пожелание к ответу, например: «вежливо отказать», «согласиться на вторник»"_s);
    field->setAccessibleName(u"Пожелание к ответу"_s);
    dialog->setContent(field);
    AskDialog* raw = dialog.data();
    // The dialog is the context object, so the connection ends with it. Return does what the
    // second button does.
    connect(field, &QLineEdit::returnPressed, raw, [raw] { raw->answerWith(1); });
    field->setFocus();
    const int result = co_await runDialog(dialog);
    std::optional<QString> wish;
    // The field belongs to the dialog, so it is read only while the dialog exists and before it is
    // released.
    if (dialog != nullptr) {
        if (result == QDialog::Accepted && dialog->answer() == 1) {
            wish = field->text();
        }
        dialog->deleteLater();
    }
    co_return wish;
}

// Writes a reply to the answered message and puts it above everything already in the body. It
// first asks for a wish, then loads the original message and sends both to the assistant.
QCoro::Task<> ComposePage::_aiDraft() {
    const HeaderPtr replied = args_.repliedMessage;
    if (!replied || aiBusy_) {
        co_return;
    }
    const QPointer<ComposePage> self(this);
    const std::optional<QString> wish = co_await _askText();
    if (self == nullptr || !wish) {
        co_return;
    }
    const QPointer<MailStore> s = store();
    if (s == nullptr) {
        co_return;
    }
    setAiBusy(true);
    // Taken after the dialog and before the request, so it shows whether the user typed while the
    // answer was being written.
    const QString current = body_->toPlainText();
    // Without an account on the page, the one that received the message gives the name; an account
    // without a display name is represented by its address.
    const AccountPtr account = s->account(_accountId.value_or(replied->accountId));
    const QString me = !account                         ? QString()
                       : account->displayName.isEmpty() ? account->email
                                                        : account->displayName;
    std::optional<QString> answer;
    QString failure;
    try {
        // Loading the message can fail as well as the assistant; both end in the same handler,
        // where failureText picks the wording.
        std::shared_ptr<MailBody> body = co_await s->loadBody(replied);
        std::unique_ptr<AiClient> client = co_await s->aiClient();
        answer = co_await client->draftReply(MailStore::plainTextOf(*body), replied->from.full(),
                                             *wish, me, replied->subject);
    } catch (const std::exception& e) {
        failure = failureText(e);
    }
    if (self == nullptr || !_aiDone(answer, failure)) {
        co_return;
    }
    if (body_->toPlainText() != current) {
        insertSuggestion(*answer);
        co_return;
    }
    // Ensures an empty line between the reply and what follows: "Привет" becomes the answer, two
    // line breaks and "Привет". Text that already starts with a line break gets no extra one here.
    const QString below = current.startsWith(u'\n') ? current : QString(u'\n') + current;
    body_->replaceAll(*answer + u'\n' + below);
}

}  // namespace quorvel
