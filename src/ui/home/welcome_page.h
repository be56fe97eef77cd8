#pragma once

#include <QScrollArea>

class QPushButton;

namespace quorvel {

// What the main window shows while no account exists: the product, what it does, and
// the button that starts adding the first mailbox.
class WelcomePage : public QScrollArea {
    Q_OBJECT

public:
    explicit WelcomePage(QWidget* parent = nullptr);

    QPushButton* addButton() const { return addButton_; }

    static constexpr int kMaxWidth = 520;

Q_SIGNALS:
    // "Добавить почтовый ящик" was pressed: the home page opens the account wizard.
    void addAccountRequested();

private:
    QPushButton* addButton_;
};

}  // namespace quorvel
