# shellcheck shell=bash
# KWin as a test sees it: its own scripting for the window list and for what a user does to a
# window (minimise, close), its screenshot, and the activation tokens a KDE launcher gets from it.
# Sourced by kde.sh after lib.sh; KWin runs as the case's user, its output in $work/kwin.log.
#
#   kwin_js JS                 runs JS in KWin's scripting; prints what it emit()s
#   kwin_windows               KWin's window list, one JSON object a window (caption, minimized,
#                              active, resourceClass, resourceName, desktopFileName, pid, ...)
#   kwin_window [CAPTION]      kemto's main window (or the window of that caption), or nothing
#   kwin_window_state          absent, minimized or shown, as KWin has the main window
#   kwin_window_field FIELD    one field of the main window's entry
#   kwin_minimise              KWin minimises the main window (what its title bar's button does)
#   kwin_close_pid PID         KWin closes every window of that process (their close boxes)
#   kwin_activate_pid PID      KWin activates the first window of that process
#   kwin_privileged_helpers    a desktop entry for python3, so that KWin grants the helpers below
#                              what it grants plasmashell and KDE's portal (before KWin starts)
#   kwin_activation_token [APP]  a token from KWin, asked for as plasmashell asks for one
#   kwin_pointer_click X Y [BUTTON]  a click of KWin's virtual pointer (fake input) at X, Y (left,
#                              middle or right), the pointer moved away afterwards
#   kwin_capture PNG           the whole workspace into the file PNG (ScreenShot2)

kwin_log=$work/kwin.log
kwin_js_count=0
# Each script prints its lines behind a mark of its own and ends with a line of its own, so that
# its output is told apart from KWin's and from the scripts before it, and waited for with a bound.
kwin_js() {
  local n file mark id before
  n=$((++kwin_js_count))
  file=$runtime/kemto-query-$n.js
  mark=kemto-query-$n
  printf 'function emit(text) { print("%s|" + text); }\ntry {\n%s\n} catch (e) { emit("error: " + e); }\nemit("end");\n' \
    "$mark" "$1" >"$file"
  chmod 644 "$file"
  before=$(wc -l <"$kwin_log")
  id=$(bus call org.kde.KWin /Scripting org.kde.kwin.Scripting loadScript ss "$file" "$mark" 2>&1 |
    awk '{ print $2 }')
  case "$id" in
    '' | *[!0-9-]*) echo "KWin refused the script: $id" >&2; return 1 ;;
  esac
  bus call org.kde.KWin "/Scripting/Script$id" org.kde.kwin.Script run >/dev/null 2>&1 ||
    bus call org.kde.KWin "/$id" org.kde.kwin.Script run >/dev/null 2>&1 ||
    bus call org.kde.KWin /Scripting org.kde.kwin.Scripting start >/dev/null 2>&1
  within 20 sh -c "tail -n +$((before + 1)) '$kwin_log' | grep -qF '$mark|end'" ||
    echo "KWin's script $mark did not end within 20 s" >&2
  tail -n +"$((before + 1))" "$kwin_log" | sed -n "s/^.*$mark|//p" | { grep -vx end || true; }
  bus call org.kde.KWin /Scripting org.kde.kwin.Scripting unloadScript s "$mark" >/dev/null 2>&1 || true
  rm -f "$file"
}

# The fields of one window as KWin's scripting has them. (KWin gives byte arrays: String() makes
# them text.)
kwin_window_json='function described(c) {
  return JSON.stringify({ caption: String(c.caption), minimized: !!c.minimized,
    active: workspace.activeClient === c, resourceClass: String(c.resourceClass),
    resourceName: String(c.resourceName), desktopFileName: String(c.desktopFileName),
    pid: c.pid, skipTaskbar: !!c.skipTaskbar, demandsAttention: !!c.demandsAttention,
    wayland: !c.windowId, normalWindow: !!c.normalWindow, dialog: !!c.dialog,
    geometry: [c.frameGeometry.x, c.frameGeometry.y, c.frameGeometry.width, c.frameGeometry.height] });
}'
kwin_windows() {
  kwin_js "$kwin_window_json
workspace.clientList().forEach(function (c) { emit(described(c)); });"
}
kwin_window() {
  local wanted=${1:-$(caption)}
  kwin_windows | /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    try:
        window = json.loads(line)
    except ValueError:
        continue
    if window["caption"] == sys.argv[1]:
        print(line.strip())
        break' "$wanted"
}
kwin_window_state() {
  local window
  window=$(kwin_window)
  [ -n "$window" ] || { echo absent; return; }
  /usr/bin/python3 -c 'import json, sys; print("minimized" if json.loads(sys.argv[1])["minimized"] else "shown")' "$window"
}
kwin_window_field() {
  local window
  window=$(kwin_window)
  [ -n "$window" ] || return 1
  /usr/bin/python3 -c 'import json, sys; v = json.loads(sys.argv[1])[sys.argv[2]]; print(json.dumps(v) if isinstance(v, bool) else v)' "$window" "$1"
}
kwin_window_active() { [ "$(kwin_window_field active)" = true ]; }

kwin_minimise() {
  kwin_js "workspace.clientList().forEach(function (c) { if (String(c.caption) === '$(caption)') c.minimized = true; });" >/dev/null
}
kwin_close_pid() {
  kwin_js "workspace.clientList().forEach(function (c) { if (c.pid === $1) c.closeWindow(); });" >/dev/null
}
kwin_activate_pid() {
  kwin_js "var w = workspace.clientList().filter(function (c) { return c.pid === $1; })[0]; if (w) workspace.activeClient = w;" >/dev/null
}

# KWin grants a Wayland client what its desktop entry lists (X-KDE-Wayland-Interfaces), and a D-Bus
# caller the restricted interfaces its entry lists (X-KDE-DBUS-Restricted-Interfaces), finding the
# entry by the program's path. plasmashell's entry lists org_kde_plasma_window_management, which
# makes the activation tokens its launchers ask for privileged, and KDE's portal lists
# org_kde_kwin_fake_input, the virtual pointer of its remote desktop. The helpers here run in a copy
# of python3 of their own, so that no other entry (Debian ships python3.11.desktop) is found for
# it, and this entry gives it the same standing in this user's session (and ScreenShot2 besides).
kwin_helper_python=$work/bin/kemto-tests-kwin-helper
kwin_privileged_helpers() {
  mkdir -p "$work/bin" "$home/.local/share/applications"
  install -m 755 "$(readlink -f /usr/bin/python3)" "$kwin_helper_python"
  cat >"$home/.local/share/applications/kemto-tests-kwin-helper.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=kemto tests: KWin helper
Exec=$kwin_helper_python
NoDisplay=true
X-KDE-Wayland-Interfaces=org_kde_plasma_window_management,org_kde_kwin_fake_input
X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2
EOF
  chown -R "$user:$user" "$home/.local"
}

# A small Wayland client over libwayland-client (nothing else here speaks these protocols), as the
# case's user:
#   token APP        an activation token (xdg_activation_v1), asked for as plasmashell asks for one:
#                    no surface of its own, with the app id of the program to start (KIO's process
#                    runner names it; the notification area names none)
#   click X Y BUTTON KWin's virtual pointer (org_kde_kwin_fake_input) moved to X, Y and clicked
kwin_wayland_client() {
  as_user "$kwin_helper_python" - "$@" <<'PY'
import ctypes, sys, time
from ctypes import POINTER, Structure, byref, c_char_p, c_int, c_int32, c_uint32, c_void_p, CFUNCTYPE

wl = ctypes.CDLL("libwayland-client.so.0")
wl.wl_display_connect.restype = c_void_p
wl.wl_proxy_marshal_constructor.restype = c_void_p
wl.wl_proxy_marshal_constructor_versioned.restype = c_void_p


class Interface(Structure):
    pass


class Message(Structure):
    _fields_ = [("name", c_char_p), ("signature", c_char_p), ("types", POINTER(POINTER(Interface)))]


Interface._fields_ = [("name", c_char_p), ("version", c_int), ("method_count", c_int),
                      ("methods", POINTER(Message)), ("event_count", c_int), ("events", POINTER(Message))]
kept = []  # what libwayland points into stays alive


def interface(name, version, requests, events=()):
    def messages(entries):
        array = (Message * max(len(entries), 1))()
        for i, (message, signature, argument_types) in enumerate(entries):
            types = (POINTER(Interface) * max(len(argument_types), 1))()
            for j, argument in enumerate(argument_types):
                types[j] = ctypes.pointer(argument) if argument is not None else None
            kept.append(types)
            array[i] = Message(message.encode(), signature.encode(), types)
        kept.append(array)
        return array
    result = Interface(name.encode(), version, len(requests), messages(requests), len(events),
                       messages(events) if events else None)
    kept.append(result)
    return result


seat = Interface.in_dll(wl, "wl_seat_interface")
surface = Interface.in_dll(wl, "wl_surface_interface")
token_interface = interface("xdg_activation_token_v1", 1, [
    ("set_serial", "uo", [None, seat]), ("set_app_id", "s", [None]), ("set_surface", "o", [surface]),
    ("commit", "", []), ("destroy", "", [])], [("done", "s", [None])])
activation_interface = interface("xdg_activation_v1", 1, [
    ("destroy", "", []), ("get_activation_token", "n", [token_interface]),
    ("activate", "so", [None, surface])])
fake_input_interface = interface("org_kde_kwin_fake_input", 4, [
    ("authenticate", "ss", [None, None]), ("pointer_motion", "ff", [None, None]),
    ("button", "uu", [None, None]), ("axis", "uf", [None, None]),
    ("touch_down", "uff", [None] * 3), ("touch_motion", "uff", [None] * 3), ("touch_up", "u", [None]),
    ("touch_cancel", "", []), ("touch_frame", "", []),
    ("pointer_motion_absolute", "2ff", [None, None]), ("keyboard_key", "4uu", [None, None])])

display = wl.wl_display_connect(None)
if not display:
    sys.exit("no Wayland display")
display = c_void_p(display)
globals_found = {}
Global = CFUNCTYPE(None, c_void_p, c_void_p, c_uint32, c_char_p, c_uint32)
GlobalRemove = CFUNCTYPE(None, c_void_p, c_void_p, c_uint32)
def on_global(data, registry, name, interface_name, version):
    globals_found[interface_name.decode()] = (name, version)
callbacks = [Global(on_global), GlobalRemove(lambda *unused: None)]
registry_listener = (c_void_p * 2)(*(ctypes.cast(f, c_void_p) for f in callbacks))
registry = c_void_p(wl.wl_proxy_marshal_constructor(
    display, c_uint32(1), byref(Interface.in_dll(wl, "wl_registry_interface")), None))
wl.wl_proxy_add_listener(registry, registry_listener, None)
wl.wl_display_roundtrip(display)


def bind(wanted):
    if wanted.name.decode() not in globals_found:
        sys.exit("KWin offers no %s to this client" % wanted.name.decode())
    name, version = globals_found[wanted.name.decode()]
    version = min(version, wanted.version)
    return c_void_p(wl.wl_proxy_marshal_constructor_versioned(
        registry, c_uint32(0), byref(wanted), c_uint32(version), c_uint32(name), wanted.name,
        c_uint32(version), None))


def fixed(value):
    return c_int32(int(value * 256))


if sys.argv[1] == "token":
    activation = bind(activation_interface)
    token = c_void_p(wl.wl_proxy_marshal_constructor(activation, c_uint32(1), byref(token_interface), None))
    answer = []
    Done = CFUNCTYPE(None, c_void_p, c_void_p, c_char_p)
    done = Done(lambda data, proxy, text: answer.append(text.decode()))
    token_listener = (c_void_p * 1)(ctypes.cast(done, c_void_p))
    wl.wl_proxy_add_listener(token, token_listener, None)
    if sys.argv[2]:
        wl.wl_proxy_marshal(token, c_uint32(1), sys.argv[2].encode())  # set_app_id
    wl.wl_proxy_marshal(token, c_uint32(3))  # commit
    for _ in range(100):
        if answer or wl.wl_display_roundtrip(display) < 0:
            break
    if not answer:
        sys.exit("KWin sent no token")
    print(answer[0])
elif sys.argv[1] == "click":
    x, y = float(sys.argv[2]), float(sys.argv[3])
    button = {"left": 0x110, "right": 0x111, "middle": 0x112}[sys.argv[4]]
    pointer = bind(fake_input_interface)
    wl.wl_proxy_marshal(pointer, c_uint32(0), b"kemto tests", b"a user's clicks")  # authenticate
    wl.wl_proxy_marshal(pointer, c_uint32(9), fixed(x), fixed(y))  # pointer_motion_absolute
    wl.wl_display_roundtrip(display)
    time.sleep(0.3)  # the surface under the pointer has had its enter
    for state in (1, 0):
        wl.wl_proxy_marshal(pointer, c_uint32(2), c_uint32(button), c_uint32(state))
        wl.wl_display_roundtrip(display)
        time.sleep(0.1)
    # Away from the panel, so that its tooltip does not stay over what the case looks at next.
    wl.wl_proxy_marshal(pointer, c_uint32(9), fixed(float(sys.argv[5])), fixed(float(sys.argv[6])))
    wl.wl_display_roundtrip(display)
wl.wl_display_disconnect(display)
PY
}
kwin_activation_token() { kwin_wayland_client token "${1:-}"; }
# Afterwards the pointer rests on the empty desktop, away from the screen's corners (KWin's corners
# open its overview) and from the middle (where kemto's window is).
kwin_pointer_click() { kwin_wayland_client click "$1" "$2" "${3:-left}" 200 200; }

# The whole workspace through KWin's ScreenShot2 (a pipe it writes the image into), as PNG.
kwin_capture() {
  as_user "$kwin_helper_python" - "$runtime/shot.raw" >"$runtime/shot.txt" 2>&1 <<'PY'
import dbus, os, sys
read_end, write_end = os.pipe()
screenshot = dbus.Interface(dbus.SessionBus().get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2"),
                            "org.kde.KWin.ScreenShot2")
meta = screenshot.CaptureWorkspace({"include-cursor": False, "native-resolution": True},
                                   dbus.types.UnixFd(write_end))
os.close(write_end)
with open(sys.argv[1], "wb") as image:
    while True:
        chunk = os.read(read_end, 1 << 20)
        if not chunk:
            break
        image.write(chunk)
print(int(meta["width"]), int(meta["height"]), int(meta["stride"]), int(meta["format"]))
PY
  local width height stride format
  read -r width height stride format <"$runtime/shot.txt" || true
  case "$width" in
    '' | *[!0-9]*) echo "KWin's screenshot failed: $(cat "$runtime/shot.txt")" >&2; return 1 ;;
  esac
  # QImage's 32-bit formats lie in memory as B, G, R, A on this machine.
  convert -size "$((stride / 4))x$height" -depth 8 "bgra:$runtime/shot.raw" -crop "${width}x$height+0+0" \
    -alpha off "$1"
}
