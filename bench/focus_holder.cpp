// focus_holder: a plain X window that takes the input focus and then sleeps, so that the programs
// measured beside it idle as they do behind another application's window. Its WM_CLASS is
// "focus_holder", "FocusHolder". Ends when the X connection closes or on SIGTERM.
#include <poll.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

}  // namespace

int main() {
  Connection x;
  x.c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x.c)) {
    std::fprintf(stderr, "focus_holder: cannot open the display\n");
    return 2;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data;
  const xcb_window_t w = xcb_generate_id(x.c);
  const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_FOCUS_CHANGE};
  xcb_create_window(x.c, XCB_COPY_FROM_PARENT, w, screen->root, 600, 400, 200, 120, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  static const char kClass[] = "focus_holder\0FocusHolder";
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  static const char kTitle[] = "focus holder";
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      sizeof kTitle - 1, kTitle);
  xcb_map_window(x.c, w);
  xcb_flush(x.c);
  // The window manager gives it the focus when it is activated (xdotool windowactivate); the
  // events are read and dropped until the display goes away.
  pollfd pfd{xcb_get_file_descriptor(x.c), POLLIN, 0};
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(x.c)) std::free(ev);
    if (xcb_connection_has_error(x.c)) return 0;
    poll(&pfd, 1, -1);
  }
}
