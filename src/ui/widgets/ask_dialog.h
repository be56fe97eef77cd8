#pragma once

// Small modal questions: a heading, an optional text or field, and a row of buttons,
// awaited by a coroutine instead of a nested event loop.

#include <qcoro/qcorotask.h>
#include <QDialog>
#include <QList>
#include <QStringList>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quorvel {

// Opens `dialog` window-modally and answers its result once it has finished, or
// QDialog::Rejected when it goes away first (with the window that holds it). The dialog
// is not deleted.
QCoro::Task<int> runDialog(QDialog* dialog);

class AskDialog : public QDialog {
    Q_OBJECT

public:
    // `buttons` from left to right; the last one is the default (Enter presses it).
    AskDialog(const QString& title, const QString& text, const QStringList& buttons,
              QWidget* parent = nullptr);

    // Puts `content` (a field, say) between the text and the buttons.
    void setContent(QWidget* content);

    QString heading() const;
    QString text() const;
    QList<QPushButton*> buttons() const { return buttons_; }
    // The button pressed, none while the dialog is open or when it was dismissed.
    std::optional<int> answer() const { return answer_; }
    // Ends the dialog as a click on button `index` does.
    void answerWith(int index);

private:
    QLabel* heading_;
    QLabel* text_;
    QVBoxLayout* layout_;
    int contentIndex_;
    QList<QPushButton*> buttons_;
    std::optional<int> answer_;
};

// Asks with an AskDialog over `context` and answers the index of the button pressed;
// none when the dialog is dismissed or goes away.
QCoro::Task<std::optional<int>> ask(QWidget* context, QString title, QString text,
                                    QStringList buttons);

}  // namespace quorvel
