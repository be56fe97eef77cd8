#include "ui/widgets/empty_state.h"

#include <QGuiApplication>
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

namespace {

// The painted panel's pieces, shared by paint() and heightFor().
struct PaintedLayout {
    static constexpr int kGap = 40;
    static constexpr int kSubtitleWidth = 420;
    QFont titleFont;
    QFont subtitleFont;
    QRect titleRect;
    QRect subtitleRect;
    int height = 0;

    PaintedLayout(const QRect& area, const QFont& font, const QString& title,
                  const QString& subtitle)
        : titleFont(scaledFont(font, 1.3, QFont::DemiBold)), subtitleFont(font) {
        const int textWidth = qMax(40, area.width() - 64);
        int y = area.top() + kGap + EmptyState::kIconSize + 16;
        const QRect titleBox = QFontMetrics(titleFont).boundingRect(
            QRect(0, 0, textWidth, 10000), Qt::AlignHCenter | Qt::TextWordWrap, title);
        titleRect =
            QRect(area.left() + (area.width() - textWidth) / 2, y, textWidth, titleBox.height());
        y += titleBox.height();
        if (!subtitle.isEmpty()) {
            const int width = qMin(textWidth, kSubtitleWidth);
            const QRect box = QFontMetrics(subtitleFont)
                                  .boundingRect(QRect(0, 0, width, 10000),
                                                Qt::AlignHCenter | Qt::TextWordWrap, subtitle);
            y += 6;
            subtitleRect = QRect(area.left() + (area.width() - width) / 2, y, width, box.height());
            y += box.height();
        }
        height = y + 24 - area.top();
    }
};

}  // namespace

void EmptyState::paint(QPainter& painter, const QRect& rect, const QFont& font, const QIcon& icon,
                       const QString& title, const QString& subtitle) {
    const PaintedLayout layout(rect, font, title, subtitle);
    const QPalette palette = QGuiApplication::palette();
    painter.save();
    icon.paint(&painter, QRect(rect.left() + (rect.width() - kIconSize) / 2,
                               rect.top() + PaintedLayout::kGap, kIconSize, kIconSize));
    painter.setFont(layout.titleFont);
    painter.setPen(palette.color(QPalette::WindowText));
    painter.drawText(layout.titleRect, Qt::AlignHCenter | Qt::TextWordWrap, title);
    if (!subtitle.isEmpty()) {
        painter.setFont(layout.subtitleFont);
        painter.setPen(palette.color(QPalette::PlaceholderText));
        painter.drawText(layout.subtitleRect, Qt::AlignHCenter | Qt::TextWordWrap, subtitle);
    }
    painter.restore();
}

int EmptyState::heightFor(int width, const QFont& font, const QString& title,
                          const QString& subtitle) {
    return PaintedLayout(QRect(0, 0, width, 0), font, title, subtitle).height;
}

QString EmptyState::title() const {
    return title_->text();
}

QString EmptyState::subtitle() const {
    return subtitle_->text();
}

}  // namespace quorvel
