// mapwait: starts a program and reports when its window is mapped.
//
//   mapwait CLASS MIN_SIDE TIMEOUT_S -- PROGRAM [ARGS...]
//
// Connects to $DISPLAY, selects SubstructureNotify on the root window, then forks and execs
// PROGRAM. Every new top-level window is watched for StructureNotify too, so its MapNotify arrives
// whether a window manager has reparented it or not. The first window whose WM_CLASS class is
// CLASS and whose sides are both at least MIN_SIDE pixels (a tray icon is smaller) counts: mapwait
// prints "PID MILLISECONDS" (from just before exec to the MapNotify) and then waits for the
// program to end, ending with its status. Prints "PID timeout" after TIMEOUT_S seconds without
// such a window (the program keeps running; its caller stops it).
//
// Windows that exist already are watched as well, so PROGRAM may also be what makes a running
// program map its window again (an xdotool click on its tray icon).
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

// The class part (second string) of WM_CLASS.
std::string windowClass(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
  if (!r) return {};
  const char* v = static_cast<const char*>(xcb_get_property_value(r.get()));
  const int n = xcb_get_property_value_length(r.get());
  const void* nul = std::memchr(v, '\0', n);
  if (nul == nullptr) return {};
  const char* cls = static_cast<const char*>(nul) + 1;
  return std::string(cls, strnlen(cls, n - (cls - v)));
}

bool matches(xcb_connection_t* c, xcb_window_t w, const std::string& cls, int minSide) {
  if (windowClass(c, w) != cls) return false;
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
  return g && g->width >= minSide && g->height >= minSide;
}

void watch(xcb_connection_t* c, xcb_window_t w) {
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
}

// Every window below `w`, a window manager's frames and what they hold.
void watchExisting(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    watch(c, children[i]);
    watchExisting(c, children[i]);
  }
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_get_window_attributes_reply_t> a(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: mapwait CLASS MIN_SIDE TIMEOUT_S -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string cls = argv[1];
  const int minSide = std::atoi(argv[2]);
  const double timeoutMs = std::atof(argv[3]) * 1e3;

  Connection x;
  x.c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x.c)) {
    std::fprintf(stderr, "mapwait: cannot open the display\n");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_void_cookie_t ck = xcb_change_window_attributes_checked(x.c, root, XCB_CW_EVENT_MASK, &mask);
  if (xcb_generic_error_t* e = xcb_request_check(x.c, ck)) {
    std::free(e);
    std::fprintf(stderr, "mapwait: cannot select on the root window\n");
    return 2;
  }

  watchExisting(x.c, root);

  const double start = nowMs();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    close(xcb_get_file_descriptor(x.c));
    execvp(argv[5], argv + 5);
    _exit(127);
  }

  bool found = false;
  pollfd pfd{xcb_get_file_descriptor(x.c), POLLIN, 0};
  while (!found) {
    const double left = timeoutMs - (nowMs() - start);
    if (left <= 0) break;
    xcb_generic_event_t* raw = xcb_poll_for_event(x.c);
    if (raw == nullptr) {
      if (xcb_connection_has_error(x.c)) break;
      poll(&pfd, 1, static_cast<int>(left) + 1);
      continue;
    }
    Reply<xcb_generic_event_t> ev(raw);
    const double at = nowMs();
    switch (ev->response_type & 0x7f) {
      case XCB_CREATE_NOTIFY: {
        const xcb_window_t w = reinterpret_cast<xcb_create_notify_event_t*>(ev.get())->window;
        watch(x.c, w);
        // Mapped before the selection took effect: count it now.
        if (viewable(x.c, w) && matches(x.c, w, cls, minSide)) {
          std::printf("%d %.1f\n", pid, nowMs() - start);
          found = true;
        }
        break;
      }
      case XCB_MAP_NOTIFY: {
        const xcb_window_t w = reinterpret_cast<xcb_map_notify_event_t*>(ev.get())->window;
        if (matches(x.c, w, cls, minSide)) {
          std::printf("%d %.1f\n", pid, at - start);
          found = true;
        }
        break;
      }
      default:
        break;
    }
  }
  if (!found) std::printf("%d timeout\n", pid);
  std::fflush(stdout);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
