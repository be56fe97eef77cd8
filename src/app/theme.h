#pragma once

// The light and dark themes and the part that follows the theme setting.

#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QString>
#include <functional>
#include <optional>

#include "ui/widgets/color_scheme.h"

namespace quorvel {

enum class Brightness { light, dark };

struct Theme {
    Brightness brightness = Brightness::light;
    ColorScheme scheme;
    QPalette palette;
    QString styleSheet;
};

// The theme of one brightness, generated from the seed colour #4F46E5.
Theme buildTheme(Brightness brightness);

// "light" and "dark" name a theme; any other setting follows the system (none).
std::optional<Brightness> brightnessForSetting(const QString& theme);

// Whether a palette is a dark one: its window is darker than its text.
bool paletteIsDark(const QPalette& palette);

// The widget style under the themes: Fusion with compact item-view rows and tooltips
// that wake up after 600 ms, and secrets in fields masked with "•".
class ThemeStyle : public QProxyStyle {
    Q_OBJECT

public:
    ThemeStyle();

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;

    static constexpr int kTooltipDelayMs = 600;
    static constexpr int kRowPadding = 4;  // above and below an item-view row's content
};

// Applies the theme the setting asks for to the whole application, and again when the
// setting or the system's preference changes; a switch cross-fades the window.
class ThemeController : public QObject {
    Q_OBJECT

public:
    // The system's preference where the platform reports one directly (the registry on
    // Windows); none leaves the decision to the platform's palette.
    using SystemProbe = std::function<std::optional<bool>()>;

    explicit ThemeController(QWidget* window, SystemProbe systemPrefersDark = {});

    void setSetting(const QString& theme);
    Brightness brightness() const { return applied_.value_or(Brightness::light); }

    // Looks at the system's preference again.
    void systemThemeChanged();

    static constexpr int kFadeMs = 200;
    static constexpr double kBodyPointSize = 10.5;

Q_SIGNALS:
    void brightnessChanged(Brightness brightness);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Brightness decide() const;
    void apply(Brightness brightness);
    void crossFade(const QPixmap& before);
    void readPlatformPalette();

    QPointer<QWidget> window_;
    SystemProbe probe_;
    QString setting_ = QStringLiteral("system");
    std::optional<Brightness> applied_;
    QPalette palette_;  // the applied theme's
    bool platformDark_ = false;
};

}  // namespace quorvel
