#include "ui/widgets/compositor.h"

#include <QGuiApplication>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <cstdlib>
#endif

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

#if QT_CONFIG(xcb)
// A compositing manager of X11 owns the selection "_NET_WM_CM_S<screen>".
bool x11CompositorRunning() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return false;
    }
    const QByteArray name = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData()),
        nullptr);
    if (atom == nullptr) {
        return false;
    }
    bool owned = false;
    if (atom->atom != XCB_ATOM_NONE) {
        xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
        owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
    }
    std::free(atom);
    return owned;
}
#endif

}  // namespace

bool compositorRunning() {
#if QT_CONFIG(xcb)
    static const bool running =
        QGuiApplication::platformName() == u"xcb"_s ? x11CompositorRunning() : true;
    return running;
#else
    return true;
#endif
}

}  // namespace quorvel
