// Qt on X11 shows the application's name in place of an empty window title: the Qt backend puts
// the empty title back through xcb, which Qt itself is built on.
#include "layer_qt.h"
#include "qt_private.h"

#if EBBWATCH_HAVE_XCB
#include <QGuiApplication>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

}  // namespace

void keep_title_empty(QWidget& window) {
#if EBBWATCH_HAVE_XCB
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t* connection = x11->connection();
    const xcb_atom_t net_wm_name = intern_atom(connection, "_NET_WM_NAME");
    const xcb_atom_t utf8_string = intern_atom(connection, "UTF8_STRING");
    if (net_wm_name == XCB_ATOM_NONE || utf8_string == XCB_ATOM_NONE) return;
    const auto window_id = static_cast<xcb_window_t>(window.winId());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_id, net_wm_name, utf8_string, 8, 0, "");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(connection);
#else
    (void)window;
#endif
}

