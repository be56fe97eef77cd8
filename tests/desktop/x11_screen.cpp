#include "x11_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>

namespace quorvel::test {

namespace {

// Xlib reports a window that went away between two calls through its error handler;
// the test asks again instead of ending.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

std::optional<unsigned long> cardinal(Display* display, Window window, const char* name) {
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None) {
        return std::nullopt;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, atom, 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<unsigned long> value;
    if (count == 1 && format == 32) {
        value = *reinterpret_cast<unsigned long*>(data);
    }
    XFree(data);
    return value;
}

QString title(Display* display, Window window) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    QString out;
    if (XGetWindowProperty(display, window, name, 0, 256, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        out = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
    }
    return out;
}

void walk(Display* display, Window window, const std::function<void(Window)>& visit) {
    visit(window);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) {
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        walk(display, children[i], visit);
    }
    if (children != nullptr) {
        XFree(children);
    }
}

}  // namespace

X11Screen::~X11Screen() {
    disconnect();
}

void X11Screen::disconnect() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
}

bool X11Screen::connect(const QString& name) {
    if (display_ != nullptr) {
        return true;
    }
    XSetErrorHandler(ignoreErrors);
    display_ = XOpenDisplay(name.toLocal8Bit().constData());
    return display_ != nullptr;
}

bool X11Screen::hasWindowManager() const {
    return cardinal(display_, DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK").has_value();
}

std::optional<XWindowInfo> X11Screen::window(XWindowId id) const {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, id, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, id, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    XWindowInfo info;
    info.id = id;
    info.rect = QRect(x, y, attributes.width, attributes.height);
    info.overrideRedirect = attributes.override_redirect != 0;
    info.title = title(display_, id);
    return info;
}

QList<XWindowInfo> X11Screen::windowsOf(qint64 pid) const {
    QList<XWindowInfo> out;
    XSync(display_, False);
    walk(display_, DefaultRootWindow(display_), [&](Window w) {
        const std::optional<unsigned long> owner = cardinal(display_, w, "_NET_WM_PID");
        if (!owner || qint64(*owner) != pid) {
            return;
        }
        if (const std::optional<XWindowInfo> info = window(w)) {
            out.append(*info);
        }
    });
    return out;
}

XWindowId X11Screen::focus() const {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused;
}

bool X11Screen::isWithin(XWindowId inner, XWindowId outer) const {
    Window current = inner;
    while (current != 0) {
        if (current == outer) {
            return true;
        }
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, current, &root, &parent, &children, &count) == 0) {
            return false;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (current == root) {
            return false;
        }
        current = parent;
    }
    return false;
}

QImage X11Screen::grabScreen() const {
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, root, &attributes);
    XImage* shot = XGetImage(display_, root, 0, 0, unsigned(attributes.width),
                             unsigned(attributes.height), AllPlanes, ZPixmap);
    if (shot == nullptr) {
        return {};
    }
    QImage image(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(shot, x, y);
            line[x] = qRgb(int((pixel >> 16) & 0xFF), int((pixel >> 8) & 0xFF), int(pixel & 0xFF));
        }
    }
    XDestroyImage(shot);
    return image;
}

double blackShare(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    if (inside.isEmpty()) {
        return 0;
    }
    qint64 black = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb p = line[x];
            black += qRed(p) < 20 && qGreen(p) < 20 && qBlue(p) < 20;
        }
    }
    return double(black) / (double(inside.width()) * inside.height());
}

}  // namespace quorvel::test
