#include "ui/widgets/snooze.h"

#include <QCalendarWidget>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "ui/widgets/ask_dialog.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/list_tile.h"
#include "ui/widgets/shared.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

constexpr qint64 kDay = 24 * 60 * 60;

// `now` moved by whole days of 24 hours, then set to `hour`:00 in local time.
QDateTime daysAheadAt(const QDateTime& now, int days, int hour) {
    const QDate date = now.addSecs(days * kDay).date();
    return QDateTime(date, QTime(hour, 0));
}

QDialogButtonBox* buttons(QDialog* dialog) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    box->button(QDialogButtonBox::Ok)->setText(u"ОК"_s);
    box->button(QDialogButtonBox::Cancel)->setText(u"Отмена"_s);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

}  // namespace

QList<SnoozeOption> snoozeOptions(const QDateTime& now) {
    const QDateTime local = now.toLocalTime();
    const int weekday = local.date().dayOfWeek();  // Monday 1 … Sunday 7
    int toSaturday = (13 - weekday) % 7;
    if (toSaturday == 0) {
        toSaturday = 7;
    }
    int toMonday = (8 - weekday) % 7;
    if (toMonday == 0) {
        toMonday = 7;
    }
    QList<SnoozeOption> options;
    options.append({u"Через 3 часа"_s, local.addSecs(3 * 60 * 60)});
    if (local.time().hour() < 17) {
        options.append({u"Сегодня вечером (18:00)"_s, QDateTime(local.date(), QTime(18, 0))});
    }
    options.append({u"Завтра утром (9:00)"_s, daysAheadAt(local, 1, 9)});
    options.append({u"В выходные (сб 10:00)"_s, daysAheadAt(local, toSaturday, 10)});
    options.append({u"На следующей неделе (пн 9:00)"_s, daysAheadAt(local, toMonday, 9)});
    return options;
}

SnoozeDialog::SnoozeDialog(const QString& title, const QDateTime& now, QWidget* parent)
    : QDialog(parent), now_(now.toLocalTime()) {
    setWindowTitle(title);
    setMinimumWidth(340);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 16, 8, 12);
    layout->setSpacing(0);

    auto* heading = new QLabel(title, this);
    heading->setFont(scaledFont(heading->font(), 1.25, QFont::DemiBold));
    heading->setContentsMargins(16, 0, 16, 8);
    layout->addWidget(heading);

    const QLocale russian(QLocale::Russian, QLocale::Russia);
    for (const SnoozeOption& option : snoozeOptions(now_)) {
        auto* tile =
            new ListTile(glyphIcon(Glyph::schedule, QPalette::PlaceholderText), option.label,
                         russian.toString(option.time, u"ddd, d MMM, HH:mm"_s), this);
        connect(tile, &ListTile::clicked, this, [this, time = option.time] { choose(time); });
        layout->addWidget(tile);
    }
    auto* custom = new ListTile(glyphIcon(Glyph::calendar, QPalette::PlaceholderText),
                                u"Выбрать дату и время…"_s, {}, this);
    connect(custom, &ListTile::clicked, this, &SnoozeDialog::pickDateAndTime);
    layout->addWidget(custom);
}

void SnoozeDialog::choose(const QDateTime& time) {
    choice_ = time;
    accept();
}

void SnoozeDialog::pickDateAndTime() {
    auto* datePicker = new DatePickerDialog(now_, this);
    datePicker->setAttribute(Qt::WA_DeleteOnClose);
    connect(datePicker, &QDialog::accepted, this, [this, datePicker] {
        const QDate date = datePicker->date();
        if (!isVisible()) {
            return;
        }
        auto* timePicker = new TimePickerDialog(this);
        timePicker->setAttribute(Qt::WA_DeleteOnClose);
        connect(timePicker, &QDialog::accepted, this, [this, date, timePicker] {
            if (isVisible()) {
                choose(QDateTime(date, timePicker->time()));
            }
        });
        timePicker->open();
    });
    datePicker->open();
}

DatePickerDialog::DatePickerDialog(const QDateTime& now, QWidget* parent) : QDialog(parent) {
    setWindowTitle(u"Выберите дату"_s);
    auto* layout = new QVBoxLayout(this);
    calendar_ = new QCalendarWidget(this);
    calendar_->setLocale(QLocale(QLocale::Russian, QLocale::Russia));
    calendar_->setFirstDayOfWeek(Qt::Monday);
    calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar_->setGridVisible(false);
    calendar_->setMinimumDate(now.date());
    calendar_->setMaximumDate(now.addDays(365).date());
    calendar_->setSelectedDate(now.addDays(1).date());
    layout->addWidget(calendar_);
    layout->addWidget(buttons(this));
    connect(calendar_, &QCalendarWidget::activated, this, &QDialog::accept);
}

QDate DatePickerDialog::date() const {
    return calendar_->selectedDate();
}
void DatePickerDialog::setDate(QDate date) {
    calendar_->setSelectedDate(date);
}
QDate DatePickerDialog::minimumDate() const {
    return calendar_->minimumDate();
}
QDate DatePickerDialog::maximumDate() const {
    return calendar_->maximumDate();
}

TimePickerDialog::TimePickerDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(u"Выберите время"_s);
    setMinimumWidth(260);  // room for the title in the window manager's frame
    auto* layout = new QVBoxLayout(this);
    edit_ = new QTimeEdit(QTime(9, 0), this);
    edit_->setDisplayFormat(u"HH:mm"_s);
    edit_->setFont(scaledFont(edit_->font(), 1.6));
    layout->addWidget(edit_);
    layout->addWidget(buttons(this));
}

QTime TimePickerDialog::time() const {
    return edit_->time();
}
void TimePickerDialog::setTime(QTime time) {
    edit_->setTime(time);
}

QCoro::Task<std::optional<QDateTime>> pickSnooze(QWidget* context, QString title, QDateTime now) {
    if (!now.isValid()) {
        now = QDateTime::currentDateTime();
    }
    // Answered once the dialog finishes, or with nothing when it goes away with its window.
    const QPointer<SnoozeDialog> dialog = new SnoozeDialog(title, now, context);
    const int result = co_await runDialog(dialog);
    std::optional<QDateTime> choice;
    if (dialog != nullptr) {
        if (result == QDialog::Accepted) {
            choice = dialog->choice();
        }
        dialog->deleteLater();
    }
    co_return choice;
}

}  // namespace quorvel
