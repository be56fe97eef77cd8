#pragma once

// The entries of the sidebar: a row with an icon, a label and a counter badge, and the
// small upper-case labels between groups of them.

#include <QAbstractButton>
#include <QLabel>

#include "ui/widgets/icons.h"

namespace quorvel {

// One entry of the sidebar (a view, the outbox, a folder, an action). The whole row is
// the button; a counter above 0 shows as a badge at its end.
class NavTile : public QAbstractButton {
    Q_OBJECT

public:
    NavTile(Glyph glyph, const QString& label, QWidget* parent = nullptr);

    QString label() const { return text(); }
    void setLabel(const QString& label);
    Glyph glyph() const { return glyph_; }
    void setGlyph(Glyph glyph);
    // No badge when 0.
    int count() const { return count_; }
    void setCount(int count);
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    // The badge takes the accent colour.
    bool isAccent() const { return accent_; }
    void setAccent(bool accent);
    // How deep the entry sits in a tree (a folder inside another): indented by a step
    // per level.
    int depth() const { return depth_; }
    void setDepth(int depth);

    // The badge's fill and text colours for the current state.
    std::pair<QColor, QColor> badgeColors() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int kHeight = 40;
    static constexpr int kIndentStep = 16;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void updateAccessibleName();

    Glyph glyph_;
    int count_ = 0;
    bool selected_ = false;
    bool accent_ = false;
    bool hovered_ = false;
    int depth_ = 0;
};

// A heading between groups of entries: the text upper-cased in small, spaced, semi-bold
// letters.
class SectionLabel : public QLabel {
    Q_OBJECT

public:
    explicit SectionLabel(const QString& text, QWidget* parent = nullptr);
};

}  // namespace quorvel
