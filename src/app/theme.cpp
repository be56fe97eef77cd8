#include "app/theme.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QStyleFactory>
#include <QWidget>

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

const QColor kLightBackground(0xF7, 0xF7, 0xFB);
const QColor kDarkBackground(0x11, 0x12, 0x18);

// `over` laid over `base` at `opacity`: the hover and press tints of a filled control.
QColor blend(const QColor& base, const QColor& over, double opacity) {
    auto mix = [opacity](int a, int b) {
        return qRound(a + (b - a) * opacity);
    };
    return QColor(mix(base.red(), over.red()), mix(base.green(), over.green()),
                  mix(base.blue(), over.blue()));
}

QPalette paletteFor(const ColorScheme& s) {
    QPalette p;
    const QColor disabledText = withOpacity(s.onSurface, 0.38);
    p.setColor(QPalette::Window, s.background);
    p.setColor(QPalette::WindowText, s.onSurface);
    p.setColor(QPalette::Base, s.dark ? s.surfaceContainerLow : s.surfaceContainerLowest);
    p.setColor(QPalette::AlternateBase, s.surfaceContainer);
    p.setColor(QPalette::Text, s.onSurface);
    p.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
    p.setColor(QPalette::Button, s.surfaceContainerHigh);
    p.setColor(QPalette::ButtonText, s.onSurface);
    p.setColor(QPalette::BrightText, s.onPrimary);
    p.setColor(QPalette::Highlight, s.primary);
    p.setColor(QPalette::HighlightedText, s.onPrimary);
    p.setColor(QPalette::Link, s.primary);
    p.setColor(QPalette::LinkVisited, s.tertiary);
    p.setColor(QPalette::ToolTipBase, s.inverseSurface);
    p.setColor(QPalette::ToolTipText, s.onInverseSurface);
    p.setColor(QPalette::Light, s.surfaceContainerLowest);
    p.setColor(QPalette::Midlight, s.surfaceContainerHigh);
    p.setColor(QPalette::Mid, s.outlineVariant);
    p.setColor(QPalette::Dark, s.outline);
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabledText);
    }
    p.setColor(QPalette::Disabled, QPalette::Button, withOpacity(s.onSurface, 0.12));
    p.setColor(QPalette::Disabled, QPalette::Highlight, withOpacity(s.onSurface, 0.12));
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, disabledText);
    return p;
}

QString styleSheetFor(const ColorScheme& s) {
    const QString field = cssColor(withOpacity(s.surfaceContainerHighest, 0.5));
    const QString divider = cssColor(withOpacity(s.outlineVariant, 0.5));
    return uR"(
QToolTip { color: %1; background-color: %2; border: none; border-radius: 6px; padding: 4px 8px; }
QLineEdit, QTextEdit, QPlainTextEdit {
    background-color: %3; border: none; border-radius: 12px; padding: 8px 12px;
    color: %4; selection-background-color: %5; selection-color: %6;
}
QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled { color: %7; }
QPushButton[filled="true"] {
    background-color: %5; color: %6; border: none; border-radius: 12px;
    padding: 10px 22px; font-weight: 600;
}
QPushButton[filled="true"]:hover { background-color: %8; }
QPushButton[filled="true"]:pressed { background-color: %9; }
QPushButton[filled="true"]:disabled { background-color: %10; color: %7; }
QSplitter::handle { background-color: %11; }
QSplitter::handle:horizontal { width: 1px; }
QSplitter::handle:vertical { height: 1px; }
QComboBox {
    background-color: %3; border: none; border-radius: 12px; padding: 8px 12px; color: %4;
}
QComboBox:disabled { color: %7; }
QComboBox::drop-down { border: none; width: 28px; subcontrol-position: center right; }
QComboBox::down-arrow { image: url(:/icons/drop_down_%12.svg); width: 16px; height: 16px; }
QComboBox QAbstractItemView {
    background-color: %13; color: %4; border: none; padding: 4px; outline: none;
    selection-background-color: %14; selection-color: %4;
}
)"_s.arg(cssColor(s.onInverseSurface), cssColor(s.inverseSurface), field, cssColor(s.onSurface),
         cssColor(s.primary), cssColor(s.onPrimary), cssColor(withOpacity(s.onSurface, 0.38)),
         cssColor(blend(s.primary, s.onPrimary, 0.08)),
         cssColor(blend(s.primary, s.onPrimary, 0.12)))
        .arg(cssColor(withOpacity(s.onSurface, 0.12)), divider, s.dark ? u"dark"_s : u"light"_s,
             cssColor(s.surfaceContainerHigh), cssColor(withOpacity(s.primary, 0.16)));
}

// Text buttons (dialog answers, the Cc toggle), icon buttons that open a menu, chips and
// pop-up menus.
QString buttonRulesFor(const ColorScheme& s) {
    return uR"(
QPushButton[textButton="true"] {
    background: transparent; color: %1; border: none; border-radius: 10px;
    padding: 8px 14px; font-weight: 600;
}
QPushButton[textButton="true"]:hover { background-color: %2; }
QPushButton[textButton="true"]:pressed { background-color: %3; }
QPushButton[textButton="true"]:focus { background-color: %2; }
QToolButton[iconButton="true"] { border: none; border-radius: 10px; padding: 6px; }
QToolButton[iconButton="true"]:hover { background-color: %4; }
QToolButton[iconButton="true"]::menu-indicator { image: none; width: 0px; }
QFrame[chip="true"] { background-color: %5; border-radius: 14px; }
QMenu { background-color: %6; color: %7; border: 1px solid %8; border-radius: 10px; padding: 6px; }
QMenu::item { padding: 8px 28px 8px 14px; border-radius: 6px; }
QMenu::item:selected { background-color: %4; }
QMenu::item:disabled { color: %9; }
QMenu::separator { height: 1px; background-color: %8; margin: 4px 8px; }
)"_s.arg(cssColor(s.primary), cssColor(withOpacity(s.primary, 0.08)),
         cssColor(withOpacity(s.primary, 0.14)), cssColor(withOpacity(s.onSurface, 0.08)),
         cssColor(withOpacity(s.surfaceContainerHighest, 0.8)), cssColor(s.surfaceContainer),
         cssColor(s.onSurface), cssColor(withOpacity(s.outlineVariant, 0.6)),
         cssColor(withOpacity(s.onSurface, 0.38)));
}

}  // namespace

Theme buildTheme(Brightness brightness) {
    Theme theme;
    theme.brightness = brightness;
    theme.scheme = ColorScheme::fromSeed(kSeedColor, brightness == Brightness::dark);
    theme.scheme.background = brightness == Brightness::dark ? kDarkBackground : kLightBackground;
    theme.palette = paletteFor(theme.scheme);
    theme.styleSheet = styleSheetFor(theme.scheme) + buttonRulesFor(theme.scheme);
    return theme;
}

std::optional<Brightness> brightnessForSetting(const QString& theme) {
    if (theme == u"light"_s) {
        return Brightness::light;
    }
    if (theme == u"dark"_s) {
        return Brightness::dark;
    }
    return std::nullopt;
}

bool paletteIsDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() <
           palette.color(QPalette::WindowText).lightnessF();
}

ThemeStyle::ThemeStyle() : QProxyStyle(QStyleFactory::create(u"Fusion"_s)) {}

int ThemeStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* returnData) const {
    if (hint == SH_ToolTip_WakeUpDelay) {
        return kTooltipDelayMs;
    }
    if (hint == SH_LineEdit_PasswordCharacter) {
        return 0x2022;  // secrets are masked with "•"
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QSize ThemeStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                   const QWidget* widget) const {
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_ItemViewItem) {
        result.setHeight(result.height() + 2 * kRowPadding);
    }
    return result;
}

ThemeController::ThemeController(QWidget* window, SystemProbe systemPrefersDark)
    : QObject(window), window_(window), probe_(std::move(systemPrefersDark)) {
    readPlatformPalette();
    if (qobject_cast<ThemeStyle*>(QApplication::style()) == nullptr) {
        QApplication::setStyle(new ThemeStyle);
        // Body text at 14 px on a 96 DPI screen, in the system's face.
        QFont font = QApplication::font();
        font.setPointSizeF(kBodyPointSize);
        QApplication::setFont(font);
    }
    if (window_ != nullptr) {
        window_->installEventFilter(this);
    }
    apply(decide());
}

void ThemeController::setSetting(const QString& theme) {
    // The store reports every change, mostly of other settings; the system's changes come
    // through systemThemeChanged().
    if (applied_ && theme == setting_) {
        return;
    }
    setting_ = theme;
    const Brightness wanted = decide();
    if (wanted != applied_) {
        apply(wanted);
    }
}

void ThemeController::systemThemeChanged() {
    if (brightnessForSetting(setting_)) {
        return;
    }
    readPlatformPalette();
    const Brightness wanted = decide();
    if (wanted != applied_) {
        apply(wanted);
    } else if (applied_) {
        // Reading the platform's palette replaced ours for a moment.
        QApplication::setPalette(palette_);
    }
}

bool ThemeController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::ThemeChange) {
        systemThemeChanged();
    }
    return QObject::eventFilter(watched, event);
}

void ThemeController::readPlatformPalette() {
    // The application palette with nothing set is the platform's own (Qt 6.4 has no
    // colour-scheme query). Ours is put back by the caller.
    QApplication::setPalette(QPalette());
    platformDark_ = paletteIsDark(QGuiApplication::palette());
}

Brightness ThemeController::decide() const {
    if (const std::optional<Brightness> fixed = brightnessForSetting(setting_)) {
        return *fixed;
    }
    std::optional<bool> dark = probe_ ? probe_() : std::nullopt;
    return dark.value_or(platformDark_) ? Brightness::dark : Brightness::light;
}

void ThemeController::apply(Brightness brightness) {
    QPixmap before;
    if (applied_ && window_ != nullptr && window_->isVisible()) {
        before = window_->grab();
    }
    const Theme theme = buildTheme(brightness);
    setColorScheme(theme.scheme);
    QApplication::setPalette(theme.palette);
    qApp->setStyleSheet(theme.styleSheet);
    palette_ = theme.palette;
    applied_ = brightness;
    if (!before.isNull()) {
        crossFade(before);
    }
    Q_EMIT brightnessChanged(brightness);
}

void ThemeController::crossFade(const QPixmap& before) {
    // The old look on top, fading out over the new one.
    auto* overlay = new QLabel(window_);
    overlay->setObjectName(u"themeFade"_s);
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->setPixmap(before);
    overlay->setGeometry(window_->rect());
    auto* effect = new QGraphicsOpacityEffect(overlay);
    effect->setOpacity(1.0);
    overlay->setGraphicsEffect(effect);
    overlay->show();
    overlay->raise();
    auto* fade = new QPropertyAnimation(effect, "opacity", overlay);
    fade->setDuration(kFadeMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, overlay, &QObject::deleteLater);
    fade->start();
}

}  // namespace quorvel
