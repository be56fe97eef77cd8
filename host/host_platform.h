#pragma once

// Start-up decisions of the program that do not depend on the platform's API, so that
// they are the same on every system and can be tested anywhere. Plain C++ without Qt:
// the Windows-only sources in win/ use them too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::host {

struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// Where the main window opens, in logical pixels (96 DPI).
inline constexpr WindowRect kMainWindowRect{60, 40, 1440, 860};
inline constexpr int kBaseDpi = 96;

// At most this many UTF-16 code units of one command-line argument are read.
inline constexpr std::size_t kMaxArgumentUnits = 32767;

// Logical pixels to device pixels of a monitor with `dpi` dots per inch: every number
// times dpi / 96, rounded to the nearest pixel. A DPI that is not positive counts as 96.
WindowRect scaleToDpi(const WindowRect& logical, int dpi);

// One command-line argument from UTF-16 to UTF-8. Only the first kMaxArgumentUnits
// code units are read (never ending inside a surrogate pair); an unpaired surrogate
// makes the whole argument an empty string.
std::string argumentToUtf8(std::u16string_view argument);

// The title bar's theme from the registry value "AppsUseLightTheme": dark when it is 0,
// light for any other value, and none (keep the system default) when it could not be read.
std::optional<bool> darkTitleBar(std::optional<std::uint32_t> appsUseLightTheme);

}  // namespace quorvel::host
