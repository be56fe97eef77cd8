/*
 * A page that adds a mail account or edits an existing one, depending on whether it was given an
 * account. Typing an address picks a provider preset, which fills the server fields until the user
 * types a host, and decides whether a password or a browser sign-in is shown. Submitting runs as a
 * coroutine: the fields become a config, the servers are asked to accept it, and only then is it
 * handed to the store and the page closed. The visible controls follow from the preset, the
 * password choice, the busy flag and the running sign-in flow, so a change to one of these has to
 * be followed by a refresh. The page can be destroyed during a wait, so code after a wait works on
 * local copies or checks a guarded pointer first.
 */
#include "ui/account_wizard/account_wizard.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTextBlock>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/errors.h"
#include "core/mail_engine/explain_error.h"
#include "core/mail_engine/mail_body.h"
#include "core/oauth/sign_in_flow.h"
#include "core/store/mail_store.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/store_scope.h"
#include "ui/widgets/switch_tile.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// The text with its trailing white space removed.
QString trimEnd(const QString& text) {
    qsizetype end = text.size();
    // White space is dropped from the end only, so a leading indent stays. Text made up wholly of
    // white space brings `end` down to 0 and gives an empty string.
    while (end > 0 && text.at(end - 1).isSpace()) {
        --end;
    }
    return text.left(end);
}

// The trimmed text as a decimal port number, or `fallback` when it is not one.
int portOf(const QLineEdit* field, int fallback) {
    // Empty text and numbers too large for an int both fail the conversion and take the fallback:
    // " 993 " gives 993, while "" gives `fallback`.
    bool ok = false;
    const int port = field->text().trimmed().toInt(&ok, 10);
    return ok ? port : fallback;
}

// The security chosen in a picker filled from securityChoices().
Security securityOf(const QComboBox* picker) {
    // A picker without a current item has no data, which converts to 0 and would pass for
    // whichever security has that value. The pickers therefore need a selection before this is
    // called.
    return Security(picker->currentData().toInt());
}

// The list order is the order shown in the picker, and its first entry is what a new picker starts
// on. A security value that is absent here cannot be selected by setSecurity().
const QList<std::pair<Security, QString>>& securityChoices() {
    static const QList<std::pair<Security, QString>> choices{
        {Security::ssl, u"SSL/TLS"_s},
        {Security::starttls, u"STARTTLS"_s},
        {Security::none, u"Без шифрования"_s},
    };
    return choices;
}

// A one-line field of the page, without a parent until a box takes it.
QLineEdit* lineField(const QString& name) {
    auto* field = new QLineEdit;
    field->setObjectName(name);
    field->setMinimumHeight(40);
    return field;
}

// `control` under its caption, in a box of their own (a child of `parent`, or of
// whatever takes it when `parent` is null). The caption is the control's buddy, and is
// called `name` + "Label" when `name` is not empty.
QWidget* labelled(QWidget* parent, const QString& label, const QString& name, QWidget* control) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* caption = new QLabel(label, box);
    if (!name.isEmpty()) {
        caption->setObjectName(name + u"Label"_s);
    }
    caption->setFont(scaledFont(caption->font(), 0.9, QFont::Medium));
    caption->setForegroundRole(QPalette::PlaceholderText);
    caption->setBuddy(control);
    layout->addWidget(caption);
    // Adding the control to the layout makes `box` its parent. build() relies on this when it
    // reaches the password's box through parentWidget().
    layout->addWidget(control);
    return box;
}

// A multi-line field that grows with its text from `minLines` to `maxLines` lines.
void fitLines(QPlainTextEdit* edit, int minLines, int maxLines) {
    const QFontMetrics fm(edit->font());
    int lines = 0;
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next()) {
        // One block is one paragraph, and lineCount() is the number of lines it wraps into. A
        // block for which the layout reports no lines still counts as one.
        lines += qMax(1, block.lineCount());
    }
    // With limits 2 and 5, empty text is one line and shows 2, three lines show 3, and seven lines
    // show 5 with the rest reached by scrolling.
    const int shown = qBound(minLines, lines, maxLines);
    // The frame and the theme's padding around the text, as the style lays them out.
    edit->ensurePolished();
    const QMargins margins = edit->contentsMargins();
    // The document margin applies above and below the text, hence the factor 2. With contents
    // margins of 1 and 1 and a document margin of 4, this comes to 1 + 1 + 8 = 10 pixels on top of
    // the lines.
    const int chrome =
        margins.top() + margins.bottom() + 2 * int(edit->document()->documentMargin());
    edit->setFixedHeight(shown * fm.lineSpacing() + chrome);
}

}  // namespace

// ---------------------------------------------------------------------------
// ServerRow

namespace wizard {

// Takes over the three boxes as its children and lays them out on one row or two, depending on its
// own width. The first arrange(true) does its work only because `wide_` starts out false;
// otherwise the early return would leave the grid empty.
ServerRow::ServerRow(QWidget* host, QWidget* port, QWidget* picker, QWidget* parent)
    : QWidget(parent), host_(host), port_(port), picker_(picker) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    for (QWidget* w : {host_, port_, picker_}) {
        w->setParent(this);
    }
    arrange(true);
}

// Rebuilds the grid only when the mode flips. resizeEvent() calls this on every change of size, so
// the usual case has to return at once.
void ServerRow::arrange(bool wide) {
    if (wide == wide_) {
        return;
    }
    wide_ = wide;
    auto* grid = static_cast<QGridLayout*>(layout());
    // The boxes leave their old cells first, since adding a widget to a grid again does not by
    // itself free the cell it had.
    for (QWidget* w : {host_, port_, picker_}) {
        grid->removeWidget(w);
    }
    // Stretch belongs to the column, not to the widget in it, so it outlives the removal. Without
    // the reset, column 0 would keep its wide-mode stretch in the narrow layout and compete with
    // the picker.
    for (int c = 0; c < 3; ++c) {
        grid->setColumnStretch(c, 0);
    }
    if (wide) {
        grid->addWidget(host_, 0, 0);
        grid->addWidget(port_, 0, 1);
        grid->addWidget(picker_, 0, 2);
        grid->setColumnStretch(0, 1);
    } else {
        // In the narrow layout the host spans both columns of the first row. Below it the port
        // keeps its fixed width and the picker takes the remaining space.
        grid->addWidget(host_, 0, 0, 1, 2);
        grid->addWidget(port_, 1, 0);
        grid->addWidget(picker_, 1, 1);
        grid->setColumnStretch(1, 1);
    }
}

// The row's own width decides, not the window's, so the layout stays right wherever the row is
// placed. A width of exactly kWideFrom already counts as wide.
void ServerRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(width() >= kWideFrom);
}

}  // namespace wizard

// ---------------------------------------------------------------------------
// AccountWizard

const QString& AccountWizard::exampleAddress() {
    static const QString address = u"ivan.petrov@mail.ru"_s;
    return address;
}

// A template because a preset and an account config are separate types that name these six fields
// alike. setText() does not emit textEdited, so filling the hosts here does not count as the user
// having touched them.
template <typename Servers>
void AccountWizard::showServers(const Servers& servers) {
    _imapHost->setText(servers.imapHost);
    _imapPort->setText(QString::number(servers.imapPort));
    setSecurity(imapSecPicker_, servers.imapSecurity);
    _smtpHost->setText(servers.smtpHost);
    _smtpPort->setText(QString::number(servers.smtpPort));
    setSecurity(smtpSecPicker_, servers.smtpSecurity);
}

// A null `account` means adding, anything else means editing. build() has to come first because
// the rest writes into the widgets it creates, and showPreset() has to follow the choice of
// `_preset` because it reads it.
AccountWizard::AccountWizard(AccountPtr account, QWidget* parent)
    : QWidget(parent), account_(std::move(account)) {
    setObjectName(u"accountWizard"_s);
    build();
    if (account_ != nullptr) {
        const AccountConfig& a = *account_;
        _email->setText(a.email);
        _name->setText(a.displayName);
        _login->setText(a.login);
        showServers(a);
        _signature->setPlainText(a.signature);
        saveSentTile_->setChecked(a.saveSent);
        allowBadCertTile_->setChecked(a.allowBadCertificate);
        _preset = presetById(a.provider);
        // The saved servers count as the user's own choice, so a preset must not replace them.
        _serversTouched = true;
        setServersExpanded(true);
    }
    showPreset();
    // Connected after the fields are filled, so that an edited account's address does not
    // count as typing.
    connect(_email, &QLineEdit::textChanged, this, [this] { _onEmail(); });
}

// Returns the field itself rather than the captioned box around it. A caller that wants to hide
// the caption as well has to take the field's parent widget.
QLineEdit* AccountWizard::addField(QWidget* parent, const QString& label, const QString& name,
                                   QBoxLayout* into) {
    QLineEdit* field = lineField(name);
    into->addWidget(labelled(parent, label, name, field));
    return field;
}

// Creates each widget once and connects it. What is visible is mostly settled later by
// showPreset() and showSignIn(), so the order here is only the order on the page.
void AccountWizard::build() {
    const bool adding = account_ == nullptr;
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // Top bar: back control and the title.
    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(8, 8, 16, 8);
    barLayout->setSpacing(8);
    back_ = new QToolButton(bar);
    back_->setObjectName(u"backButton"_s);
    back_->setIcon(glyphIcon(Glyph::arrowBack));
    back_->setIconSize(QSize(22, 22));
    back_->setAutoRaise(true);
    back_->setToolTip(u"Назад"_s);
    back_->setCursor(Qt::PointingHandCursor);
    connect(back_, &QToolButton::clicked, this, [this] { closePage(this); });
    barLayout->addWidget(back_);
    title_ = new QLabel(adding ? u"Добавить почтовый ящик"_s : u"Настройки ящика"_s, bar);
    title_->setObjectName(u"wizardTitle"_s);
    title_->setFont(scaledFont(title_->font(), 1.3, QFont::DemiBold));
    barLayout->addWidget(title_, 1);
    page->addWidget(bar);
    page->addWidget(new Divider(Qt::Horizontal, this));

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(u"wizardScroll"_s);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page->addWidget(scroll, 1);

    auto* canvas = new QWidget(scroll);
    auto* canvasLayout = new QHBoxLayout(canvas);
    canvasLayout->setContentsMargins(24, 24, 24, 32);
    auto* column = new QWidget(canvas);
    column->setObjectName(u"wizardColumn"_s);
    column->setMaximumWidth(kMaxWidth);
    // The stretches 1 : 100 : 1 give the column nearly the whole width, about 500 of 510 pixels,
    // until it reaches kMaxWidth. Beyond that the two spacers share the surplus equally and keep
    // the column centred.
    canvasLayout->addStretch(1);
    canvasLayout->addWidget(column, 100);
    canvasLayout->addStretch(1);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(14);

    // Address and password.
    _email = addField(column, u"Адрес почты"_s, u"email"_s, col);
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    _password =
        addField(column, adding ? u"Пароль приложения"_s : u"Новый пароль (если меняется)"_s,
                 u"password"_s, col);
    _password->setEchoMode(QLineEdit::Password);
    _password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData);
    passwordToggle_ = _password->addAction(glyphIcon(Glyph::visibility, QPalette::PlaceholderText),
                                           QLineEdit::TrailingPosition);
    passwordToggle_->setObjectName(u"showPassword"_s);
    passwordToggle_->setToolTip(u"Показать пароль"_s);
    // The echo mode is the only record of whether the password is visible. The new state is
    // therefore read from it and inverted, and the icon and tooltip are then set to match.
    connect(passwordToggle_, &QAction::triggered, this, [this] {
        const bool show = !showPassword();
        _password->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
        passwordToggle_->setIcon(
            glyphIcon(show ? Glyph::visibilityOff : Glyph::visibility, QPalette::PlaceholderText));
        passwordToggle_->setToolTip(show ? u"Скрыть пароль"_s : u"Показать пароль"_s);
    });
    connect(_password, &QLineEdit::returnPressed, this, &AccountWizard::startSubmit);
    // This is the box made by labelled(), kept so that the caption and the field are hidden
    // together.
    passwordBox_ = _password->parentWidget();

    // Sign-in with the provider, in place of the password where it can.
    signInButton_ = new QPushButton(column);
    signInButton_->setObjectName(u"signInButton"_s);
    signInButton_->setProperty("filled", true);
    signInButton_->setCursor(Qt::PointingHandCursor);
    signInButton_->setMinimumHeight(44);
    connect(signInButton_, &QPushButton::clicked, this, [this] {
        // Letting the task go does not stop the coroutine. _signIn() runs on after this handler
        // returns and looks after the page's lifetime itself.
        QCoro::Task<> running = _signIn();
        Q_UNUSED(running);
    });
    col->addWidget(signInButton_);
    passwordLink_ = new QPushButton(u"Войти с паролем приложения"_s, column);
    passwordLink_->setObjectName(u"passwordLink"_s);
    passwordLink_->setFlat(true);
    passwordLink_->setCursor(Qt::PointingHandCursor);
    passwordLink_->setForegroundRole(QPalette::Link);
    connect(passwordLink_, &QPushButton::clicked, this, [this] {
        // The flag makes signInOffered() false, so it must be set before showPreset(), which then
        // brings back the password field, the hint and the main button. Focus comes last, when the
        // field is visible again.
        _usePassword = true;
        showPreset();
        _password->setFocus();
    });
    col->addWidget(passwordLink_, 0, Qt::AlignLeft);
    browserWait_ = new QWidget(column);
    browserWait_->setObjectName(u"browserWait"_s);
    auto* waitLayout = new QHBoxLayout(browserWait_);
    waitLayout->setContentsMargins(0, 0, 0, 0);
    auto* waitRing = new ProgressRing(20, browserWait_);
    waitLayout->addWidget(waitRing);
    auto* waitText = new QLabel(u"Завершите вход в браузере…"_s, browserWait_);
    waitText->setObjectName(u"browserWaitText"_s);
    waitLayout->addWidget(waitText, 1);
    cancelSignIn_ = new QPushButton(u"Отмена"_s, browserWait_);
    cancelSignIn_->setObjectName(u"cancelSignIn"_s);
    cancelSignIn_->setCursor(Qt::PointingHandCursor);
    // Only asks the flow to stop. Clearing `flow_` and restoring the buttons is left to _signIn(),
    // which does it once its wait has ended.
    connect(cancelSignIn_, &QPushButton::clicked, this, [this] {
        if (flow_) {
            flow_->cancel();
        }
    });
    waitLayout->addWidget(cancelSignIn_);
    col->addWidget(browserWait_);

    // Provider card.
    card_ = new QFrame(column);
    card_->setObjectName(u"providerCard"_s);
    auto* cardLayout = new QVBoxLayout(card_);
    cardLayout->setContentsMargins(16, 12, 16, 8);
    cardLayout->setSpacing(4);
    cardName_ = new QLabel(card_);
    cardName_->setObjectName(u"providerName"_s);
    cardName_->setFont(scaledFont(cardName_->font(), 1.0, QFont::Bold));
    cardHint_ = new QLabel(card_);
    cardHint_->setObjectName(u"providerHint"_s);
    cardHint_->setWordWrap(true);
    appPasswordButton_ = new QPushButton(glyphIcon(Glyph::openInNew, QPalette::Link),
                                         u"Создать пароль приложения"_s, card_);
    appPasswordButton_->setObjectName(u"appPasswordButton"_s);
    appPasswordButton_->setFlat(true);
    appPasswordButton_->setCursor(Qt::PointingHandCursor);
    connect(appPasswordButton_, &QPushButton::clicked, this, [this] {
        // The button is made before a preset is known, so the address is looked up at the moment
        // of the click.
        if (_preset && _preset->appPasswordUrl) {
            QDesktopServices::openUrl(QUrl(*_preset->appPasswordUrl));
        }
    });
    cardLayout->addWidget(cardName_);
    cardLayout->addWidget(cardHint_);
    signInUnavailable_ = new QLabel(card_);
    signInUnavailable_->setObjectName(u"signInUnavailable"_s);
    signInUnavailable_->setWordWrap(true);
    signInUnavailable_->setForegroundRole(QPalette::PlaceholderText);
    signInUnavailable_->hide();
    cardLayout->addWidget(signInUnavailable_);
    cardLayout->addWidget(appPasswordButton_, 0, Qt::AlignLeft);
    col->addWidget(card_);

    // Name and signature.
    _name = addField(column, u"Ваше имя в письмах"_s, u"displayName"_s, col);
    _signature = new QPlainTextEdit;
    _signature->setObjectName(u"signature"_s);
    _signature->setTabChangesFocus(true);
    col->addWidget(labelled(column, u"Подпись (необязательно)"_s, u"signature"_s, _signature));
    fitLines(_signature, 2, 5);
    // Also runs for text set by code, so a saved signature filled in by the constructor gets its
    // proper height too.
    connect(_signature, &QPlainTextEdit::textChanged, this, [this] { fitLines(_signature, 2, 5); });

    // Servers and more, folded away until needed.
    serversHeader_ = new QPushButton(glyphIcon(Glyph::dns), u"Серверы и дополнительно"_s, column);
    serversHeader_->setObjectName(u"serversHeader"_s);
    // The button's checked state is what records whether the section is open. serversExpanded()
    // reads it and setServersExpanded() writes it, and the toggled handler below does the visible
    // part.
    serversHeader_->setCheckable(true);
    serversHeader_->setFlat(true);
    serversHeader_->setCursor(Qt::PointingHandCursor);
    auto* chevron = new QLabel(serversHeader_);
    chevron->setObjectName(u"serversChevron"_s);
    auto* headerLayout = new QHBoxLayout(serversHeader_);
    headerLayout->setContentsMargins(0, 0, 10, 0);
    headerLayout->addStretch(1);
    headerLayout->addWidget(chevron);
    col->addWidget(serversHeader_);

    serversBody_ = new QWidget(column);
    serversBody_->setObjectName(u"serversBody"_s);
    auto* body = new QVBoxLayout(serversBody_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(14);
    _login = addField(serversBody_, u"Логин (если отличается от адреса)"_s, u"login"_s, body);

    // Builds one server row and stores the new controls through the reference parameters. With the
    // prefix "imap" the object names are imapHost, imapPort, imapSecurity and imapRow. The
    // controls start without a parent: labelled() puts each in a box, and the row then takes the
    // boxes.
    auto makeRow = [this, body](const QString& hostLabel, const QString& prefix, QLineEdit*& host,
                                QLineEdit*& port, QComboBox*& picker) {
        host = lineField(prefix + u"Host"_s);
        QWidget* hostBox = labelled(nullptr, hostLabel, host->objectName(), host);
        port = lineField(prefix + u"Port"_s);
        // The pattern also matches empty text, so the user can clear the port. portOf() then
        // supplies the default.
        port->setValidator(new QRegularExpressionValidator(QRegularExpression(u"[0-9]*"_s), port));
        port->setInputMethodHints(Qt::ImhDigitsOnly);
        QWidget* portBox = labelled(nullptr, u"Порт"_s, port->objectName(), port);
        portBox->setFixedWidth(96);
        picker = new QComboBox;
        picker->setObjectName(prefix + u"Security"_s);
        picker->setMinimumHeight(40);
        picker->setMinimumWidth(150);
        for (const auto& [value, text] : securityChoices()) {
            // The enum value travels as the item's data, so securityOf() and setSecurity() do not
            // depend on the item's position or its text.
            picker->addItem(text, int(value));
        }
        QWidget* pickerBox = labelled(nullptr, u"Шифрование"_s, QString(), picker);
        // Only the user's typing stops presets from changing the servers.
        connect(host, &QLineEdit::textEdited, this, [this] { _serversTouched = true; });
        auto* row = new wizard::ServerRow(hostBox, portBox, pickerBox, serversBody_);
        row->setObjectName(prefix + u"Row"_s);
        body->addWidget(row);
        return row;
    };
    imapRow_ =
        makeRow(u"IMAP-сервер (входящие)"_s, u"imap"_s, _imapHost, _imapPort, imapSecPicker_);
    smtpRow_ =
        makeRow(u"SMTP-сервер (отправка)"_s, u"smtp"_s, _smtpHost, _smtpPort, smtpSecPicker_);
    // These go with SSL/TLS, which both pickers start on as their first item, and equal the
    // fallbacks that _buildConfig() uses for an empty port.
    _imapPort->setText(u"993"_s);
    _smtpPort->setText(u"465"_s);

    saveSentTile_ = new SwitchTile(u"Сохранять копию в «Отправленных»"_s,
                                   u"Если сервер не сделал этого сам"_s, serversBody_);
    saveSentTile_->setObjectName(u"saveSent"_s);
    saveSentTile_->setChecked(true);
    allowBadCertTile_ = new SwitchTile(u"Доверять самоподписанному сертификату"_s,
                                       u"Только для своего сервера"_s, serversBody_);
    allowBadCertTile_->setObjectName(u"allowBadCertificate"_s);
    body->addWidget(saveSentTile_);
    body->addWidget(allowBadCertTile_);
    col->addWidget(serversBody_);
    connect(serversHeader_, &QPushButton::toggled, this, [this, chevron](bool open) {
        serversBody_->setVisible(open);
        const QIcon icon = glyphIcon(Glyph::expandMore, QPalette::PlaceholderText);
        // The pixmap is drawn for the screen's pixel ratio, so that the arrow stays sharp on dense
        // displays. It is turned by 180 degrees while the section is open.
        QPixmap pixmap = icon.pixmap(QSize(20, 20), devicePixelRatioF());
        if (open) {
            pixmap = pixmap.transformed(QTransform().rotate(180));
        }
        chevron->setPixmap(pixmap);
    });
    serversBody_->setVisible(false);
    // The header is already unchecked, so setChecked(false) would emit nothing. Sending the signal
    // by hand runs the handler once and gives the chevron its first picture.
    Q_EMIT serversHeader_->toggled(false);

    // Error box.
    errorBox_ = new QFrame(column);
    errorBox_->setObjectName(u"errorBox"_s);
    auto* errorLayout = new QHBoxLayout(errorBox_);
    errorLayout->setContentsMargins(14, 10, 14, 10);
    errorLabel_ = new QLabel(errorBox_);
    errorLabel_->setObjectName(u"errorText"_s);
    errorLabel_->setWordWrap(true);
    errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLayout->addWidget(errorLabel_);
    errorBox_->setVisible(false);
    col->addWidget(errorBox_);

    // Main button, busy ring inside it.
    mainButton_ =
        new QPushButton(adding ? u"Проверить и добавить"_s : u"Проверить и сохранить"_s, column);
    mainButton_->setObjectName(u"mainButton"_s);
    mainButton_->setProperty("filled", true);
    mainButton_->setCursor(Qt::PointingHandCursor);
    mainButton_->setMinimumHeight(44);
    mainButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The layout inside the button centres the ring on its face. setBusy() empties the button's
    // text while the ring shows, so the two do not overlap.
    auto* buttonLayout = new QHBoxLayout(mainButton_);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    busyRing_ = new ProgressRing(20, mainButton_);
    busyRing_->setColorRole(QPalette::ButtonText);
    busyRing_->setVisible(false);
    buttonLayout->addWidget(busyRing_, 0, Qt::AlignCenter);
    connect(mainButton_, &QPushButton::clicked, this, &AccountWizard::startSubmit);
    col->addSpacing(4);
    col->addWidget(mainButton_);

    auto* note = new QLabel(
        u"Пароль хранится только на этом устройстве в защищённом хранилище системы. Письма "
        u"загружаются напрямую с вашего почтового сервера — без посредников."_s,
        column);
    note->setObjectName(u"note"_s);
    note->setWordWrap(true);
    note->setFont(scaledFont(note->font(), 0.85, QFont::Normal));
    note->setForegroundRole(QPalette::PlaceholderText);
    col->addWidget(note);
    col->addStretch(1);

    // The canvas goes into the scroll area only once its layout exists; a layout added after
    // setWidget() would leave it unseen.
    scroll->setWidget(canvas);

    // Has to come after the card, the error box, the back button and the servers header have been
    // created, since it dereferences all four.
    restyle();
}

// Style sheets hold colours as plain text and do not follow the palette, so the sheets are put
// together again from the current scheme each time.
void AccountWizard::restyle() {
    const ColorScheme& s = colorScheme();
    // The object name in the selector matters: QLabel derives from QFrame, so a bare QFrame rule
    // would also give the labels inside the card a background and rounded corners.
    card_->setStyleSheet(
        u"QFrame#providerCard { background-color: %1; border-radius: 12px; }"
        "QLabel { color: %2; }"
        "QPushButton { color: %3; padding: 6px 4px; border: none; "
        "font-weight: 600; text-align: left; }"_s.arg(
            cssColor(s.secondaryContainer), cssColor(s.onSecondaryContainer), cssColor(s.primary)));
    errorBox_->setStyleSheet(
        u"QFrame#errorBox { background-color: %1; border-radius: 12px; }"
        "QLabel { color: %2; }"_s.arg(cssColor(s.errorContainer), cssColor(s.onErrorContainer)));
    back_->setStyleSheet(
        u"QToolButton { border: none; border-radius: 18px; padding: 7px; }"
        "QToolButton:hover { background-color: %1; }"
        "QToolButton:pressed { background-color: %2; }"_s.arg(
            cssColor(withOpacity(s.onSurface, 0.08)), cssColor(withOpacity(s.onSurface, 0.12))));
    serversHeader_->setStyleSheet(
        u"QPushButton { text-align: left; padding: 10px 8px; border: none; border-radius: 10px;"
        " background: transparent; color: %1; font-weight: 600; }"
        "QPushButton:hover { background-color: %2; }"
        "QPushButton:pressed { background-color: %3; }"_s.arg(
            cssColor(s.onSurface), cssColor(withOpacity(s.onSurface, 0.06)),
            cssColor(withOpacity(s.onSurface, 0.10))));
}

// The null check covers an event that arrives before build() has made the card. restyle() sets
// sheets on child widgets only, not on the page itself.
void AccountWizard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The card and the error box take the theme's colours again after a switch.
    if ((event->type() == QEvent::PaletteChange ||
         event->type() == QEvent::ApplicationPaletteChange) &&
        card_ != nullptr) {
        restyle();
    }
}

bool AccountWizard::serversExpanded() const {
    return serversHeader_->isChecked();
}

// Opening goes through the header's toggled signal, which shows the body and turns the chevron.
// Setting the state it already has emits nothing.
void AccountWizard::setServersExpanded(bool expanded) {
    serversHeader_->setChecked(expanded);
}

// findData() gives -1 for a value the picker does not hold, and that leaves the picker without a
// selection.
void AccountWizard::setSecurity(QComboBox* picker, Security security) {
    picker->setCurrentIndex(picker->findData(int(security)));
}

bool AccountWizard::showPassword() const {
    return _password->echoMode() == QLineEdit::Normal;
}

void AccountWizard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Focus is set on the first showing only, so that coming back to the page leaves the cursor
    // where the user had it. An edited account already has its address, so its field is not
    // focused.
    if (!focused_) {
        focused_ = true;
        if (!editing()) {
            _email->setFocus();
        }
    }
}

void AccountWizard::keyPressEvent(QKeyEvent* event) {
    // Escape is ignored while an account is being verified or saved. During the browser wait
    // `_busy` is still false, so the page can be closed then, and its destructor cancels the flow.
    if (event->key() == Qt::Key_Escape && !_busy) {
        closePage(this);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Gives the preset's sign-in provider, or nothing when there is no preset, the preset names no
// provider, the table lacks it, or the entry is not usable.
std::optional<oauth::Provider> AccountWizard::oauthProvider() const {
    if (!_preset || _preset->oauthProvider.isEmpty()) {
        return std::nullopt;
    }
    const MailStore* store = storeRead(const_cast<AccountWizard*>(this));
    // The store's own table comes first; the built-in one serves only when there is no store.
    const QHash<QString, oauth::Provider> providers =
        store != nullptr ? store->oauthProviders : oauth::builtInProviders();
    const auto found = providers.constFind(_preset->oauthProvider);
    if (found == providers.constEnd() || !found->usable()) {
        return std::nullopt;
    }
    // Returned as a copy, because `providers` is a local and the iterator ends with it.
    return *found;
}

bool AccountWizard::waitingForBrowser() const {
    // `flow_` is set only for the browser part of the sign-in. _signIn() clears it before the
    // verification starts, so waiting and busy are separate phases.
    return !flow_.isNull();
}

// Editing leaves the account's way of signing in alone, and choosing the password link turns the
// offer off. The layout of the page and the path taken by _submit() both depend on this answer.
bool AccountWizard::signInOffered() const {
    return !editing() && !_usePassword && oauthProvider().has_value();
}

void AccountWizard::showPreset() {
    card_->setVisible(_preset.has_value());
    // Runs before the early return, because losing the preset must also bring back the password
    // field and the main button.
    showSignIn();
    if (!_preset) {
        return;
    }
    const bool signIn = signInOffered();
    cardName_->setText(_preset->name);
    // In place of the password the hint about app passwords has nothing to say.
    const QString hint = signIn ? QString() : _preset->hint;
    cardHint_->setText(hint);
    cardHint_->setVisible(!hint.isEmpty());
    // The provider has a sign-in, but this build has no client ID for it.
    const bool unavailable = !editing() && !_preset->oauthProvider.isEmpty() && !oauthProvider();
    if (unavailable) {
        // oauthProvider() returned nothing here, so the display name comes from the built-in
        // table. The sentence points to the app password only if the preset has a page for
        // creating one.
        const QString name = oauth::builtInProviders().value(_preset->oauthProvider).name;
        signInUnavailable_->setText(
            u"Вход через "_s + name + u" в этой сборке Quorvel недоступен"_s +
            (_preset->appPasswordUrl ? u": войдите с паролем приложения."_s : u"."_s));
    }
    signInUnavailable_->setVisible(unavailable);
    // The link to app passwords is useful only while a password is the way in.
    appPasswordButton_->setVisible(!signIn && _preset->appPasswordUrl.has_value());
    // The column caches the card's height for its width; the new hint needs another.
    card_->updateGeometry();
}

// Settles which sign-in controls are visible. Offered and idle: the sign-in button, plus the
// password link if app passwords exist. Waiting: the browser row alone. Busy: the main button,
// which carries the ring. Not offered: the password field and the main button. Call it after
// changing `_busy`, `flow_`, `_preset` or `_usePassword`.
void AccountWizard::showSignIn() {
    const bool offered = signInOffered();
    const bool waiting = waitingForBrowser();
    if (offered) {
        // An offer implies that oauthProvider() has a value, so it can be dereferenced here.
        signInButton_->setText(u"Войти через "_s + oauthProvider()->name);
    }
    passwordBox_->setVisible(!offered);
    signInButton_->setVisible(offered && !waiting && !_busy);
    passwordLink_->setVisible(offered && !waiting && !_busy && _preset &&
                              _preset->appPasswordUrl.has_value());
    browserWait_->setVisible(waiting);
    mainButton_->setVisible(!offered || _busy);
}

AccountWizard::~AccountWizard() {
    if (flow_) {
        flow_->cancel();  // the wait ends later, and finds the page gone
    }
}

void AccountWizard::setBusy(bool busy) {
    // Set before showSignIn(), which reads it to show the main button even when the provider
    // sign-in is offered.
    _busy = busy;
    showSignIn();
    mainButton_->setEnabled(!busy);
    mainButton_->setText(busy        ? QString()
                         : editing() ? u"Проверить и сохранить"_s
                                     : u"Проверить и добавить"_s);
    busyRing_->setVisible(busy);
}

// An empty optional clears the message and hides the box. The geometry update lets the layout make
// room for the wrapped height of the new text.
void AccountWizard::setError(std::optional<QString> text) {
    _error = std::move(text);
    errorLabel_->setText(_error.value_or(QString()));
    errorBox_->setVisible(_error.has_value());
    errorBox_->updateGeometry();
}

// Used when the servers could not be found or an error mentions them: it opens the section where
// the user can enter them.
void AccountWizard::setManual() {
    _manual = true;
    setServersExpanded(true);
}

void AccountWizard::_onEmail() {
    if (editing()) {
        return;
    }
    std::optional<ProviderPreset> found = presetForEmail(_email->text().trimmed());
    const std::optional<QString> foundId = found ? std::optional(found->id) : std::nullopt;
    const std::optional<QString> currentId = _preset ? std::optional(_preset->id) : std::nullopt;
    // Runs on every change of the text, so the preset ids are compared first. While the address
    // keeps matching the same preset, or still matches none, nothing is redrawn and the server
    // fields are not filled again.
    if (foundId == currentId) {
        return;
    }
    _preset = std::move(found);
    showPreset();
    if (_preset && !_serversTouched) {
        _applyPreset(*_preset);
    }
}

void AccountWizard::_applyPreset(const ProviderPreset& preset) {
    showServers(preset);
    const QString email = _email->text().trimmed();
    // The login is the part before the first @: with the @ at index 4 it is the first 4
    // characters. Without the check indexOf() would give -1, and left(-1) returns the whole text.
    // Other presets leave the field alone, and _buildConfig() uses the full address if it is
    // empty.
    if (preset.loginIsLocalPart && email.contains(u'@')) {
        _login->setText(email.left(email.indexOf(u'@')));
    }
}

AccountConfig AccountWizard::_buildConfig(const QString& email) const {
    AccountConfig c;
    // A new account gets a fresh id on each call. Callers therefore build the config once and use
    // that same object for both verifying and saving.
    c.id = account_ != nullptr ? account_->id : newId();
    c.email = email;
    c.displayName = _name->text().trimmed();
    const QString login = _login->text().trimmed();
    c.login = login.isEmpty() ? email : login;
    c.imapHost = _imapHost->text().trimmed();
    c.imapPort = portOf(_imapPort, 993);
    c.imapSecurity = securityOf(imapSecPicker_);
    c.smtpHost = _smtpHost->text().trimmed();
    c.smtpPort = portOf(_smtpPort, 465);
    c.smtpSecurity = securityOf(smtpSecPicker_);
    // Only the preset shown on the card counts here. Servers found by discovery fill the fields
    // but do not set `_preset`, so such an account is saved as "custom".
    c.provider = _preset ? _preset->id : u"custom"_s;
    c.saveSent = saveSentTile_->isChecked();
    c.signature = trimEnd(_signature->toPlainText());
    c.colorIndex = account_ != nullptr ? account_->colorIndex : 0;
    c.allowBadCertificate = allowBadCertTile_->isChecked();
    // Empty for a new account. _signIn() fills it in afterwards, while an edited account keeps its
    // own value.
    c.oauthProvider = account_ != nullptr ? account_->oauthProvider : QString();
    return c;
}

void AccountWizard::startSubmit() {
    if (_busy) {
        return;
    }
    // Runs on by itself; every step after a wait checks that the page is still there.
    QCoro::Task<> running = _submit();
    Q_UNUSED(running);
}

// Checks the input, finds missing servers, builds the config, obtains credentials, verifies them
// and only then stores the account. An exception at any step in the try block skips the rest and
// ends up in the error box.
QCoro::Task<> AccountWizard::_submit() {
    if (_busy) {
        co_return;
    }
    const QString email = _email->text().trimmed();
    if (!isValidEmail(email)) {
        setError(u"Введите адрес почты полностью, например "_s + exampleAddress());
        co_return;
    }
    const bool adding = !editing();
    // Comes before the password check, because the password field is hidden while the provider
    // sign-in is offered and would be empty.
    if (signInOffered()) {
        co_await _signIn();
        co_return;
    }
    // Only a new account must have a password. When editing, an empty field means that the stored
    // one is used.
    if (adding && _password->text().isEmpty()) {
        setError(u"Введите пароль (для Gmail/Яндекса/Mail.ru — пароль приложения)"_s);
        co_return;
    }
    // `self` and `store` turn null when their objects are destroyed, and `edited` keeps the
    // account alive. After a wait, members of the page may be used only once `self` has been
    // checked.
    const QPointer<AccountWizard> self(this);
    const QPointer<MailStore> store(storeRead(this));
    const AccountPtr edited = account_;
    setBusy(true);
    setError(std::nullopt);

    std::exception_ptr failure;
    try {
        if (store == nullptr) {
            throw MailError(u"Хранилище программы недоступно."_s);
        }
        // One empty host is enough to start discovery, and a result then replaces both servers
        // with their ports and security.
        if (_imapHost->text().trimmed().isEmpty() || _smtpHost->text().trimmed().isEmpty()) {
            // Copied to a local so that the options outlive the page if it closes during the wait.
            const DiscoveryOptions options = discovery_;
            const std::optional<ProviderPreset> discovered =
                co_await discoverSettings(email, options);
            if (self == nullptr) {
                co_return;  // the page went away: the fields are gone with it
            }
            if (!discovered) {
                setManual();
                // The co_return below skips the setBusy(false) at the end of the function, so the
                // busy state has to be lifted here.
                setBusy(false);
                setError(
                    u"Не удалось определить серверы автоматически. Укажите их вручную (обычно "
                    u"imap.<домен> и smtp.<домен>)."_s);
                // The guesses are built from what follows the last @ and go only into empty
                // fields, so a host the user typed stays. The user can correct them and submit
                // again.
                const QString domain = email.mid(email.lastIndexOf(u'@') + 1);
                if (_imapHost->text().trimmed().isEmpty()) {
                    _imapHost->setText(u"imap."_s + domain);
                }
                if (_smtpHost->text().trimmed().isEmpty()) {
                    _smtpHost->setText(u"smtp."_s + domain);
                }
                co_return;
            }
            _applyPreset(*discovered);
        }
        // The fields are read here for the last time. What follows works on locals, so the saving
        // can finish even if the page closes meanwhile.
        const AccountConfig config = _buildConfig(email);
        const QString typed = _password->text();
        QString password = typed;
        Credentials credentials(password);
        if (edited != nullptr && edited->usesOAuth()) {
            // An account that signs in with its provider keeps doing so.
            QCoro::Task<Credentials> held = store->credentials(edited);
            credentials = co_await std::move(held);
        } else if (password.isEmpty()) {
            // Reached when editing with the password field left empty. If nothing is stored,
            // verification goes ahead with an empty password.
            QCoro::Task<std::optional<QString>> stored = store->password(config.id);
            password = (co_await std::move(stored)).value_or(QString());
            credentials = Credentials(password);
        }
        co_await MailStore::verifyAccount(config, credentials);
        // The store may have gone away during the verification, so it is checked again before use.
        if (store == nullptr) {
            throw MailError(u"Хранилище программы недоступно."_s);
        }
        if (adding) {
            // Checked after the waits, because the same address may have been added while this one
            // was being verified.
            if (store->accountByEmail(email) != nullptr) {
                throw MailError(u"Этот ящик уже добавлен"_s);
            }
            const AccountPtr account = std::make_shared<AccountConfig>(config);
            QCoro::Task<> add = store->addAccount(account, password);
            co_await std::move(add);
        } else {
            // The id and the colour came from the account itself; the provider stays.
            const QString provider = edited->provider;
            *edited = config;
            // The assignment wrote through the shared pointer, so other holders of this account
            // see the new settings as well. The old provider is put back because _buildConfig()
            // derives it from the preset and may have given "custom".
            edited->provider = provider;
            // Passes on what the user typed, not `password`, which may by now hold the stored one.
            QCoro::Task<> update = store->updateAccount(edited, typed);
            co_await std::move(update);
        }
        if (self != nullptr) {
            closePage(self);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self != nullptr) {
        const QString text = explainError(failure);
        self->setError(text);
        // The choice rests on the wording of the message: the servers section opens if the text
        // contains this word. Changing the texts from explainError() can change this behaviour. An
        // edited account already has the section open from the start.
        if (adding && text.contains(u"сервер"_s)) {
            self->setManual();
        }
    }
    if (self != nullptr) {
        self->setBusy(false);
    }
}

QCoro::Task<> AccountWizard::_signIn() {
    // Both checks are needed: during the browser wait `_busy` is still false and only `flow_`
    // shows that a sign-in is running.
    if (_busy || flow_) {
        co_return;
    }
    const QString email = _email->text().trimmed();
    if (!isValidEmail(email)) {
        setError(u"Введите адрес почты полностью, например "_s + exampleAddress());
        co_return;
    }
    // A copy in the coroutine's own frame, so it stays valid after the page and its preset are
    // gone.
    const std::optional<oauth::Provider> provider = oauthProvider();
    if (!provider) {
        co_return;
    }
    const QPointer<AccountWizard> self(this);
    const QPointer<MailStore> store(storeRead(this));
    setError(std::nullopt);
    // The flow belongs to this coroutine: a page that goes away only cancels it.
    auto flow = std::make_shared<oauth::SignInFlow>(*provider, email);
    // The page's pointer only observes the flow, for cancelling and for showing the wait. It must
    // be set before showSignIn(), which reads it.
    flow_ = flow.get();
    showSignIn();
    std::exception_ptr failure;
    try {
        // Checked before the browser part starts, so that the user does not sign in with nowhere
        // to keep the result.
        if (store == nullptr) {
            throw MailError(u"Хранилище программы недоступно."_s);
        }
        QCoro::Task<oauth::Grant> signingIn = flow->run();
        const oauth::Grant grant = co_await std::move(signingIn);
        if (self == nullptr) {
            co_return;
        }
        // Cleared before setBusy(), so that the refresh inside it replaces the browser row with
        // the main button and its ring.
        flow_ = nullptr;
        setBusy(true);
        // The provider was taken from the preset, so empty hosts are filled from it directly and
        // no discovery is needed.
        if (_preset &&
            (_imapHost->text().trimmed().isEmpty() || _smtpHost->text().trimmed().isEmpty())) {
            _applyPreset(*_preset);
        }
        AccountConfig config = _buildConfig(email);
        // Set by hand because _buildConfig() leaves it empty for a new account.
        config.oauthProvider = provider->id;
        if (store == nullptr) {
            throw MailError(u"Хранилище программы недоступно."_s);
        }
        // Bound to config.id, the same id the account is stored under further down. The grant has
        // to be set before verifyAccount(), which signs in through this source.
        auto tokens = std::make_shared<oauth::TokenSource>(config.id, *provider, store->secrets);
        tokens->setGrant(grant);
        co_await MailStore::verifyAccount(config, Credentials(tokens));
        if (store == nullptr) {
            throw MailError(u"Хранилище программы недоступно."_s);
        }
        if (store->accountByEmail(email) != nullptr) {
            throw MailError(u"Этот ящик уже добавлен"_s);
        }
        const AccountPtr account = std::make_shared<AccountConfig>(config);
        QCoro::Task<> add = store->addOAuthAccount(account, grant);
        co_await std::move(add);
        if (self != nullptr) {
            closePage(self);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self == nullptr) {
        co_return;
    }
    // Repeated for the case where the flow ended with an exception and the earlier reset was
    // skipped. Otherwise the page would go on showing the browser wait.
    flow_ = nullptr;
    if (failure) {
        setError(explainError(failure));
    }
    // Needed even if the busy phase was not reached, since it also refreshes the controls and
    // brings the sign-in button back for another try.
    setBusy(false);
}

}  // namespace quorvel
