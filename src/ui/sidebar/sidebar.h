#pragma once

// The left column of the mail window (in narrower windows, the drawer's content): the
// product and a refresh control, "Написать", the unified views with their counters, the
// outbox while mail waits, one section per account with its folders, adding a mailbox
// and the settings. It holds no state of its own: everything is read from the store.

#include <QHash>
#include <QList>
#include <QWidget>
#include <functional>

#include "core/models/models.h"
#include "ui/widgets/icons.h"

class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quorvel {

class AccountSection;
class MailStore;
class NavTile;
class ProgressRing;

class Sidebar : public QWidget {
    Q_OBJECT

public:
    using GoView = std::function<void(const ViewSpec&)>;

    // `goView` shows a view, `compose` opens the editor for a new message.
    Sidebar(GoView goView, std::function<void()> compose, QWidget* parent = nullptr);

    // The entries in the order they are shown.
    static const QList<ViewKind>& viewKinds();
    static QString viewLabel(ViewKind kind);
    static Glyph viewGlyph(ViewKind kind);

    // ---- parts, for the home page and for tests ----
    NavTile* viewTile(ViewKind kind) const { return viewTiles_.value(kind); }
    NavTile* outboxTile() const { return outbox_; }
    NavTile* addAccountTile() const { return addAccount_; }
    NavTile* settingsTile() const { return settings_; }
    QToolButton* refreshButton() const { return refresh_; }
    ProgressRing* syncRing() const { return ring_; }
    QPushButton* composeButton() const { return compose_; }
    QList<AccountSection*> accountSections() const { return sections_; }
    AccountSection* accountSection(const QString& accountId) const;
    // The counters shown, from the last refresh.
    const QHash<ViewKind, int>& counts() const { return counts_; }

    void openOutbox();
    void openAccountWizard();
    void openSettings();

    static constexpr int kWidth = 260;

Q_SIGNALS:
    // Shown again from the store; counts() holds the new counters.
    void refreshed();

private:
    void refresh();
    void syncSections(const MailStore& store);

    GoView goView_;
    std::function<void()> composeCallback_;
    QToolButton* refresh_;
    ProgressRing* ring_;
    QPushButton* compose_;
    QScrollArea* scroll_;
    QVBoxLayout* accountsLayout_;
    QHash<ViewKind, NavTile*> viewTiles_;
    NavTile* outbox_;
    NavTile* addAccount_;
    NavTile* settings_;
    QList<AccountSection*> sections_;
    QHash<ViewKind, int> counts_;
};

}  // namespace quorvel
