#pragma once

#include <QStackedWidget>

namespace quorvel {

// Full-window pages over the home page: a page opened "as a new page" is pushed on top
// and hides the ones below until it is closed (by its back control or by itself).
class PageStack : public QStackedWidget {
    Q_OBJECT

public:
    explicit PageStack(QWidget* parent = nullptr);

    // The nearest stack that holds `context`, or null.
    static PageStack* of(QWidget* context);

    // Shows `page` on top; the stack takes it over.
    void push(QWidget* page);
    // Removes `page` and every page above it and shows the one below; the removed pages
    // are deleted. The bottom page is never removed.
    void close(QWidget* page);

    QWidget* top() const { return currentWidget(); }
    int depth() const { return count(); }

Q_SIGNALS:
    void topChanged(QWidget* page);
};

// Closes the page that holds `context`, when it lies in a stack.
void closePage(QWidget* context);

}  // namespace quorvel
