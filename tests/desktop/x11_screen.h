#pragma once

// What the desktop test needs of a real X server: its windows (which belong to a
// process, which are shown, where they are), the keyboard focus, and the picture on the
// screen as the server holds it. Plain Xlib, so the test itself may run on any Qt
// platform (offscreen under the test command) while the program under test draws on the
// X server.

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <optional>

// Xlib's own types stay out of the test: windows are their numbers.
using XWindowId = unsigned long;
struct _XDisplay;

namespace quorvel::test {

struct XWindowInfo {
    XWindowId id = 0;
    QRect rect;                     // on the screen
    bool overrideRedirect = false;  // a pop-up: menu, tooltip
    QString title;
};

class X11Screen {
public:
    X11Screen() = default;
    ~X11Screen();
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    // Connects to the display (":71"); false while the server is not there (yet).
    bool connect(const QString& display);
    bool connected() const { return display_ != nullptr; }
    // Closes the connection (before the server goes away: Xlib ends a program whose
    // server vanished under it).
    void disconnect();

    // True once a window manager runs on the screen (it announces itself on the root).
    bool hasWindowManager() const;
    // The shown windows of the process `pid` (by their _NET_WM_PID), top-most last.
    QList<XWindowInfo> windowsOf(qint64 pid) const;
    // Where a window is now; none when it is gone or not shown.
    std::optional<XWindowInfo> window(XWindowId id) const;
    // The window that has the keyboard focus (0: none, 1: the one under the pointer).
    XWindowId focus() const;
    // True when `inner` is `outer` or lies inside it.
    bool isWithin(XWindowId inner, XWindowId outer) const;
    // The whole screen as the server shows it now.
    QImage grabScreen() const;

private:
    _XDisplay* display_ = nullptr;
};

// The share of pixels of `area` in `image` that are black or nearly so.
double blackShare(const QImage& image, const QRect& area);

}  // namespace quorvel::test
