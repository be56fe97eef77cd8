#pragma once

// The settings page: accounts, sorting and privacy switches, synchronisation and undo
// timings, the AI assistant, the theme, and what the program is.
//
// Opening it: construct it with a parent below the root's StoreScope and push it on the
// window's PageStack, or let SettingsPage::open do both:
//
//     SettingsPage::open(this);                  // from any widget of the window
//     stack->push(new SettingsPage(stack));      // the same by hand
//
// It closes with its back button or Escape (closePage). It keeps nothing of its own:
// every control reads the store and every change is one store operation, so the page
// follows the store while it is shown and forgets everything when it closes.

#include <qcoro/qcorotask.h>
#include <QHash>
#include <QPointer>
#include <QWidget>

class QComboBox;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace quorvel {

class AiSettingsBlock;
class MailStore;
struct OfflineProgress;
class SegmentedControl;
class SettingTile;
class SettingsSection;
struct AppSettings;

class SettingsPage : public QWidget {
    Q_OBJECT

public:
    // `parent` must lie below the root's StoreScope (usually the window's PageStack).
    explicit SettingsPage(QWidget* parent);

    // Pushes a new settings page on the PageStack that holds `context`; null when there
    // is no stack above it.
    static SettingsPage* open(QWidget* context);

    // ---- behaviour ----
    // Asks whether to remove the account and removes it when the answer is "Убрать".
    QCoro::Task<> _removeAccount(QString accountId);
    // The account wizard as a new page, for `accountId` or for a new account.
    void _openWizard(const QString& accountId = {});
    void _openSenderRules();

    // ---- parts, for tests ----
    QToolButton* backButton() const { return back_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QList<SettingsSection*> sections() const { return sections_; }
    // The row of an account (its badge, address, hosts or error, and buttons), or null.
    SettingTile* accountRow(const QString& accountId) const {
        return accountRows_.value(accountId);
    }
    SettingTile* addAccountRow() const { return addAccount_; }
    SettingTile* screenerSwitch() const { return screener_; }
    SettingTile* rulesRow() const { return rules_; }
    SettingTile* blockImagesSwitch() const { return blockImages_; }
    SettingTile* markSeenSwitch() const { return markSeen_; }
    QComboBox* syncMinutesPicker() const { return syncMinutes_; }
    QComboBox* undoSecondsPicker() const { return undoSeconds_; }
    SettingTile* notifySwitch() const { return notify_; }
    QComboBox* offlinePicker() const { return offlineDays_; }
    // "Загружено для чтения без сети: …" and the disk the bodies take, with «Очистить».
    SettingTile* offlineRow() const { return offlineRow_; }
    SegmentedControl* themePicker() const { return theme_; }
    AiSettingsBlock* aiSettings() const { return ai_; }

    // The choices of the two drop-downs.
    static const QList<int>& syncMinuteChoices();
    static const QList<int>& undoSecondChoices();
    // The values of "Загружать письма для чтения без сети" (days; 0 none, -1 all) and
    // their texts.
    static const QList<int>& offlineDayChoices();
    static QString offlineDaysLabel(int days);
    // The progress line of the offline download ("Загружено для чтения без сети: N из M").
    static QString offlineProgressText(const OfflineProgress& progress);
    // The theme setting of each segment of "Тема", in order.
    static const QStringList& themeValues();
    // "Всего: N, заблокировано: M".
    static QString rulesSummary(const MailStore& store);
    // The system the program runs on, as the about row names it ("Windows", "Linux", …),
    // and that row's text.
    static QString platformName();
    static QString aboutText();

    static constexpr int kMaxWidth = 720;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void rebuild();
    void showOffline(const MailStore& store);
    QCoro::Task<> measureOffline();
    QCoro::Task<> clearOffline();
    void rebuildAccounts(MailStore& store);
    SettingTile* makeAccountRow(const QString& accountId);
    void fixTabOrder();
    // Runs `change` through the store's updateSettings.
    void change(const std::function<void(AppSettings&)>& edit);
    SettingTile* addSwitch(SettingsSection* section, const QString& title, const QString& text,
                           const QString& name, bool AppSettings::*field);

    QToolButton* back_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QList<SettingsSection*> sections_;
    SettingsSection* accounts_ = nullptr;
    QHash<QString, SettingTile*> accountRows_;
    SettingTile* addAccount_ = nullptr;
    SettingTile* screener_ = nullptr;
    SettingTile* rules_ = nullptr;
    SettingTile* blockImages_ = nullptr;
    SettingTile* markSeen_ = nullptr;
    QComboBox* syncMinutes_ = nullptr;
    QComboBox* undoSeconds_ = nullptr;
    SettingTile* notify_ = nullptr;
    QComboBox* offlineDays_ = nullptr;
    SettingTile* offlineRow_ = nullptr;
    QPushButton* clearOffline_ = nullptr;
    qint64 offlineBytes_ = -1;  // the disk the bodies take, once measured
    bool measuring_ = false;
    bool offlineRunning_ = false;
    SegmentedControl* theme_ = nullptr;
    AiSettingsBlock* ai_ = nullptr;
    QList<std::pair<SettingTile*, bool AppSettings::*>> switches_;
    bool shown_ = false;
};

}  // namespace quorvel
