/*
 * Shows the queued outgoing mail as rows built from the store's outbox and offers retry, removal
 * and editing on them. refresh() throws the old rows away and builds new ones, so a row is a
 * snapshot and is not updated in place. The buttons carry just the message's id and fetch the
 * store again when clicked. Editing takes the message out of the queue first, then closes the
 * dialog, then opens the editor over the widget the dialog was given as its parent.
 */
#include "ui/sidebar/outbox_dialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/store/mail_store.h"
#include "ui/compose/compose_args.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

QPushButton* textButton(QPushButton* button) {
    button->setProperty("textButton", true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(18, 18));
    return button;
}

QLabel* iconLabel(Glyph glyph, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(glyphIcon(glyph, color).pixmap(QSize(22, 22), label->devicePixelRatioF()));
    label->setFixedSize(28, 28);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

// Lists addresses without names: recipients A and B give "Кому: A, B", and the planned time goes
// on a second line. sendAt counts milliseconds since the epoch and is converted to local time.
QString OutboxDialog::plannedText(const OutgoingMail& mail) {
    QStringList to;
    to.reserve(mail.to.size());
    for (const Addr& a : mail.to) {
        to.append(a.email);
    }
    return u"Кому: "_s + to.join(u", "_s) + u"\nОтправка: "_s +
           formatFullDate(QDateTime::fromMSecsSinceEpoch(mail.sendAt));
}

// Without retryAt the result is the error text alone; with it, a further line names the time of
// the next attempt.
QString OutboxDialog::failedText(const OutgoingMail& mail) {
    QString text = mail.error.value_or(QString());
    if (mail.retryAt) {
        text +=
            u"\nНовая попытка: "_s + formatFullDate(QDateTime::fromMSecsSinceEpoch(*mail.retryAt));
    }
    return text;
}

OutboxDialog::OutboxDialog(QWidget* parent) : QDialog(parent), context_(parent) {
    setObjectName(u"outboxDialog"_s);
    setWindowTitle(u"Исходящие"_s);
    setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 16);
    layout->setSpacing(12);
    auto* title = new QLabel(u"Исходящие"_s, this);
    title->setFont(scaledFont(title->font(), 1.45));
    layout->addWidget(title);

    scroll_ = new QScrollArea(this);
    QScrollArea* scroll = scroll_;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* canvas = new QWidget(scroll);
    list_ = new QVBoxLayout(canvas);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(4);
    empty_ = new QLabel(u"Очередь пуста"_s, canvas);
    empty_->setObjectName(u"outboxEmpty"_s);
    empty_->setForegroundRole(QPalette::PlaceholderText);
    // The label and the stretch stay in the list for good; refresh() inserts the rows before them.
    list_->addWidget(empty_);
    list_->addStretch(1);
    scroll->setWidget(canvas);
    layout->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox(this);
    close_ = buttons->addButton(u"Закрыть"_s, QDialogButtonBox::RejectRole);
    close_->setObjectName(u"outboxClose"_s);
    textButton(close_);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    StoreScope::of(this, [this] { refresh(); });
    refresh();
}

// Without a store the rows stay as they were.
void OutboxDialog::refresh() {
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        return;
    }
    // Row does not store its widget; it is found as the parent of the title. Deleting it takes the
    // labels, buttons and layouts with it, so rows_ is cleared before anything reads those
    // pointers.
    for (const Row& row : std::as_const(rows_)) {
        if (QWidget* w = row.title->parentWidget()) {
            list_->removeWidget(w);
            delete w;
        }
    }
    rows_.clear();
    empty_->setVisible(store->outbox.isEmpty());

    const ColorScheme& scheme = colorScheme();
    int position = 0;
    for (const std::shared_ptr<OutgoingMail>& mail : store->outbox) {
        Row row;
        row.id = mail->id;
        // The presence of an error decides, not its text: an empty error string still makes a
        // failed row.
        row.failed = mail->error.has_value();
        auto* widget = new QWidget(list_->parentWidget());
        widget->setObjectName(u"outboxRow"_s);
        auto* line = new QHBoxLayout(widget);
        line->setContentsMargins(0, 6, 0, 6);
        line->setSpacing(12);
        line->addWidget(row.failed
                            ? iconLabel(Glyph::error, scheme.error, widget)
                            : iconLabel(Glyph::scheduleSend, scheme.onSurfaceVariant, widget),
                        0, Qt::AlignTop);
        auto* words = new QVBoxLayout;
        words->setSpacing(2);
        row.title = new QLabel(mail->subject.isEmpty() ? u"(без темы)"_s : mail->subject, widget);
        // By default QLabel guesses the format, and a subject holding tags could be drawn as
        // markup.
        row.title->setTextFormat(Qt::PlainText);
        QFont bold = row.title->font();
        bold.setWeight(QFont::DemiBold);
        row.title->setFont(bold);
        row.title->setWordWrap(true);
        row.subtitle = new QLabel(row.failed ? failedText(*mail) : plannedText(*mail), widget);
        row.subtitle->setTextFormat(Qt::PlainText);
        row.subtitle->setWordWrap(true);
        row.subtitle->setFont(scaledFont(row.subtitle->font(), 0.9));
        if (row.failed) {
            QPalette p = row.subtitle->palette();
            p.setColor(QPalette::WindowText, scheme.error);
            row.subtitle->setPalette(p);
        } else {
            row.subtitle->setForegroundRole(QPalette::PlaceholderText);
        }
        words->addWidget(row.title);
        words->addWidget(row.subtitle);
        line->addLayout(words, 1);
        // The row's actions under its text, as text buttons.
        auto* actions = new QHBoxLayout;
        actions->setContentsMargins(0, 4, 0, 0);
        actions->setSpacing(4);
        words->addLayout(actions);
        // The handlers capture this copy of the id, not the message, which may have left the queue
        // by the time of the click.
        const QString id = mail->id;
        if (row.failed) {
            row.retry =
                new QPushButton(glyphIcon(Glyph::refresh, QPalette::Link), u"Повторить"_s, widget);
            row.retry->setObjectName(u"outboxRetry"_s);
            connect(row.retry, &QPushButton::clicked, this, [this, id] {
                if (MailStore* s = storeRead(this)) {
                    s->retrySend(id);
                }
            });
            actions->addWidget(textButton(row.retry));
            row.remove =
                new QPushButton(glyphIcon(Glyph::trash, QPalette::Link), u"Удалить"_s, widget);
            row.remove->setObjectName(u"outboxRemove"_s);
            connect(row.remove, &QPushButton::clicked, this, [this, id] {
                if (MailStore* s = storeRead(this)) {
                    s->cancelSend(id);
                }
            });
            actions->addWidget(textButton(row.remove));
        }
        // Independent of failure: a failed message that is not being sent has three buttons, a
        // planned one just this, and one being sent without an error has none.
        if (!store->sending.contains(id)) {
            row.edit =
                new QPushButton(glyphIcon(Glyph::edit, QPalette::Link), u"Изменить"_s, widget);
            row.edit->setObjectName(u"outboxEdit"_s);
            connect(row.edit, &QPushButton::clicked, this, [this, id] { edit(id); });
            actions->addWidget(textButton(row.edit));
        }
        actions->addStretch(1);
        // Rows take positions 0, 1, 2 and so on in the order of the outbox, which pushes the empty
        // label and the stretch behind them.
        list_->insertWidget(position++, widget);
        rows_.append(row);
    }
    // As tall as the rows, up to a limit; then the list scrolls.
    list_->parentWidget()->adjustSize();
    // Content 210 pixels tall gives a minimum of 210, content 900 tall gives kMaxListHeight, 520.
    scroll_->setMinimumHeight(qMin(list_->parentWidget()->sizeHint().height(), kMaxListHeight));
    adjustSize();
}

void OutboxDialog::edit(const QString& id) {
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        return;
    }
    const std::shared_ptr<OutgoingMail> mail = store->cancelSend(id);
    // Taken before accept(), after which no member is read, since the dialog may be set to delete
    // itself on closing. The pointer turns null if the widget is destroyed meanwhile.
    const QPointer<QWidget> context = context_;
    accept();
    // None: it started sending meanwhile, and only the dialog closes.
    if (mail != nullptr && context != nullptr) {
        // A QCoro task starts when called and runs on after the Task object is gone, so dropping
        // it does not stop the editor.
        QCoro::Task<> editing = openCompose(context, ComposeArgs::fromOutgoing(*mail));
        Q_UNUSED(editing);
    }
}

}  // namespace quorvel
