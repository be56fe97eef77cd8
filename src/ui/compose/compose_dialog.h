#pragma once

#include <QDialog>
#include <QPointer>

namespace quorvel {

class ComposePage;

// The compose page as a modal dialog over a wide window: 760 × 640 with rounded corners,
// kept 32 pixels inside the window, over a dimmed window. Every way out of it (Escape,
// the window system's close) goes through the page's close check.
class ComposeDialog : public QDialog {
    Q_OBJECT

public:
    explicit ComposeDialog(QWidget* context);
    ~ComposeDialog() override;

    // The surface the page lies on.
    QWidget* card() const { return card_; }
    void setPage(ComposePage* page);
    ComposePage* page() const { return page_; }
    // Removes the dialog and the page in it.
    void dismiss();

    static constexpr int kWidth = 760;
    static constexpr int kHeight = 640;
    static constexpr int kMargin = 32;
    static constexpr int kRadius = 16;

public Q_SLOTS:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();

    QWidget* card_;
    QPointer<ComposePage> page_;
    QPointer<QWidget> window_;
    QPointer<QWidget> scrim_;
};

}  // namespace quorvel
