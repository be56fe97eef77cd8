#pragma once

#include <QPointer>
#include <QWidget>

namespace quorvel {

class HomePage;
class MailStore;
class PageStack;
class SnackHost;
class StoreScope;
class ThemeController;

// The root screen: publishes the store to every screen below it, follows the theme
// setting, floats snack messages over everything and starts with the home page; pages
// opened "as a new page" stack on top of it.
class QuorvelApp : public QWidget {
    Q_OBJECT

public:
    // `theme` (may be null) is switched whenever the store's theme setting changes.
    QuorvelApp(MailStore* store, ThemeController* theme, QWidget* parent = nullptr);

    MailStore* store() const;
    StoreScope* scope() const { return scope_; }
    PageStack* pages() const { return pages_; }
    HomePage* home() const { return home_; }
    SnackHost* snackHost() const { return snacks_; }

private:
    void rebuild();

    StoreScope* scope_;
    SnackHost* snacks_;
    PageStack* pages_;
    HomePage* home_;
    QPointer<ThemeController> theme_;
};

}  // namespace quorvel
