// A small console program that drives the real kemto.exe from outside, as another program on the
// same desktop would: it finds the top-level window of class "TKemtor" and reports on it or sends
// it messages. The black-box script runs it under wine64 beside the program.
//
//   driver wait-window SECONDS        the window exists (exit status 1 when it did not appear)
//   driver wait-gone SECONDS          no window of the class is left
//   driver wait-state STATE SECONDS   STATE: visible, hidden or iconic
//   driver count                      how many top-level windows of the class exist
//   driver caption                    the window's caption
//   driver client-size                the client area as WIDTHxHEIGHT
//   driver style                      "topmost", "minimize", "maximize", "sizing", as set
//   driver state                      visible, hidden or iconic
//   driver set-text CONTROL TEXT      sets an edit's text, with the change notification it sends
//   driver get-text CONTROL           a control's text
//   driver text-length CONTROL        how many UTF-16 units a control's text holds
//   driver type CONTROL TEXT          types TEXT at the end of an edit's text, one WM_CHAR a
//                                     character, as the keyboard does (the edit's limit applies)
//   driver send-tray MOUSE-MESSAGE    the tray's callback message (WM_LBUTTONUP, WM_RBUTTONDOWN
//                                     or a number)
//   driver tray-record TIP            the record the window gives Shell_NotifyIcon for that tip,
//                                     as its code builds it: size, identifier, flags, message, tip
//   driver wait-menu SECONDS          a popup menu of the window's thread is open (the icon's)
//   driver minimize | close | menu-show | menu-exit
//   driver box CAPTION SECONDS        waits for a message box of that caption; prints its texts
//   driver box-ok CAPTION             presses the box's OK button
//   driver box-above CAPTION          "above" when that box is above the window in the Z order
//   driver foreground                 the class of the foreground window
//   driver zorder                     the visible top-level windows, topmost first, one a line
//   driver ctrl-o                     types Ctrl+O into the window (in the foreground first)
//   driver dialog SECONDS             waits for a dialog the window owns; prints its caption
//   driver no-dialog SECONDS          waits until the window owns no dialog
//   driver dialog-cancel              presses the owned dialog's Cancel button
//   driver acp                        the ANSI code page
//   driver end-session                the system's end of the session, as Windows sends it:
//                                     WM_QUERYENDSESSION (prints "agrees" or "refuses"), then
//                                     WM_ENDSESSION
//   driver taskbar                    "there" while a window of class Shell_TrayWnd exists
//   driver end-taskbar                ends the process that holds the taskbar's window
//   driver record FILE ARGUMENT...    adds the arguments to FILE, one a line: the driver stands
//                                     in for the programs that open what kemto opens
//
// Results go to standard output as UTF-8 lines; failures to standard error with exit status 1.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"
#include "ui/layout.h"
#include "ui/win32/commands_win32.h"
#include "ui/win32/tray_win32.h"

namespace {

constexpr const wchar_t* kClass = L"TKemtor";

void out(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& why) {
  const std::string text = "driver: " + why + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

std::wstring className(HWND window) {
  wchar_t name[256] = {};
  ::GetClassNameW(window, name, 256);
  return name;
}

std::wstring text(HWND window) {
  std::wstring buffer(static_cast<size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  const int n = ::GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size()));
  buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buffer;
}

struct Search {
  std::wstring className;
  std::wstring caption;  // empty: any
  std::vector<HWND> found;
};

BOOL CALLBACK collect(HWND window, LPARAM parameter) {
  auto& search = *reinterpret_cast<Search*>(parameter);
  if (className(window) == search.className &&
      (search.caption.empty() || text(window) == search.caption)) {
    search.found.push_back(window);
  }
  return TRUE;
}

std::vector<HWND> topLevel(const std::wstring& windowClass, const std::wstring& caption = L"") {
  Search search{windowClass, caption, {}};
  ::EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND mainWindow() { return ::FindWindowW(kClass, nullptr); }

// A message box of that caption, or none.
HWND boxOf(const std::wstring& caption) {
  const auto boxes = topLevel(L"#32770", caption);
  return boxes.empty() ? nullptr : boxes.front();
}

// A dialog (a window of the dialog class) that the window owns, or none.
HWND ownedDialog(HWND owner) {
  for (const HWND dialog : topLevel(L"#32770")) {
    if (::GetWindow(dialog, GW_OWNER) == owner) return dialog;
  }
  return nullptr;
}

// Whether `upper` comes before `lower` in the Z order of the top-level windows.
bool above(HWND upper, HWND lower) {
  for (HWND window = ::GetWindow(upper, GW_HWNDNEXT); window != nullptr;
       window = ::GetWindow(window, GW_HWNDNEXT)) {
    if (window == lower) return true;
  }
  return false;
}

INPUT key(WORD virtualKey, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = virtualKey;
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return input;
}

// Polls until the test holds or the seconds have passed.
template <class Test>
bool within(double seconds, Test test) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (test()) return true;
    if (::GetTickCount64() >= deadline) return false;
    ::Sleep(100);
  }
}

std::string state(HWND window) {
  if (!::IsWindowVisible(window)) return "hidden";
  return ::IsIconic(window) ? "iconic" : "visible";
}

HWND controlOf(HWND window, const std::string& name) {
  const kemto::Control* control = kemto::findControl(name.c_str());
  if (control == nullptr) return nullptr;
  return ::GetDlgItem(window, kemto::win32::windowId(control->id));
}

BOOL CALLBACK collectTexts(HWND child, LPARAM parameter) {
  auto& texts = *reinterpret_cast<std::vector<std::wstring>*>(parameter);
  if (_wcsicmp(className(child).c_str(), L"Static") == 0) {
    const std::wstring t = text(child);
    if (!t.empty()) texts.push_back(t);
  }
  return TRUE;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return fail("no command");
  const std::string& command = args[0];
  const auto seconds = [&](size_t at) { return args.size() > at ? std::stod(args[at]) : 10.0; };

  if (command == "acp") {
    out(std::to_string(::GetACP()));
    return 0;
  }
  if (command == "record") {
    if (args.size() < 2) return fail("no file");
    std::FILE* file = ::_wfopen(kemto::widen(args[1]).c_str(), L"ab");
    if (file == nullptr) return fail("cannot open " + args[1]);
    for (size_t i = 2; i < args.size(); ++i) {
      const std::string line = args[i] + "\n";
      std::fwrite(line.data(), 1, line.size(), file);
    }
    return std::fclose(file) == 0 ? 0 : fail("cannot write " + args[1]);
  }
  if (command == "tray-record") {
    if (args.size() < 2) return fail("no tip");
    const NOTIFYICONDATAW record = kemto::win32::trayRecord(nullptr, nullptr, args[1]);
    const bool firstVersion = record.cbSize == NOTIFYICONDATAW_V1_SIZE;
    out("size " + (firstVersion ? std::string("first version") : std::to_string(record.cbSize)));
    out("id " + std::to_string(record.uID));
    out("flags " + std::to_string(record.uFlags));
    out("message " + std::to_string(record.uCallbackMessage));
    out("tip " + kemto::narrow(record.szTip));
    return 0;
  }
  if (command == "taskbar") {
    out(::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr ? "there" : "none");
    return 0;
  }
  if (command == "end-taskbar") {
    const HWND taskbar = ::FindWindowW(L"Shell_TrayWnd", nullptr);
    if (taskbar == nullptr) return fail("no window of class Shell_TrayWnd");
    DWORD id = 0;
    ::GetWindowThreadProcessId(taskbar, &id);
    const kemto::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
    if (!process || !::TerminateProcess(process.get(), 1)) return fail("cannot end the taskbar");
    return ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0
               ? 0
               : fail("the taskbar's process did not end");
  }
  if (command == "wait-window") {
    return within(seconds(1), [] { return mainWindow() != nullptr; }) ? 0 : fail("no window");
  }
  if (command == "wait-gone") {
    return within(seconds(1), [] { return mainWindow() == nullptr; }) ? 0
                                                                      : fail("the window stayed");
  }
  if (command == "zorder") {
    for (HWND w = ::GetTopWindow(nullptr); w != nullptr; w = ::GetWindow(w, GW_HWNDNEXT)) {
      if (!::IsWindowVisible(w)) continue;
      const LONG_PTR ex = ::GetWindowLongPtrW(w, GWL_EXSTYLE);
      out(kemto::narrow(className(w)) + " '" + kemto::narrow(text(w)) + "'" +
          ((ex & WS_EX_TOPMOST) ? " topmost" : "") + (::GetForegroundWindow() == w ? " fg" : ""));
    }
    return 0;
  }
  if (command == "foreground") {
    out(kemto::narrow(className(::GetForegroundWindow())));
    return 0;
  }
  if (command == "count") {
    out(std::to_string(topLevel(kClass).size()));
    return 0;
  }
  if (command == "box" || command == "box-ok") {
    if (args.size() < 2) return fail("no caption");
    const std::wstring caption = kemto::widen(args[1]);
    HWND box = nullptr;
    const bool found = within(command == "box" ? seconds(2) : 0, [&] {
      box = boxOf(caption);
      return box != nullptr;
    });
    if (!found) return fail("no box '" + args[1] + "'");
    if (command == "box-ok") {
      ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      return 0;
    }
    std::vector<std::wstring> texts;
    ::EnumChildWindows(box, collectTexts, reinterpret_cast<LPARAM>(&texts));
    for (const auto& t : texts) out(kemto::narrow(t));
    return 0;
  }

  const HWND window = mainWindow();
  if (window == nullptr) return fail("no window of class TKemtor");

  if (command == "wait-menu") {
    const DWORD thread = ::GetWindowThreadProcessId(window, nullptr);
    const auto menuOpen = [&] {
      for (const HWND menu : topLevel(L"#32768")) {
        if (::IsWindowVisible(menu) && ::GetWindowThreadProcessId(menu, nullptr) == thread) {
          return true;
        }
      }
      return false;
    };
    return within(seconds(1), menuOpen) ? 0 : fail("no menu of the window's is open");
  }
  if (command == "wait-state") {
    if (args.size() < 2) return fail("no state");
    return within(seconds(2), [&] { return state(window) == args[1]; })
               ? 0
               : fail("the window is " + state(window) + ", not " + args[1]);
  }
  if (command == "caption") {
    out(kemto::narrow(text(window)));
  } else if (command == "client-size") {
    RECT client{};
    ::GetClientRect(window, &client);
    out(std::to_string(client.right - client.left) + "x" +
        std::to_string(client.bottom - client.top));
  } else if (command == "style") {
    const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
    const LONG_PTR exStyle = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
    std::string words;
    if (exStyle & WS_EX_TOPMOST) words += " topmost";
    if (style & WS_MINIMIZEBOX) words += " minimize";
    if (style & WS_MAXIMIZEBOX) words += " maximize";
    if (style & WS_THICKFRAME) words += " sizing";
    out(words.empty() ? "" : words.substr(1));
  } else if (command == "state") {
    out(state(window));
  } else if (command == "box-above") {
    if (args.size() < 2) return fail("no caption");
    const HWND box = boxOf(kemto::widen(args[1]));
    if (box == nullptr) return fail("no box '" + args[1] + "'");
    out(above(box, window) ? "above" : "below");
  } else if (command == "ctrl-o") {
    ::SetForegroundWindow(window);
    if (!within(5, [&] { return ::GetForegroundWindow() == window; })) {
      return fail("the window did not come to the foreground");
    }
    INPUT keys[] = {key(VK_CONTROL, false), key('O', false), key('O', true), key(VK_CONTROL, true)};
    if (::SendInput(4, keys, sizeof(INPUT)) != 4) return fail("the keys were not typed");
  } else if (command == "dialog") {
    HWND dialog = nullptr;
    if (!within(seconds(1), [&] { return (dialog = ownedDialog(window)) != nullptr; })) {
      return fail("the window owns no dialog");
    }
    out(kemto::narrow(text(dialog)));
  } else if (command == "no-dialog") {
    return within(seconds(1), [&] { return ownedDialog(window) == nullptr; })
               ? 0
               : fail("the window still owns a dialog");
  } else if (command == "dialog-cancel") {
    const HWND dialog = ownedDialog(window);
    if (dialog == nullptr) return fail("the window owns no dialog");
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  } else if (command == "set-text" || command == "get-text") {
    if (args.size() < (command == "set-text" ? 3u : 2u)) return fail("too few arguments");
    const HWND control = controlOf(window, args[1]);
    if (control == nullptr) return fail("no control " + args[1]);
    DWORD_PTR result = 0;
    if (command == "get-text") {
      // WM_GETTEXT itself: for another process's control GetWindowText reads only the title.
      wchar_t buffer[1024] = {};
      if (!::SendMessageTimeoutW(control, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer),
                                 SMTO_ABORTIFHUNG, 5000, &result)) {
        return fail("WM_GETTEXT was not answered");
      }
      out(kemto::narrow(buffer));
      return 0;
    }
    const std::wstring value = kemto::widen(args[2]);
    if (!::SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str()),
                               SMTO_ABORTIFHUNG, 5000, &result)) {
      return fail("WM_SETTEXT was not answered");
    }
    // The edit tells its window of the change; said once more, it must change nothing.
    ::SendMessageTimeoutW(window, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(control), EN_CHANGE),
                          reinterpret_cast<LPARAM>(control), SMTO_ABORTIFHUNG, 5000, &result);
  } else if (command == "text-length" || command == "type") {
    if (args.size() < (command == "type" ? 3u : 2u)) return fail("too few arguments");
    const HWND control = controlOf(window, args[1]);
    if (control == nullptr) return fail("no control " + args[1]);
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) {
      return fail("WM_GETTEXTLENGTH was not answered");
    }
    if (command == "text-length") {
      out(std::to_string(length));
      return 0;
    }
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(control, EM_SETSEL, length, length, SMTO_ABORTIFHUNG, 5000, &ignored);
    for (const wchar_t c : kemto::widen(args[2])) {
      if (!::SendMessageTimeoutW(control, WM_CHAR, c, 1, SMTO_ABORTIFHUNG, 5000, &ignored)) {
        return fail("WM_CHAR was not answered");
      }
    }
  } else if (command == "send-tray") {
    if (args.size() < 2) return fail("no mouse message");
    unsigned mouse = 0;
    if (args[1] == "WM_LBUTTONUP") {
      mouse = WM_LBUTTONUP;
    } else if (args[1] == "WM_RBUTTONDOWN") {
      mouse = WM_RBUTTONDOWN;
    } else {
      mouse = static_cast<unsigned>(std::stoul(args[1], nullptr, 0));
    }
    ::PostMessageW(window, kemto::win32::kTrayCallbackMessage, 0, static_cast<LPARAM>(mouse));
  } else if (command == "end-session") {
    DWORD_PTR agrees = 0;
    if (!::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                               5000, &agrees)) {
      return fail("WM_QUERYENDSESSION was not answered");
    }
    out(agrees ? "agrees" : "refuses");
    // The process may end before it answers: that is how a program ends here.
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000,
                          &ignored);
  } else if (command == "minimize") {
    ::PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  } else if (command == "close") {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  } else if (command == "menu-show" || command == "menu-exit") {
    const int id = command == "menu-show" ? kemto::win32::kCommandShow : kemto::win32::kCommandExit;
    ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0);
  } else {
    return fail("unknown command " + command);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(kemto::narrow(argv[i]));
  try {
    return run(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
