/*
 * Builds the settings page once as a scrolling column of section cards, then fills it from the
 * mail store as often as needed. Control runs in a loop: a click or a choice goes through change()
 * into the store's settings, and rebuild(), which is handed to the store scope as a callback,
 * reads the store back into the widgets. The widgets are written through calls that do not emit
 * the signals wired to change(), so a refresh never saves anything by itself. Account rows are
 * matched to the store's accounts by id, and the Tab order is laid out again when rows change.
 * Measuring, clearing and account removal are coroutines that check through guarded pointers
 * whether the page still exists after a wait.
 */
#include "ui/settings/settings_page.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSysInfo>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <functional>

#include "core/store/mail_store.h"
#include "ui/account_wizard/account_wizard.h"
#include "ui/message_list/list_refresh.h"
#include "ui/settings/ai_settings.h"
#include "ui/settings/sender_rules_page.h"
#include "ui/settings/setting_tile.h"
#include "ui/widgets/ask_dialog.h"
#include "ui/widgets/divider.h"
#include "ui/widgets/icon_button.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_stack.h"
#include "ui/widgets/shared.h"
#include "ui/widgets/sign_in_again.h"
#include "ui/widgets/snack.h"
#include "ui/widgets/store_scope.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// A drop-down that leaves the wheel to the page: scrolling over it never changes a
// setting by accident.
class Picker : public QComboBox {
public:
    explicit Picker(const QString& name, QWidget* parent) : QComboBox(parent) {
        setObjectName(name);
        setMinimumHeight(38);
        setMinimumWidth(150);
        setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // StrongFocus accepts Tab and clicks but, unlike WheelFocus, not the wheel, so scrolling
        // across the drop-down does not move the keyboard focus to it either.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // An ignored wheel event travels on to the parent widgets, which is how the scroll area around
    // the page still gets to scroll.
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

// Fills `picker` with `choices` (and `current` when it is not one of them, so that the
// drop-down shows what is set) and selects `current`.
void showChoices(QComboBox* picker, const QList<int>& choices, int current, QString (*label)(int)) {
    QList<int> shown = choices;
    if (!shown.contains(current)) {
        // The extra value goes before the first choice that is not smaller: 7 minutes among 1, 2,
        // 3, 5, 10, 15, 30, 60 lands at index 4, between 5 and 10.
        shown.insert(std::lower_bound(shown.begin(), shown.end(), current) - shown.begin(),
                     current);
    }
    // The items are compared first and refilled only on a difference, since this runs at each
    // rebuild. Going from an unlisted 7 minutes back to 5 leaves nine items against eight wanted,
    // so the list is filled again and the 7 disappears.
    bool same = picker->count() == shown.size();
    for (int i = 0; same && i < picker->count(); ++i) {
        same = picker->itemData(i).toInt() == shown[i];
    }
    if (!same) {
        picker->clear();
        for (int value : shown) {
            picker->addItem(label(value), value);
        }
    }
    // `current` is among the items by now, so findData() finds it. Setting the index in code does
    // not emit activated(), the signal the page saves on, so showing a value does not write it
    // back.
    picker->setCurrentIndex(picker->findData(current));
}

// The shortened unit has no plural forms, so one pattern serves 1 and 60 alike.
QString minutesLabel(int minutes) {
    return u"каждые "_s + QString::number(minutes) + u" мин"_s;
}

QString secondsLabel(int seconds) {
    return QString::number(seconds) + u" сек"_s;
}

QString offlineLabel(int days) {
    return SettingsPage::offlineDaysLabel(days);
}

// The dialog's buttons, made outside the coroutine (GCC 12 cannot build a braced list
// of string literals inside one).
QStringList removeButtons() {
    // The order matters: _removeAccount() takes index 1, the second button, as consent.
    return {u"Отмена"_s, u"Убрать"_s};
}

// Widgets that take the keyboard focus with Tab, below `widget`, in the order their
// layouts show them.
void collectFocus(QWidget* widget, QList<QWidget*>& out);

// Follows the item order of the layout, not the order in which widgets were created. Spacers and
// stretches are neither a widget nor a layout and drop out.
void collectFocus(QLayout* layout, QList<QWidget*>& out) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget()) {
            collectFocus(w, out);
        } else if (QLayout* inner = item->layout()) {
            collectFocus(inner, out);
        }
    }
}

void collectFocus(QWidget* widget, QList<QWidget*>& out) {
    // A widget comes before its own descendants. Visibility is not tested, so a button that is
    // hidden now already has its place in the chain when it is shown later.
    if ((widget->focusPolicy() & Qt::TabFocus) != 0) {
        out.append(widget);
    }
    // The content of a scroll area is held by setWidget() and not by a layout, so it has to be
    // entered explicitly; without this branch the walk would end at the scroll area and miss all
    // the sections.
    if (auto* scroll = qobject_cast<QScrollArea*>(widget)) {
        if (scroll->widget() != nullptr) {
            collectFocus(scroll->widget(), out);
        }
        return;
    }
    if (QLayout* layout = widget->layout()) {
        collectFocus(layout, out);
    }
}

}  // namespace

const QList<int>& SettingsPage::syncMinuteChoices() {
    static const QList<int> choices{1, 2, 3, 5, 10, 15, 30, 60};
    return choices;
}

const QList<int>& SettingsPage::undoSecondChoices() {
    static const QList<int> choices{3, 5, 10, 20, 30};
    return choices;
}

// 0 stands for no download and -1 for all messages; the others are days. The list is in the order
// shown, which puts -1 last.
const QList<int>& SettingsPage::offlineDayChoices() {
    static const QList<int> choices{0, 30, 365, -1};
    return choices;
}

QString SettingsPage::offlineDaysLabel(int days) {
    switch (days) {
        case 0:
            return u"нет"_s;
        case 30:
            return u"за 30 дней"_s;
        case 365:
            return u"за год"_s;
        case -1:
            return u"все"_s;
        // Covers a stored number that is not among the choices, which showChoices() still lists:
        // 90 reads "за 90 дн.".
        default:
            return u"за "_s + QString::number(days) + u" дн."_s;
    }
}

QString SettingsPage::offlineProgressText(const OfflineProgress& progress) {
    // Thousands grouped by plain spaces: "12 340".
    const QLocale ru(QLocale::Russian, QLocale::Russia);
    auto number = [&ru](int n) -> QString {
        return ru.toString(n).replace(QChar(0x00A0), u' ');
    };
    return u"Загружено для чтения без сети: "_s + number(progress.done) + u" из "_s +
           number(progress.total);
}

// The position of each value must match the segment labels given to theme_ in build(), because the
// index is used to translate both ways: segment 2, "Тёмная", is "dark".
const QStringList& SettingsPage::themeValues() {
    static const QStringList values{u"system"_s, u"light"_s, u"dark"_s};
    return values;
}

// The total counts the rules of every box, so the blocked ones are part of it: five rules with two
// blocked read "Всего: 5, заблокировано: 2".
QString SettingsPage::rulesSummary(const MailStore& store) {
    int blocked = 0;
    for (const Box box : store.rules) {
        if (box == Box::blocked) {
            ++blocked;
        }
    }
    return u"Всего: "_s + QString::number(store.rules.size()) + u", заблокировано: "_s +
           QString::number(blocked);
}

// Returns null when `context` is in no page stack; callers must allow for that. Otherwise the new
// page is already pushed when it is returned.
SettingsPage* SettingsPage::open(QWidget* context) {
    PageStack* stack = PageStack::of(context);
    if (stack == nullptr) {
        return nullptr;
    }
    auto* page = new SettingsPage(stack);
    stack->push(page);
    return page;
}

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {
    setObjectName(u"settingsPage"_s);
    // Has to come before the first rebuild(), which writes to the widgets created here without
    // checking them for null.
    build();
    StoreScope::of(this, [this] { rebuild(); });
    rebuild();
    // rebuildAccounts() orders the Tab chain only when a row was added, moved or removed, so a
    // page without accounts gets its chain from this call.
    fixTabOrder();
}

// The member pointer ties the tile to one boolean of AppSettings in both directions: the click
// handler writes through it, and rebuild() reads through the same pair kept in switches_. A switch
// added this way needs no line of its own in rebuild().
SettingTile* SettingsPage::addSwitch(SettingsSection* section, const QString& title,
                                     const QString& text, const QString& name,
                                     bool AppSettings::*field) {
    auto* tile = new SettingTile(SettingTile::Kind::toggle, title, text);
    tile->setObjectName(name);
    // Listens to clicked and not to toggled: setChecked() in rebuild() emits toggled, which would
    // send each refresh back into the store as an edit.
    connect(tile, &SettingTile::clicked, this,
            [this, field](bool on) { change([field, on](AppSettings& s) { s.*field = on; }); });
    section->addRow(tile);
    switches_.append({tile, field});
    return tile;
}

// Creates everything that lives as long as the page, without current values; those come from
// rebuild(). The order of the section() and addRow() calls is the order on screen, and so also the
// Tab order.
void SettingsPage::build() {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(pageBar(u"Настройки"_s, this, &back_));
    page->addWidget(new Divider(Qt::Horizontal, this));

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(u"settingsScroll"_s);
    // The canvas follows the width of the viewport, so long texts wrap; with the horizontal bar
    // switched off, anything wider would be out of reach.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeps the scroll area itself from being a Tab stop; collectFocus() then goes straight on to
    // its content.
    scroll_->setFocusPolicy(Qt::NoFocus);
    page->addWidget(scroll_, 1);

    auto* canvas = new QWidget(scroll_);
    canvas->setObjectName(u"settingsCanvas"_s);
    auto* canvasLayout = new QHBoxLayout(canvas);
    canvasLayout->setContentsMargins(24, 20, 24, 32);
    auto* column = new QWidget(canvas);
    column->setObjectName(u"settingsColumn"_s);
    column->setMaximumWidth(kMaxWidth);
    // With stretches of 1, 100 and 1 the column takes about 98% of a narrow window. Once it
    // reaches kMaxWidth, the remaining width is split evenly between the two sides and the column
    // stays centred.
    canvasLayout->addStretch(1);
    canvasLayout->addWidget(column, 100);
    canvasLayout->addStretch(1);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(24);
    auto section = [this, column, col](const QString& heading) {
        auto* s = new SettingsSection(heading, column);
        col->addWidget(s);
        sections_.append(s);
        return s;
    };

    // Accounts: their rows are made by rebuild().
    accounts_ = section(u"Почтовые ящики"_s);
    addAccount_ = new SettingTile(SettingTile::Kind::link, u"Добавить ящик"_s);
    addAccount_->setObjectName(u"addAccount"_s);
    addAccount_->setLeading(new GlyphView(Glyph::add, QPalette::Link, AccountBadge::kSize, 22));
    connect(addAccount_, &SettingTile::clicked, this, [this] { _openWizard(); });
    // Added while the card is empty. rebuildAccounts() inserts the account rows from index 0 on,
    // which keeps this row below them.
    accounts_->addRow(addAccount_);

    SettingsSection* sorting = section(u"Сортировка"_s);
    screener_ = addSwitch(sorting, u"Отсеиватель новых отправителей"_s,
                          u"Письма от незнакомых ждут решения. Если выключить — сортировка по "
                          u"разделам будет автоматической."_s,
                          u"screenerOn"_s, &AppSettings::screenerOn);
    // The blank second line is a placeholder until rebuild() puts the summary of the rules there.
    rules_ = new SettingTile(SettingTile::Kind::link, u"Решения по отправителям"_s, u" "_s);
    rules_->setObjectName(u"senderRules"_s);
    rules_->addTrailing(new GlyphView(Glyph::chevronRight, QPalette::PlaceholderText, 24, 20));
    connect(rules_, &SettingTile::clicked, this, [this] { _openSenderRules(); });
    sorting->addRow(rules_);

    SettingsSection* privacy = section(u"Приватность"_s);
    blockImages_ = addSwitch(privacy, u"Блокировать внешние картинки"_s,
                             u"Защита от шпионских пикселей: отправитель не узнает, когда вы "
                             u"открыли письмо. Пиксели 1×1 удаляются всегда."_s,
                             u"blockImages"_s, &AppSettings::blockImages);
    markSeen_ = addSwitch(privacy, u"Отмечать прочитанным при открытии"_s, QString(),
                          u"markSeenOnOpen"_s, &AppSettings::markSeenOnOpen);

    SettingsSection* timing = section(u"Синхронизация и отправка"_s);
    auto* syncRow = new SettingTile(SettingTile::Kind::inert, u"Проверять почту"_s);
    syncMinutes_ = new Picker(u"syncMinutes"_s, syncRow);
    syncMinutes_->setAccessibleName(u"Проверять почту"_s);
    syncRow->addTrailing(syncMinutes_);
    // activated() is emitted for a choice by the user only, in contrast to currentIndexChanged(),
    // which showChoices() would trigger as well. The value is read from the item's data because an
    // unlisted value can shift the indexes.
    connect(syncMinutes_, &QComboBox::activated, this, [this](int index) {
        const int minutes = syncMinutes_->itemData(index).toInt();
        change([minutes](AppSettings& s) { s.syncMinutes = minutes; });
    });
    timing->addRow(syncRow);
    auto* undoRow = new SettingTile(SettingTile::Kind::inert, u"Время на «Отменить»"_s,
                                    u"Задержка перед отправкой, архивом и удалением"_s);
    undoSeconds_ = new Picker(u"undoSeconds"_s, undoRow);
    undoSeconds_->setAccessibleName(u"Время на «Отменить»"_s);
    undoRow->addTrailing(undoSeconds_);
    connect(undoSeconds_, &QComboBox::activated, this, [this](int index) {
        const int seconds = undoSeconds_->itemData(index).toInt();
        change([seconds](AppSettings& s) { s.undoSeconds = seconds; });
    });
    timing->addRow(undoRow);
    notify_ = addSwitch(timing, u"Сообщать о новых важных письмах"_s, QString(), u"notifyNew"_s,
                        &AppSettings::notifyNew);
    auto* offlineChoice =
        new SettingTile(SettingTile::Kind::inert, u"Загружать письма для чтения без сети"_s,
                        u"Тексты писем скачиваются в фоне и ищутся без подключения"_s);
    offlineDays_ = new Picker(u"offlineDays"_s, offlineChoice);
    offlineDays_->setAccessibleName(u"Загружать письма для чтения без сети"_s);
    offlineChoice->addTrailing(offlineDays_);
    connect(offlineDays_, &QComboBox::activated, this, [this](int index) {
        const int days = offlineDays_->itemData(index).toInt();
        change([days](AppSettings& s) { s.offlineDays = days; });
        // A download is started at once only if the store's offlineAfterPass is set, and not for
        // 0, which asks for no messages. The new setting is handed over first, so the download
        // comes after the edit.
        MailStore* store = storeRead(this);
        if (store != nullptr && store->offlineAfterPass && days != 0) {
            runFrom(this, store->downloadOffline());
        }
    });
    timing->addRow(offlineChoice);
    offlineRow_ = new SettingTile(SettingTile::Kind::inert, u"Письма на диске"_s, u" "_s);
    offlineRow_->setObjectName(u"offlineBodies"_s);
    clearOffline_ = new QPushButton(u"Очистить"_s, offlineRow_);
    clearOffline_->setObjectName(u"clearOffline"_s);
    clearOffline_->setProperty("textButton", true);
    offlineRow_->addTrailing(clearOffline_);
    connect(clearOffline_, &QPushButton::clicked, this, [this] { runFrom(this, clearOffline()); });
    timing->addRow(offlineRow_);

    SettingsSection* ai = section(u"ИИ-помощник"_s);
    ai_ = new AiSettingsBlock(ai->card());
    ai->addRow(ai_);

    SettingsSection* look = section(u"Внешний вид"_s);
    auto* themeRow = new SettingTile(SettingTile::Kind::inert, u"Тема"_s);
    theme_ = new SegmentedControl({u"Авто"_s, u"Светлая"_s, u"Тёмная"_s}, themeRow);
    theme_->setObjectName(u"theme"_s);
    themeRow->addTrailing(theme_);
    connect(theme_, &SegmentedControl::activated, this, [this](int index) {
        // value() gives an empty string for an index outside the list, where operator[] would
        // assert.
        const QString value = themeValues().value(index);
        change([value](AppSettings& s) { s.theme = value; });
    });
    look->addRow(themeRow);

    SettingsSection* about = section(u"О программе"_s);
    auto* version = new SettingTile(SettingTile::Kind::inert, u"Quorvel 1.0.0"_s, aboutText());
    version->setObjectName(u"aboutVersion"_s);
    about->addRow(version);
    auto* keys = new SettingTile(
        SettingTile::Kind::inert, u"Горячие клавиши"_s,
        u"C — написать · R — ответить · A — ответить всем · F — переслать · E — архив · Del — "
        u"удалить · J/K — следующее/предыдущее · U — прочитано · S — звезда · L — ответить "
        u"позже · H — напомнить · / — поиск · F5 — обновить · Ctrl+Enter — отправить"_s);
    keys->setObjectName(u"aboutKeys"_s);
    about->addRow(keys);
    // Takes up the spare height of a tall window, so that the sections stay together at the top.
    col->addStretch(1);

    // Comes last because a scroll area expects its widget to have its layout by the time it is
    // set. The scroll area owns the canvas from here on.
    scroll_->setWidget(canvas);
}

// Settled at compile time for the three named systems; elsewhere Qt is asked at run time.
QString SettingsPage::platformName() {
#if defined(Q_OS_WIN)
    return u"Windows"_s;
#elif defined(Q_OS_MACOS)
    return u"macOS"_s;
#elif defined(Q_OS_LINUX)
    return u"Linux"_s;
#else
    return QSysInfo::productType();
#endif
}

QString SettingsPage::aboutText() {
    return u"Почтовый клиент для "_s + platformName() +
           u". Письма хранятся на ваших почтовых серверах, пароли — в защищённом хранилище "
           u"устройства."_s;
}

// The way the controls built here save a setting. It touches no widget, as showing the result is
// left to rebuild(), and without a store the edit is dropped.
void SettingsPage::change(const std::function<void(AppSettings&)>& edit) {
    if (MailStore* store = storeRead(this)) {
        store->updateSettings(edit);
    }
}

// Can run any number of times: it reuses the widgets it finds and only sets their values. Without
// a store the page keeps what it shows.
void SettingsPage::rebuild() {
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        return;
    }
    const AppSettings& s = store->settings;
    rebuildAccounts(*store);
    for (const auto& [tile, field] : std::as_const(switches_)) {
        tile->setChecked(s.*field);
    }
    rules_->setSubtitle(rulesSummary(*store));
    showChoices(syncMinutes_, syncMinuteChoices(), s.syncMinutes, &minutesLabel);
    showChoices(undoSeconds_, undoSecondChoices(), s.undoSeconds, &secondsLabel);
    showChoices(offlineDays_, offlineDayChoices(), s.offlineDays, &offlineLabel);
    showOffline(*store);
    // Any other value follows the system, as "Авто" does.
    const qsizetype theme = themeValues().indexOf(s.theme);
    theme_->setCurrentIndex(theme < 0 ? 0 : int(theme));
    ai_->refresh();
}

// The quiet line of the offline download and the disk the bodies take.
void SettingsPage::showOffline(const MailStore& store) {
    QStringList parts;
    if (store.offline.total > 0) {
        parts.append(offlineProgressText(store.offline));
    }
    // A negative size means not measured yet and is left out, while a measured 0 is shown.
    if (offlineBytes_ >= 0) {
        parts.append(u"занято "_s + formatSize(offlineBytes_));
    }
    offlineRow_->setSubtitle(parts.isEmpty() ? u" "_s : parts.join(u" · "_s));
    // Measured when the page shows and again when a download has ended.
    const bool ended = offlineRunning_ && !store.offline.running;
    // Updated before a measurement can start, so that `ended` is true for a single call per
    // download: running then stopped gives true, and the next call compares stopped with stopped.
    offlineRunning_ = store.offline.running;
    // measuring_ keeps repeated store changes from starting a second measurement alongside the
    // first. A page that is not visible does not measure here; showEvent() does it when the size
    // is still unknown.
    if ((offlineBytes_ < 0 || ended) && !measuring_ && isVisible()) {
        runFrom(this, measureOffline());
    }
}

QCoro::Task<> SettingsPage::measureOffline() {
    // The page can be closed and deleted during the wait below, so no member may be used after it
    // until this pointer has been checked.
    QPointer<SettingsPage> self(this);
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        co_return;
    }
    measuring_ = true;
    const qint64 bytes = co_await store->offlineBytes();
    if (!self) {
        co_return;
    }
    // Cleared before showOffline() is called, which reads it. The two functions call each other,
    // but the loop ends: with a known size and no download just ended, showOffline() starts
    // nothing.
    measuring_ = false;
    if (bytes != offlineBytes_) {
        offlineBytes_ = bytes;
        if (MailStore* now = storeRead(this)) {
            showOffline(*now);
        }
    }
}

QCoro::Task<> SettingsPage::clearOffline() {
    QPointer<SettingsPage> self(this);
    MailStore* store = storeRead(this);
    if (store == nullptr) {
        co_return;
    }
    co_await store->clearOfflineBodies();
    if (self) {
        // Marks the old size as unknown. Any result from 0 up then differs from the stored -1, so
        // measureOffline() redraws the line even if the size comes out as before.
        offlineBytes_ = -1;
        co_await measureOffline();
    }
}

// Makes only the fixed parts of a row; the address, colour, second line and the visibility of the
// sign-in button are set by rebuildAccounts(), for new and kept rows alike. The handlers hold the
// account's id instead of the account and look it up when clicked, so a row does not act on an
// outdated object.
SettingTile* SettingsPage::makeAccountRow(const QString& accountId) {
    auto* row = new SettingTile(SettingTile::Kind::inert, QString(), u" "_s);
    row->setObjectName(u"account:"_s + accountId);
    row->setLeading(new AccountBadge(0));
    auto* again = new QPushButton(u"Войти снова"_s);
    again->setObjectName(u"signInAgain"_s);
    again->setCursor(Qt::PointingHandCursor);
    // Hidden from the start; rebuildAccounts() shows it for an account that needs a new sign-in.
    again->hide();
    connect(again, &QPushButton::clicked, this, [this, accountId, again] {
        MailStore* store = storeRead(this);
        if (AccountPtr account = store != nullptr ? store->account(accountId) : nullptr) {
            SignInAgainDialog::start(store, account, again);
        }
    });
    row->addTrailing(again);
    QToolButton* edit = iconButton(Glyph::edit, u"Изменить"_s, u"editAccount"_s);
    connect(edit, &QToolButton::clicked, this, [this, accountId] { _openWizard(accountId); });
    row->addTrailing(edit);
    QToolButton* remove =
        iconButton(Glyph::trash, u"Удалить ящик из программы"_s, u"removeAccount"_s);
    connect(remove, &QToolButton::clicked, this, [this, accountId] {
        // The task object may go at the end of this handler: with QCoro, dropping it does not
        // cancel the coroutine, which goes on by itself after its first wait.
        QCoro::Task<> running = _removeAccount(accountId);
        Q_UNUSED(running);
    });
    row->addTrailing(remove);
    return row;
}

// Brings the rows in line with the store's accounts while keeping existing ones. With rows a, b
// and accounts b, c: b is moved to index 0, c is created at index 1, a is left over and removed,
// and "Добавить ящик" ends up after c.
void SettingsPage::rebuildAccounts(MailStore& store) {
    bool moved = false;
    QHash<QString, SettingTile*> kept;
    int index = 0;
    for (const AccountPtr& account : std::as_const(store.accounts)) {
        // Taking the row out of the map means that whatever remains there after the loop belongs
        // to accounts that no longer exist. An unknown id gives null.
        SettingTile* row = accountRows_.take(account->id);
        if (row == nullptr) {
            row = makeAccountRow(account->id);
            moved = true;
        }
        kept.insert(account->id, row);
        // value() gives null past the end, which counts as a mismatch and leads to an insert. A
        // row already in its place is left alone.
        if (accounts_->rows().value(index) != row) {
            accounts_->insertRow(index, row);
            moved = true;
        }
        ++index;
        row->titleLabel()->setText(account->email);
        row->setAccessibleName(account->email);
        row->findChild<AccountBadge*>()->setColorIndex(account->colorIndex);
        row->findChild<QPushButton*>(u"signInAgain"_s)->setVisible(store.needsSignIn(account->id));
        // An error replaces the server names on the second line. Both branches set the tone too,
        // otherwise a row would stay in the error colour after its error has gone.
        const QString error = store.errors.value(account->id);
        if (!error.isEmpty()) {
            row->setSubtitle(error);
            row->setSubtitleTone(SettingTile::Tone::error);
        } else {
            row->setSubtitle(account->imapHost + u" · "_s + account->smtpHost);
            row->setSubtitleTone(SettingTile::Tone::muted);
        }
    }
    // Rows of accounts that are gone.
    for (SettingTile* gone : std::as_const(accountRows_)) {
        accounts_->removeRow(gone);
        // Deleted later by the event loop, so that a handler of one of the row's own buttons can
        // still be on the call stack at this point.
        gone->deleteLater();
        moved = true;
    }
    // Also drops the pointers to the rows just scheduled for deletion.
    accountRows_ = kept;
    if (moved) {
        fixTabOrder();
    }
}

// Qt's default Tab order follows creation, which would put account rows made later behind the
// controls of the lower sections. Linking neighbours from first to last makes it follow the
// screen; each call builds on the one before, so the direction of the loop matters.
void SettingsPage::fixTabOrder() {
    QList<QWidget*> chain;
    collectFocus(this, chain);
    for (qsizetype i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    }
}

void SettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first showing resets the position. Coming back from a page pushed on top, such as
    // the account wizard, keeps the scroll position.
    if (!shown_) {
        // Opens at its top, the keyboard at the back button.
        shown_ = true;
        scroll_->verticalScrollBar()->setValue(0);
        back_->setFocus();
    }
    // Catches up on the measurement that showOffline() skips while the page is being constructed
    // and is not visible yet.
    if (offlineBytes_ < 0 && !measuring_) {
        runFrom(this, measureOffline());
    }
}

void SettingsPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Nothing of the page is used after this call; other keys go on to the base class.
        closePage(this);
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsPage::_openWizard(const QString& accountId) {
    PageStack* stack = PageStack::of(this);
    MailStore* store = storeRead(this);
    if (stack == nullptr || store == nullptr) {
        return;
    }
    // Stays null for an empty id, and the wizard then opens without an account. An id that is no
    // longer in the store opens nothing, so a click on an outdated row cannot turn into adding a
    // new account.
    AccountPtr account;
    if (!accountId.isEmpty()) {
        account = store->account(accountId);
        if (account == nullptr) {
            return;
        }
    }
    stack->push(new AccountWizard(account));
}

void SettingsPage::_openSenderRules() {
    if (PageStack* stack = PageStack::of(this)) {
        stack->push(new SenderRulesPage(stack));
    }
}

// The id is taken by value so that it lives in the coroutine: the lambda that passed it belongs to
// a row's button, and that row can be deleted while this is still running.
QCoro::Task<> SettingsPage::_removeAccount(QString accountId) {
    const QPointer<SettingsPage> self(this);
    const QPointer<MailStore> store = storeRead(this);
    if (store == nullptr) {
        co_return;
    }
    const AccountPtr account = store->account(accountId);
    if (account == nullptr) {
        co_return;
    }
    QCoro::Task<std::optional<int>> asking =
        ask(this, u"Убрать "_s + account->email + u"?"_s,
            u"Ящик будет удалён только из Quorvel: письма на сервере останутся. Локальный кэш и "
            u"пароль будут стёрты."_s,
            removeButtons());
    const std::optional<int> answer = co_await std::move(asking);
    // An empty answer is unequal to 1 and so counts as a refusal, like "Отмена" at index 0. The
    // store is checked again because it may have gone while the question was open.
    if (answer != 1 || store == nullptr) {
        co_return;
    }
    // The caller drops the task, so an exception has to be handled here to reach the user. The
    // page may have been closed during the removal, hence the check before the message.
    try {
        co_await store->removeAccount(accountId);
    } catch (const std::exception& e) {
        // The account is out of the list either way; say what could not be wiped.
        if (self != nullptr) {
            showSnack(self, errorText(e));
        }
    }
}

}  // namespace quorvel
