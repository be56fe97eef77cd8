// Opening the compose page: a dialog over a wide window, a page of the window's page
// stack otherwise.

#include <QApplication>
#include <QCloseEvent>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "core/store/completion.h"
#include "ui/compose/compose_args.h"
#include "ui/compose/compose_body.h"
#include "ui/compose/compose_dialog.h"
#include "ui/compose/compose_page.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/compositor.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/snack.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// Dims the window under a dialog.
class Scrim : public QWidget {
public:
    explicit Scrim(QWidget* window) : QWidget(window) {
        setObjectName(u"composeScrim"_s);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(window->rect());
        show();
        raise();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, 96));
    }
};

constexpr int kWideWindow = 900;

// The open editors of answered messages and continued drafts, by editor key.
QHash<QString, QPointer<ComposePage>>& openEditors() {
    static QHash<QString, QPointer<ComposePage>> editors;
    return editors;
}

QString editorKeyOf(const ComposeArgs& args) {
    if (args.draftHeader) {
        return draftEditorKey(args.draftHeader->key());
    }
    return args.replyKey ? replyEditorKey(*args.replyKey) : QString();
}

}  // namespace

QString replyEditorKey(const QString& messageKey) {
    return u"reply|"_s + messageKey;
}

QString draftEditorKey(const QString& draftKey) {
    return u"draft|"_s + draftKey;
}

bool showOpenEditor(const QString& key) {
    const QPointer<ComposePage> page = openEditors().value(key);
    if (page == nullptr || page->finished()) {
        openEditors().remove(key);
        return false;
    }
    QWidget* window = page->window();
    window->raise();
    window->activateWindow();
    page->show();
    if (!page->isAncestorOf(QApplication::focusWidget())) {
        page->body()->setFocus();
    }
    return true;
}

ComposeDialog::ComposeDialog(QWidget* context) : QDialog(context) {
    setObjectName(u"composeDialog"_s);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Rounded corners only where a compositor shows what lies under them: elsewhere
    // they would show black.
    setAttribute(Qt::WA_TranslucentBackground, compositorRunning());
    setWindowTitle(u"Письмо"_s);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    card_ = new QWidget(this);
    card_->setObjectName(u"composeCard"_s);
    layout->addWidget(card_);
    auto* cardLayout = new QVBoxLayout(card_);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    // Messages of the page show in the dialog, where the user is looking.
    new SnackHost(card_);
    window_ = context != nullptr ? context->window() : nullptr;
    if (window_ != nullptr) {
        scrim_ = new Scrim(window_);
        window_->installEventFilter(this);
    }
    place();
}

ComposeDialog::~ComposeDialog() {
    delete scrim_.data();
}

void ComposeDialog::setPage(ComposePage* page) {
    page_ = page;
    card_->layout()->addWidget(page);
}

void ComposeDialog::place() {
    if (window_ == nullptr) {
        resize(kWidth, kHeight);
        return;
    }
    const QSize room = window_->size() - QSize(2 * kMargin, 2 * kMargin);
    const QSize size(qMax(320, qMin(kWidth, room.width())),
                     qMax(320, qMin(kHeight, room.height())));
    const QPoint topLeft = window_->mapToGlobal(QPoint(0, 0));
    resize(size);
    move(topLeft.x() + (window_->width() - size.width()) / 2,
         topLeft.y() + (window_->height() - size.height()) / 2);
    if (scrim_ != nullptr) {
        scrim_->setGeometry(window_->rect());
    }
}

bool ComposeDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        place();
    }
    return QDialog::eventFilter(watched, event);
}

void ComposeDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fill = colorScheme().dark ? colorScheme().surfaceContainerLow
                                           : colorScheme().surfaceContainerLowest;
    if (!testAttribute(Qt::WA_TranslucentBackground)) {
        painter.fillRect(rect(), fill);
        return;
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    painter.fillPath(path, fill);
}

void ComposeDialog::dismiss() {
    hide();
    deleteLater();
}

void ComposeDialog::reject() {
    // Escape and every other dismissal ask the page first.
    if (page_ != nullptr && !page_->finished()) {
        page_->_close();
        return;
    }
    dismiss();
}

void ComposeDialog::closeEvent(QCloseEvent* event) {
    if (page_ != nullptr && !page_->finished()) {
        event->ignore();
        page_->_close();
        return;
    }
    QDialog::closeEvent(event);
}

QCoro::Task<> openCompose(QWidget* context, ComposeArgs args) {
    if (context == nullptr) {
        co_return;
    }
    const QString key = editorKeyOf(args);
    if (!key.isEmpty() && showOpenEditor(key)) {
        co_return;
    }
    QWidget* window = context->window();
    PageStack* stack = PageStack::of(context);
    ComposePage* page = nullptr;
    if (window->width() >= kWideWindow || stack == nullptr) {
        auto* dialog = new ComposeDialog(context);
        page = new ComposePage(std::move(args), dialog->card());
        dialog->setPage(page);
        page->setCloser([dialog = QPointer<ComposeDialog>(dialog)] {
            if (dialog != nullptr) {
                dialog->dismiss();
            }
        });
        dialog->open();
    } else {
        page = new ComposePage(std::move(args), stack);
        stack->push(page);
        page->setCloser([page] { closePage(page); });
    }
    page->setOrigin(context);
    page->start();
    if (!key.isEmpty()) {
        openEditors().insert(key, page);
    }
    // Completes once the page is gone, however it went.
    auto closed = std::make_shared<Completion>();
    QObject::connect(page, &QObject::destroyed, [closed] { closed->finish(); });
    co_await *closed;
}

}  // namespace quorvel
