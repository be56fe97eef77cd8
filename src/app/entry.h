#pragma once

// The app library's entry routine: the host creates the application and the main window
// and hands the window over; everything inside it is built here.

#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

namespace quorvel::app {

struct StartOptions {
    // The program's command-line arguments (passed on; the app does not use them).
    QStringList arguments;
    // The system's light/dark preference where the platform reports one (true: dark);
    // without it the platform's palette decides.
    std::function<std::optional<bool>()> systemPrefersDark;
};

// Names the application (its data directory follows the name), prepares the Russian
// date formats and the controls' translations, opens the data directory (QUORVEL_DATA,
// when set) with the secret store and the store, builds the root screen into `window`,
// which must not have a layout yet, and starts loading the saved state. Closing the
// window first finishes or keeps what the user started (QuitGuard).
void run(QWidget* window, const StartOptions& options);

// The host calls this when the system reports changed colours.
void systemThemeChanged();

}  // namespace quorvel::app
