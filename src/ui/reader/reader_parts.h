#pragma once

// The pieces of the message view: chips, cards, the thread card, attachment chips, the
// image banner and the source dialog. They show what they are given and report clicks;
// the message view decides what happens.

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QList>
#include <QToolButton>
#include <functional>

#include "core/models/models.h"
#include "ui/reader/reader_logic.h"
#include "ui/widgets/icons.h"

class QPushButton;
class QVBoxLayout;

namespace quorvel {

class ProgressRing;

// Lays its items out left to right and wraps to a new line when the width runs out.
class FlowLayout : public QLayout {
public:
    FlowLayout(QWidget* parent, int spacing);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int spacing_;
};

// A flat icon button with the same Russian text as tooltip and accessible name.
QToolButton* iconButton(Glyph glyph, const QString& tip, QWidget* parent, int size = 20);

// A rounded background behind child widgets, in one of the reader's tones. A clickable
// card is a button: Space and Enter activate it, its children let clicks through.
class Card : public QAbstractButton {
    Q_OBJECT

public:
    enum class Tone { note, outline, summary, banner, paper };
    Card(Tone tone, bool clickable, QWidget* parent);

    Tone tone() const { return tone_; }
    static QColor fill(Tone tone);

protected:
    void paintEvent(QPaintEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    Tone tone_;
    bool clickable_;
};

// A small rounded label with an optional icon; clickable when it has somewhere to go.
class Chip : public QAbstractButton {
    Q_OBJECT

public:
    Chip(const QIcon& icon, const QString& text, const QColor& fill, QWidget* parent);
    // A clickable chip takes the focus and shows a hover tint.
    void setClickable(bool clickable);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    bool clickable_ = false;
};

// The private note: a pale yellow card; a click edits it.
class NoteCard : public Card {
    Q_OBJECT

public:
    explicit NoteCard(QWidget* parent);
    void setNote(const QString& text);
    QString note() const;

private:
    QLabel* text_;
};

// The other messages of the conversation: a title row that opens and closes the list,
// and one row per message (oldest first) that selects it.
class ThreadCard : public Card {
    Q_OBJECT

public:
    explicit ThreadCard(QWidget* parent);

    // Rebuilds the rows when the messages differ from the ones shown.
    void setMessages(const QList<HeaderPtr>& messages);
    void setExpanded(bool expanded);
    bool isExpanded() const { return expanded_; }
    QAbstractButton* titleRow() const { return title_; }
    QList<QAbstractButton*> rows() const { return rows_; }
    QString titleText() const;

Q_SIGNALS:
    void expandedChanged(bool expanded);
    void messageChosen(const HeaderPtr& message);

private:
    QAbstractButton* title_;
    QLabel* titleLabel_;
    QLabel* arrow_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QList<QAbstractButton*> rows_;
    QList<HeaderPtr> messages_;
    bool expanded_ = false;
};

// One attachment: an icon by type, the name (cut at 220 pixels), its size, and a save
// button. A click opens it.
class AttachmentChip : public QAbstractButton {
    Q_OBJECT

public:
    AttachmentChip(const QString& name, qint64 size, const QString& mimeType, QWidget* parent);

    AttachmentKind kind() const { return kind_; }
    QToolButton* saveButton() const { return save_; }
    QString shownName() const;

    static constexpr int kNameWidth = 220;

Q_SIGNALS:
    void saveRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AttachmentKind kind_;
    QLabel* name_;
    QToolButton* save_;
};

// The AI summary: a card on a pale primary tint with a title, a close button and the text.
class SummaryCard : public Card {
    Q_OBJECT

public:
    explicit SummaryCard(QWidget* parent);
    void setSummary(const QString& text);
    QString summary() const;
    QToolButton* closeButton() const { return close_; }

Q_SIGNALS:
    void closeRequested();

private:
    QLabel* text_;
    QToolButton* close_;
};

// "Картинки скрыты …" with "Показать" and "Всегда от этого отправителя".
class ImageBanner : public Card {
    Q_OBJECT

public:
    explicit ImageBanner(QWidget* parent);
    void setCounts(int blocked, int trackers);
    QString text() const;
    QPushButton* showButton() const { return show_; }
    QPushButton* alwaysButton() const { return always_; }

private:
    QLabel* text_;
    QPushButton* show_;
    QPushButton* always_;
};

// "Исходный текст": the message source, cut at kSourceLimit characters.
class SourceDialog : public QDialog {
    Q_OBJECT

public:
    SourceDialog(const QString& source, QWidget* parent);
    QString shownText() const;

private:
    QString text_;
};

// A label that can be clicked (and activated with Space or Enter) like a button.
class ClickableLabel : public QLabel {
    Q_OBJECT

public:
    explicit ClickableLabel(QWidget* parent);

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The list date of a message: "14:05" today, "вчера", "3 мар" this year, "03.03.25" before.
QString threadRowDate(const QDateTime& date, const QDateTime& now);

}  // namespace quorvel
