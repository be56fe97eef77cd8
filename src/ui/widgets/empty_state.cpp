#include "ui/widgets/empty_state.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/widgets/shared.h"

namespace quorvel {

namespace {

// The icon, painted at each repaint so it follows the theme's colours.
class IconView : public QWidget {
public:
    IconView(QIcon icon, QWidget* parent) : QWidget(parent), icon_(std::move(icon)) {
        setFixedSize(EmptyState::kIconSize, EmptyState::kIconSize);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        icon_.paint(&painter, rect());
    }

private:
    QIcon icon_;
};

}  // namespace

EmptyState::EmptyState(const QIcon& icon, const QString& title, const QString& subtitle,
                       QWidget* action, QWidget* parent)
    : QWidget(parent), action_(action) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(0);
    layout->addStretch(1);

    auto* iconView = new IconView(icon, this);
    layout->addWidget(iconView, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    title_ = new QLabel(title, this);
    title_->setObjectName(QStringLiteral("emptyStateTitle"));
    title_->setAlignment(Qt::AlignHCenter);
    title_->setWordWrap(true);
    title_->setFont(scaledFont(title_->font(), 1.3, QFont::DemiBold));
    layout->addWidget(title_);

    subtitle_ = new QLabel(subtitle, this);
    subtitle_->setObjectName(QStringLiteral("emptyStateSubtitle"));
    subtitle_->setAlignment(Qt::AlignHCenter);
    subtitle_->setWordWrap(true);
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    subtitle_->setMaximumWidth(420);
    subtitle_->setVisible(!subtitle.isEmpty());
    layout->addSpacing(subtitle.isEmpty() ? 0 : 6);
    // Between two stretches the label takes the full width up to its maximum, centred,
    // and gets the height its wrapped lines need (an alignment would shrink it to one
    // line's width; without either it would sit at the left edge).
    auto* subtitleRow = new QHBoxLayout;
    subtitleRow->addStretch(1);
    subtitleRow->addWidget(subtitle_, 100);
    subtitleRow->addStretch(1);
    layout->addLayout(subtitleRow);

    if (action_ != nullptr) {
        layout->addSpacing(20);
        layout->addWidget(action_, 0, Qt::AlignHCenter);
    }
    layout->addStretch(1);
}

QString EmptyState::title() const {
    return title_->text();
}

QString EmptyState::subtitle() const {
    return subtitle_->text();
}

}  // namespace quorvel
