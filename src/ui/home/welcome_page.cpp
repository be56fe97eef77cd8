#include "ui/home/welcome_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/home/brand_mark.h"
#include "ui/widgets/color_scheme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/shared.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

// The icon of a feature line on a tinted rounded square.
class FeatureIcon : public QWidget {
public:
    FeatureIcon(Glyph glyph, QWidget* parent) : QWidget(parent), glyph_(glyph) {
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const ColorScheme& scheme = colorScheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(scheme.primaryContainer);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
        glyphIcon(glyph_, scheme.onPrimaryContainer).paint(&painter, rect().adjusted(9, 9, -9, -9));
    }

private:
    Glyph glyph_;
};

QWidget* featureLine(Glyph glyph, const QString& heading, const QString& text, QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new FeatureIcon(glyph, line), 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    auto* title = new QLabel(heading, line);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* body = new QLabel(text, line);
    body->setWordWrap(true);
    body->setForegroundRole(QPalette::PlaceholderText);
    words->addWidget(title);
    words->addWidget(body);
    words->addStretch(1);
    layout->addLayout(words, 1);
    return line;
}

}  // namespace

WelcomePage::WelcomePage(QWidget* parent) : QScrollArea(parent) {
    setObjectName(u"welcomePage"_s);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* canvas = new QWidget(this);
    canvas->setObjectName(u"welcomeCanvas"_s);
    auto* page = new QVBoxLayout(canvas);
    page->setContentsMargins(24, 32, 24, 32);
    auto* outer = new QHBoxLayout;

    auto* column = new QWidget(canvas);
    column->setObjectName(u"welcomeColumn"_s);
    column->setMaximumWidth(kMaxWidth);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    layout->addWidget(new BrandMark(64, column), 0, Qt::AlignHCenter);
    layout->addSpacing(20);

    auto* title = new QLabel(u"Quorvel"_s, column);
    title->setAlignment(Qt::AlignHCenter);
    title->setFont(scaledFont(title->font(), 2.0, QFont::Bold));
    layout->addWidget(title);
    layout->addSpacing(10);

    auto* intro = new QLabel(
        u"Вся ваша почта в одном месте — на компьютере и в телефоне. Важное отдельно, рассылки и "
        "чеки — отдельно."_s,
        column);
    intro->setAlignment(Qt::AlignHCenter);
    intro->setWordWrap(true);
    intro->setForegroundRole(QPalette::PlaceholderText);
    intro->setFont(scaledFont(intro->font(), 1.1));
    layout->addWidget(intro);
    layout->addSpacing(32);

    struct Feature {
        Glyph glyph;
        QString heading;
        QString text;
    };
    const Feature features[] = {
        {Glyph::inboxes, u"Все ящики вместе"_s,
         u"Gmail, Яндекс, Mail.ru, iCloud, свой домен — в одном окне."_s},
        {Glyph::personCheck, u"Отсеиватель"_s,
         u"Новые отправители ждут вашего решения: в «Важное», «Рассылки», «Чеки» или в блок."_s},
        {Glyph::shield, u"Без слежки"_s,
         u"Шпионские пиксели и внешние картинки блокируются по умолчанию."_s},
        {Glyph::sparkle, u"ИИ-помощник"_s,
         u"Краткое содержание длинных писем и черновики ответов."_s},
    };
    for (const Feature& feature : features) {
        layout->addWidget(featureLine(feature.glyph, feature.heading, feature.text, column));
        layout->addSpacing(18);
    }
    layout->addSpacing(14);

    addButton_ = new QPushButton(glyphIcon(Glyph::add, QPalette::HighlightedText),
                                 u"Добавить почтовый ящик"_s, column);
    addButton_->setProperty("filled", true);
    addButton_->setCursor(Qt::PointingHandCursor);
    addButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    addButton_->setMinimumHeight(44);
    addButton_->setIconSize(QSize(20, 20));
    addButton_->setDefault(true);
    connect(addButton_, &QPushButton::clicked, this, &WelcomePage::addAccountRequested);
    layout->addWidget(addButton_);

    outer->addStretch(1);
    outer->addWidget(column, 100);
    outer->addStretch(1);
    // Centred in both directions while there is room; scrolling when there is not.
    page->addStretch(1);
    page->addLayout(outer);
    page->addStretch(1);
    setWidget(canvas);
}

}  // namespace quorvel
