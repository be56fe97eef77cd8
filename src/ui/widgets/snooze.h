#pragma once

// The picker of a later time, for snoozing a message and for sending one later.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QDialog>
#include <QList>
#include <optional>

class QCalendarWidget;
class QTimeEdit;

namespace quorvel {

struct SnoozeOption {
    QString label;
    QDateTime time;  // local time
};

// The quick choices at `now` (local time), in the order the picker lists them.
QList<SnoozeOption> snoozeOptions(const QDateTime& now);

// The dialog of the picker: one entry per option and "Выбрать дату и время…", which asks
// for a date and then a time. Accepted once a time is chosen.
class SnoozeDialog : public QDialog {
    Q_OBJECT

public:
    SnoozeDialog(const QString& title, const QDateTime& now, QWidget* parent = nullptr);

    // The chosen time, once the dialog is accepted.
    const std::optional<QDateTime>& choice() const { return choice_; }

    // Opens the date picker (the last entry does the same).
    void pickDateAndTime();

private:
    void choose(const QDateTime& time);

    QDateTime now_;
    std::optional<QDateTime> choice_;
};

// Asks for a date (earliest `now`, first `now` plus one day, latest `now` plus 365 days).
class DatePickerDialog : public QDialog {
    Q_OBJECT

public:
    DatePickerDialog(const QDateTime& now, QWidget* parent = nullptr);
    QDate date() const;
    void setDate(QDate date);
    QDate minimumDate() const;
    QDate maximumDate() const;

private:
    QCalendarWidget* calendar_;
};

// Asks for a time of day, starting at 9:00.
class TimePickerDialog : public QDialog {
    Q_OBJECT

public:
    explicit TimePickerDialog(QWidget* parent = nullptr);
    QTime time() const;
    void setTime(QTime time);

private:
    QTimeEdit* edit_;
};

// Shows the picker over `context` and answers the chosen local time, or none when the
// dialog is dismissed (or its window goes away). `now` defaults to the current time.
QCoro::Task<std::optional<QDateTime>> pickSnooze(QWidget* context,
                                                 QString title = QStringLiteral("Напомнить"),
                                                 QDateTime now = {});

}  // namespace quorvel
