#pragma once

// Where the main window was when the program last closed: its client area (exactly as
// the user sized it, without the window system's frame) and whether it was maximised.
// Kept in "window.json" of the data directory and put back before the window shows.

#include <QRect>
#include <optional>

class QWidget;

namespace quorvel {

class Storage;

struct WindowPlace {
    QRect normal;  // the client area when not maximised, in logical pixels
    bool maximized = false;

    friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};

// The place kept in the data directory; none when there is none or it cannot be read.
std::optional<WindowPlace> readWindowPlace(const Storage& storage);
// Writes the window's place now (called as the program quits); a failure to write is
// not reported: the next start uses the default place.
void saveWindowPlace(const QWidget* window, const Storage& storage);
// Puts the window where it was, when the kept place still lies on a screen; otherwise it
// stays where the host put it. Call before the window shows.
void restoreWindowPlace(QWidget* window, const Storage& storage);
// Restores the place now and saves it whenever the window hides (it closes) and when
// the program quits.
void keepWindowPlace(QWidget* window, const Storage& storage);

}  // namespace quorvel
