#pragma once

// The building blocks of the settings pages: a row with a title, a second line that
// wraps and an optional control at its end; the card that groups rows under a section
// heading; a choice of a few segments; the round badge of an account.

#include <QAbstractButton>
#include <QFrame>
#include <QList>
#include <QStringList>
#include <QWidget>

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace quorvel {

enum class Glyph;

// One row of a settings card: an optional leading widget, a title, an optional second
// line that wraps (never elided), and an optional trailing control. A row can be a
// switch (clicking it, Space or Enter flips the switch painted at its end), a link
// (clicking it runs `clicked`), or inert (only its controls take input).
class SettingTile : public QAbstractButton {
    Q_OBJECT

public:
    enum class Kind { inert, link, toggle };
    enum class Tone { muted, error };

    SettingTile(Kind kind, const QString& title, const QString& subtitle = {},
                QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    QString title() const;
    QString subtitle() const;
    void setSubtitle(const QString& text);
    Tone subtitleTone() const { return tone_; }
    void setSubtitleTone(Tone tone);
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }

    // The widget before the texts (an avatar, a badge); the tile takes it over.
    void setLeading(QWidget* widget);
    // A control after the texts (a drop-down, buttons); the tile takes it over.
    void addTrailing(QWidget* widget);

    static constexpr int kTrackWidth = 52;
    static constexpr int kTrackHeight = 32;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void applyTone();

    Kind kind_;
    Tone tone_ = Tone::muted;
    QHBoxLayout* row_;
    QLabel* title_;
    QLabel* subtitle_;
    bool hovered_ = false;
};

// A section of a settings page: its heading above a rounded card of rows with thin
// lines between them.
class SettingsSection : public QWidget {
    Q_OBJECT

public:
    SettingsSection(const QString& heading, QWidget* parent = nullptr);

    QString heading() const;
    QLabel* headingLabel() const { return heading_; }
    QFrame* card() const { return card_; }

    // Appends a row (the card takes it over).
    void addRow(QWidget* row);
    // Puts `row` at `index` among the rows, moving it when it is there already.
    void insertRow(int index, QWidget* row);
    // Takes `row` out of the card (the caller deletes it).
    void removeRow(QWidget* row);
    // The rows, in their order on screen.
    QList<QWidget*> rows() const;

private:
    void clearLines();
    void addLines();

    QLabel* heading_;
    QFrame* card_;
    QVBoxLayout* rows_;
};

// A single choice among a few segments side by side, like a row of linked buttons.
// Each segment is a button of its own (Tab reaches each; Space or Enter picks it).
class SegmentedControl : public QWidget {
    Q_OBJECT

public:
    SegmentedControl(const QStringList& labels, QWidget* parent = nullptr);

    int currentIndex() const;
    // Shows `index` as chosen without emitting activated().
    void setCurrentIndex(int index);
    QAbstractButton* segment(int index) const;
    int count() const;

Q_SIGNALS:
    // The user chose a segment (also when it was chosen already).
    void activated(int index);

private:
    QButtonGroup* group_;
};

// The round mark of an account: its colour, pale, behind an e-mail icon in the full
// colour.
class AccountBadge : public QWidget {
    Q_OBJECT

public:
    AccountBadge(int colorIndex, QWidget* parent = nullptr);

    int colorIndex() const { return colorIndex_; }
    void setColorIndex(int colorIndex);

    static constexpr int kSize = 40;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int colorIndex_;
};

// A glyph in a palette colour, painted anew at each repaint so that it follows the
// theme: `glyph` pixels square, centred in a square of `box` pixels.
class GlyphView : public QWidget {
    Q_OBJECT

public:
    GlyphView(Glyph glyph, QPalette::ColorRole role, int box, int glyphSize,
              QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Glyph glyph_;
    QPalette::ColorRole role_;
    int glyphSize_;
};

// The bar at the top of a settings page: a back button ("Назад") that closes the page
// holding it, and the title.
QWidget* pageBar(const QString& title, QWidget* page, QToolButton** back);

}  // namespace quorvel
