/*
 * Turns the end of a dialog into a value a coroutine can await, and builds a question dialog on
 * top of that. ask() creates an AskDialog, suspends in runDialog() until it is answered, dismissed
 * or destroyed, then reads the answer and deletes the dialog if it still exists.
 */
#include "ui/widgets/ask_dialog.h"

#include <qcoro/qcorofuture.h>
#include <QFuture>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "ui/widgets/shared.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

QCoro::Task<int> runDialog(QDialog* dialog) {
    // Answered once: when the dialog finishes, or when it is destroyed before that.
    auto promise = std::make_shared<QPromise<int>>();
    QFuture<int> result = promise->future();
    promise->start();
    // The first call wins: a dialog that finishes with Accepted stores that, and the Rejected from
    // its later destruction is ignored.
    auto settle = [promise](int value) {
        if (!promise->future().isFinished()) {
            promise->addResult(value);
            promise->finish();
        }
    };
    QObject::connect(dialog, &QDialog::finished, dialog, settle);
    // The lambda touches just its own share of the promise, because the dialog is already being
    // torn down when this signal comes.
    QObject::connect(dialog, &QObject::destroyed, [settle] { settle(QDialog::Rejected); });
    dialog->open();
    co_return co_await result;
}

AskDialog::AskDialog(const QString& title, const QString& text, const QStringList& buttons,
                     QWidget* parent)
    : QDialog(parent) {
    setObjectName(u"askDialog"_s);
    setWindowTitle(title);
    setMinimumWidth(360);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(24, 20, 16, 12);
    layout_->setSpacing(12);

    heading_ = new QLabel(title, this);
    heading_->setObjectName(u"askTitle"_s);
    heading_->setTextFormat(Qt::PlainText);
    heading_->setFont(scaledFont(heading_->font(), 1.25, QFont::DemiBold));
    heading_->setContentsMargins(0, 0, 8, 0);
    layout_->addWidget(heading_);

    // Texts may carry what a sender wrote (a link, say): never read as markup.
    text_ = new QLabel(text, this);
    text_->setObjectName(u"askText"_s);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setContentsMargins(0, 0, 8, 0);
    text_->setVisible(!text.isEmpty());
    layout_->addWidget(text_);
    // 2 at this point, as a hidden text counts too: content goes in before the spacing and the
    // button row added below.
    contentIndex_ = layout_->count();

    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    row->addStretch(1);
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        auto* button = new QPushButton(buttons[i], this);
        button->setObjectName(u"askButton"_s + QString::number(i));
        button->setProperty("textButton", true);
        button->setCursor(Qt::PointingHandCursor);
        // With auto-default on, a focused button would take over Enter; with it off, Enter stays
        // with the last one, index 2 of three.
        button->setAutoDefault(false);
        button->setDefault(i == buttons.size() - 1);
        connect(button, &QPushButton::clicked, this, [this, i] { answerWith(int(i)); });
        buttons_.append(button);
        row->addWidget(button);
    }
    layout_->addSpacing(4);
    layout_->addLayout(row);
}

void AskDialog::setContent(QWidget* content) {
    content->setParent(this);
    layout_->insertWidget(contentIndex_, content);
}

QString AskDialog::heading() const {
    return heading_->text();
}

QString AskDialog::text() const {
    return text_->text();
}

void AskDialog::answerWith(int index) {
    // Set before accept(), which emits finished. A click on any button accepts, a cancelling one
    // too, so Rejected means the dialog was dismissed or destroyed.
    answer_ = index;
    accept();
}

// The strings are taken by value, since the coroutine can outlive the caller's expression and
// references could dangle.
QCoro::Task<std::optional<int>> ask(QWidget* context, QString title, QString text,
                                    QStringList buttons) {
    // Null after the wait if the dialog was destroyed along with `context`; the answer is then
    // none.
    QPointer<AskDialog> dialog = new AskDialog(title, text, buttons, context);
    const int result = co_await runDialog(dialog);
    std::optional<int> answer;
    if (dialog != nullptr) {
        if (result == QDialog::Accepted) {
            answer = dialog->answer();
        }
        dialog->deleteLater();
    }
    co_return answer;
}

}  // namespace quorvel
