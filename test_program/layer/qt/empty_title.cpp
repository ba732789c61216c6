// Qt shows the application's name in place of an empty window title, on X11 and on Wayland alike:
// the Qt backend puts the empty title back, through xcb on X11 and on the window's xdg_toplevel on
// Wayland, the libraries Qt's own platform plugins are built on.
#include "layer_qt.h"
#include "qt_private.h"

#include <QGuiApplication>
#include <QWidget>

#if EBBWATCH_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#endif

#if EBBWATCH_HAVE_WAYLAND
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>
#include <wayland-client-core.h>

#include <cstdint>
#endif

namespace {

#if EBBWATCH_HAVE_XCB
xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}
#endif

// Writes the empty title to the window's X11 properties; false when the application is not on X11.
bool keep_x11_title_empty(QWidget& window) {
#if EBBWATCH_HAVE_XCB
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return false;
    xcb_connection_t* connection = x11->connection();
    const xcb_atom_t net_wm_name = intern_atom(connection, "_NET_WM_NAME");
    const xcb_atom_t utf8_string = intern_atom(connection, "UTF8_STRING");
    if (net_wm_name == XCB_ATOM_NONE || utf8_string == XCB_ATOM_NONE) return true;
    const auto window_id = static_cast<xcb_window_t>(window.winId());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_id, net_wm_name, utf8_string, 8, 0, "");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                        "");
    xcb_flush(connection);
    return true;
#else
    (void)window;
    return false;
#endif
}

#if EBBWATCH_HAVE_WAYLAND
// xdg_toplevel's set_title request: the third of the interface's requests in xdg-shell.xml
// (destroy, set_parent, set_title). xdg-shell is a stable protocol, whose numbers never change.
constexpr std::uint32_t kXdgToplevelSetTitle_opcode = 2;
#endif

// Sends the empty title on the window's xdg_toplevel, which Qt's xdg-shell integration gives out
// through the platform's native interface; does nothing elsewhere. The window must be shown (its
// xdg_toplevel exists from then until it is hidden).
void keep_wayland_title_empty(QWidget& window) {
#if EBBWATCH_HAVE_WAYLAND
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return;
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QWindow* handle = window.windowHandle();
    if (native == nullptr || handle == nullptr) return;
    auto* toplevel = static_cast<wl_proxy*>(native->nativeResourceForWindow("xdg_toplevel", handle));
    if (toplevel == nullptr) return;
    // The request waits in the connection's buffer, which Qt flushes before its event loop sleeps.
    wl_proxy_marshal_flags(toplevel, kXdgToplevelSetTitle_opcode, nullptr, wl_proxy_get_version(toplevel), 0,
                           "");
#else
    (void)window;
#endif
}

}  // namespace

void keep_title_empty(QWidget& window) {
    if (!keep_x11_title_empty(window)) keep_wayland_title_empty(window);
}
