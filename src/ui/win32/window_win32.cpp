#include "ui/win32/window_win32.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <utility>

#include "platform/win32/clock_win32.h"
#include "platform/win32/instance_win32.h"
#include "platform/win32/wide.h"
#include "ui/texts.h"
#include "ui/win32/commands_win32.h"
#include "ui/win32/resource_win32.h"
#include "ui/win32/tray_win32.h"

namespace kemto {
namespace {

constexpr UINT_PTR kLookTimer = 1;
// Armed while a look runs, so that a box opened during it does not stop the looks; the look arms
// its own delay, which replaces this one.
constexpr UINT kLookFallbackMs = 1000;
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_TOPMOST | WS_EX_CONTROLPARENT;
constexpr const wchar_t* kTimeFormat = L"HH':'mm':'ss";
constexpr COLORREF kLinkColour = RGB(0, 0, 255);
// Posted when the window has been activated: the boxes shown without waiting go above it again.
constexpr UINT kRaiseBoxesMessage = WM_APP + 3;

template <class Function>
Function systemFunction(const wchar_t* module, const char* name) {
  const HMODULE handle = ::GetModuleHandleW(module);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(handle, name)));
}

using SetCoalescableTimerFunction = UINT_PTR(WINAPI*)(HWND, UINT_PTR, UINT, TIMERPROC, ULONG);
using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
using AdjustForDpiFunction = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

int windowDpi(HWND window) {
  static const auto getDpiForWindow =
      systemFunction<GetDpiForWindowFunction>(L"user32.dll", "GetDpiForWindow");
  if (getDpiForWindow != nullptr && window != nullptr) {
    const UINT dpi = getDpiForWindow(window);
    if (dpi != 0) return static_cast<int>(dpi);
  }
  WindowDc screen(nullptr);
  const int dpi = screen.get() != nullptr ? ::GetDeviceCaps(screen.get(), LOGPIXELSY) : 0;
  return dpi > 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// The look timer. From Windows 8 on it is never put together with other timers, which the system
// may otherwise do to save power, letting it come late; before, there is SetTimer alone. Either
// counts in the system's ticks (about 15.6 ms) and takes 10 ms at least (USER_TIMER_MINIMUM).
void setLookTimer(HWND window, UINT delayMs) {
  static const auto setCoalescableTimer =
      systemFunction<SetCoalescableTimerFunction>(L"user32.dll", "SetCoalescableTimer");
  if (setCoalescableTimer != nullptr &&
      setCoalescableTimer(window, kLookTimer, delayMs, nullptr, TIMERV_NO_COALESCING) != 0) {
    return;
  }
  ::SetTimer(window, kLookTimer, delayMs, nullptr);
}

std::wstring windowText(HWND window) {
  std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  const int length = ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

// Sets a flag for the life of the object.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = saved_; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

class Painting {
 public:
  explicit Painting(HWND window) : window_(window) { ::BeginPaint(window_, &paint_); }
  ~Painting() { ::EndPaint(window_, &paint_); }
  Painting(const Painting&) = delete;
  Painting& operator=(const Painting&) = delete;
  HDC dc() const { return paint_.hdc; }

 private:
  HWND window_;
  PAINTSTRUCT paint_{};
};

class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), previous_(::SelectObject(dc, object)) {}
  ~SelectedObject() { ::SelectObject(dc_, previous_); }
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

// Holds kemto.exe under its 300 KB. libstdc++'s exception classes bring in its random_device,
// whose code calls std::string::compare(const char*); unless the program has a copy of that
// function of its own, the linker takes it from the library's string instantiations, and some
// 30 KB of string code the program has already with it. The window compares no names (its
// controls go by id), so this is that copy.
[[gnu::used, gnu::noinline]] int compareText(const std::string& text, const char* other) {
  return text.compare(other);
}

}  // namespace

DateTime timeOfDay(const SYSTEMTIME& time) {
  return EncodeTime(time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
}

Win32MainWindow::Win32MainWindow(MainWindow& mainWindow, HINSTANCE instance)
    : mainWindow_(mainWindow), instance_(instance), class_(kMainWindowClass, instance) {
  bigIcon_.reset(static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(KEMTO_ICON), IMAGE_ICON,
                                                 ::GetSystemMetrics(SM_CXICON),
                                                 ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR)));
  smallIcon_.reset(static_cast<HICON>(::LoadImageW(
      instance, MAKEINTRESOURCEW(KEMTO_ICON), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
      ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR)));

  WNDCLASSEXW description{};
  description.cbSize = sizeof description;
  description.lpfnWndProc = windowProc;
  description.hIcon = bigIcon_.get();
  description.hIconSm = smallIcon_.get();
  description.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  description.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  class_.registerWith(description);

  menu_.reset(::CreatePopupMenu());
  ::AppendMenuW(menu_.get(), MF_STRING, win32::kCommandShow, widen(texts::kMenuShow).c_str());
  ::AppendMenuW(menu_.get(), MF_STRING, win32::kCommandExit, widen(texts::kMenuExit).c_str());
  ACCEL open{FVIRTKEY | FCONTROL, 'O', win32::kCommandPickProgram};
  accelerators_.reset(::CreateAcceleratorTableW(&open, 1));
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  bringForward_ = ::RegisterWindowMessageW(kBringForwardMessage);

  // Created at the screen's DPI; WM_DPICHANGED or the window's own DPI corrects it below.
  dpi_ = windowDpi(nullptr);
  const SIZE size = windowSize();
  RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  const int left = area.left + (area.right - area.left - size.cx) / 2;
  const int top = area.top + (area.bottom - area.top - size.cy) / 2;
  ::CreateWindowExW(kExStyle, kMainWindowClass, L"", kStyle, left, top, size.cx, size.cy, nullptr,
                    nullptr, instance, this);
  if (!window_) return;
  boxes_.setWindow(window_.get());

  const int dpi = windowDpi(window_.get());
  if (dpi != dpi_) {
    dpi_ = dpi;
    createFonts();
    layOut();
    const SIZE corrected = windowSize();
    const int x = area.left + (area.right - area.left - corrected.cx) / 2;
    const int y = area.top + (area.bottom - area.top - corrected.cy) / 2;
    ::SetWindowPos(window_.get(), nullptr, x, y, corrected.cx, corrected.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

Win32MainWindow::~Win32MainWindow() {
  // The boxes' ends come no more, and the logic that waited for them hears nothing.
  boxes_.closeAll();
  if (window_) {
    ::KillTimer(window_.get(), kLookTimer);
    // No handler runs while the window goes away.
    ::SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
  }
}

LRESULT CALLBACK Win32MainWindow::windowProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Win32MainWindow*>(
        reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_.reset(window);
  }
  auto* self = reinterpret_cast<Win32MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  return self->handle(window, message, wParam, lParam);
}

LRESULT Win32MainWindow::handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      createFonts();
      createControls(window);
      return 0;
    case WM_TIMER:
      if (wParam == kLookTimer) {
        onLookTimer();
        return 0;
      }
      break;
    case WM_COMMAND:
      onCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
      return 0;
    case WM_NOTIFY:
      onNotify(*reinterpret_cast<const NMHDR*>(lParam));
      return 0;
    case WM_PAINT: {
      Painting painting(window);
      paintBevel(painting.dc());
      return 0;
    }
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (controlOfWindowId(static_cast<int>(item.CtlID)) != nullptr) {
        drawFlatButton(item);
        return TRUE;
      }
      break;
    }
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(lParam) == control(ControlId::makersLink)) {
        const auto dc = reinterpret_cast<HDC>(wParam);
        ::SetTextColor(dc, kLinkColour);
        ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_SETCURSOR:
      if (reinterpret_cast<HWND>(wParam) == control(ControlId::makersLink)) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        const HWND focus = ::GetFocus();
        if (focus != nullptr && ::IsChild(window, focus)) lastFocus_ = focus;
      } else {
        if (!HIWORD(wParam)) {
          ::SetFocus(lastFocus_ != nullptr ? lastFocus_ : control(ControlId::dtstarton));
        }
        // After the activation: the boxes stay above the window until someone closes them.
        if (!boxes_.empty()) ::PostMessageW(window, kRaiseBoxesMessage, 0, 0);
      }
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_MINIMIZE) {
        // After the system has minimised the window: hiding it during that confuses the shell.
        const LRESULT result = ::DefWindowProcW(window, message, wParam, lParam);
        mainWindow_.minimised();
        return result;
      }
      break;
    case WM_CLOSE:
      mainWindow_.close();  // the window's logic decides whether the program ends
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        // The system ends the process once this returns, so the end of the loop comes here, also
        // during a dial or under a box: the system's end, then what follows the loop. Then the
        // process ends at once, before the loop's end could save a second time while the system
        // ends it.
        mainWindow_.systemEnd();
        mainWindow_.destroy();
        ::ExitProcess(0);
      }
      return 0;
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wParam);
      createFonts();
      layOut();
      const RECT& suggested = *reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(window, nullptr, suggested.left, suggested.top,
                     suggested.right - suggested.left, suggested.bottom - suggested.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case BoxThreads::kClosedMessage:
      if (const auto closed = boxes_.closed(wParam)) closed();
      return 0;
    case kRaiseBoxesMessage:
      boxes_.raiseAbove(window);
      return 0;
    default:
      if (message == win32::kTrayCallbackMessage) {
        if (const auto click = win32::trayClickOf(LOWORD(lParam))) mainWindow_.trayClicked(*click);
        return 0;
      }
      if (bringForward_ != 0 && message == bringForward_) {
        mainWindow_.broughtForward();
        return kCameForward;
      }
      if (taskbarCreated_ != 0 && message == taskbarCreated_) {
        if (mainWindow_.inTray()) addTrayIcon(mainWindow_.iconTip());
        mainWindow_.notificationAreaChanged();
        return 0;
      }
      break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

int Win32MainWindow::scale(int pixels) const {
  return ::MulDiv(pixels, dpi_, USER_DEFAULT_SCREEN_DPI);
}

RECT Win32MainWindow::scaled(const Control& c) const {
  return RECT{scale(c.left), scale(c.top), scale(c.left + c.width), scale(c.top + c.height)};
}

SIZE Win32MainWindow::windowSize() const {
  RECT frame{0, 0, scale(kClientWidth), scale(kClientHeight)};
  static const auto adjustForDpi =
      systemFunction<AdjustForDpiFunction>(L"user32.dll", "AdjustWindowRectExForDpi");
  if (adjustForDpi == nullptr ||
      !adjustForDpi(&frame, kStyle, FALSE, kExStyle, static_cast<UINT>(dpi_))) {
    ::AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
  }
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

void Win32MainWindow::createFonts() {
  LOGFONTW description{};
  description.lfHeight = -::MulDiv(kFontPoints, dpi_, 72);  // 11 pixels at 96 DPI
  description.lfWeight = FW_NORMAL;
  description.lfCharSet = DEFAULT_CHARSET;
  const std::wstring name = widen(kFontName);
  std::wcsncpy(description.lfFaceName, name.c_str(), LF_FACESIZE - 1);
  UniqueFont font(::CreateFontIndirectW(&description));
  description.lfWeight = FW_BOLD;
  UniqueFont bold(::CreateFontIndirectW(&description));
  const auto table = controls();
  for (size_t i = 0; i < controls_.size(); ++i) {
    if (controls_[i] == nullptr) continue;
    const HFONT chosen = table[i].bold ? bold.get() : font.get();
    ::SendMessageW(controls_[i], WM_SETFONT, reinterpret_cast<WPARAM>(chosen), TRUE);
  }
  // The controls hold the new fonts now; the old ones can go.
  font_ = std::move(font);
  boldFont_ = std::move(bold);
}

void Win32MainWindow::createControls(HWND window) {
  const auto table = controls();
  controls_.assign(table.size(), nullptr);

  // Created in tab order, so that the dialog keys walk it; the rest after them, in the table's.
  std::vector<ControlId> order(tabOrder().begin(), tabOrder().end());
  for (const Control& c : table) {
    if (c.tabOrder < 0) order.push_back(c.id);
  }
  bool previousWasRadio = false;
  for (const ControlId id : order) {
    const Control& c = controlOf(id);
    const auto index = static_cast<size_t>(id);
    const wchar_t* className = nullptr;
    DWORD style = WS_CHILD | WS_VISIBLE;
    DWORD exStyle = 0;
    switch (c.kind) {
      case ControlKind::label:
      case ControlKind::link:
        className = WC_STATICW;
        style |= SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY;
        break;
      case ControlKind::timePicker:
        className = DATETIMEPICK_CLASSW;
        style |= DTS_TIMEFORMAT;
        break;
      case ControlKind::edit:
        className = WC_EDITW;
        style |= ES_AUTOHSCROLL;
        exStyle |= WS_EX_CLIENTEDGE;
        break;
      case ControlKind::bevel:
        continue;  // drawn by the window itself, under the clock
      case ControlKind::flatButton:
        className = WC_BUTTONW;
        style |= BS_OWNERDRAW;
        break;
      case ControlKind::checkBox:
        className = WC_BUTTONW;
        style |= BS_AUTOCHECKBOX;
        break;
      case ControlKind::radioButton:
        className = WC_BUTTONW;
        style |= BS_AUTORADIOBUTTON;
        break;
    }
    const bool radio = c.kind == ControlKind::radioButton;
    if (!(radio && previousWasRadio)) style |= WS_GROUP;  // the radio buttons are one group
    previousWasRadio = radio;
    if (c.tabOrder >= 0) style |= WS_TABSTOP;

    const RECT box = scaled(c);
    const std::wstring text = c.kind == ControlKind::timePicker ? L"" : widen(c.text);
    const HWND child = ::CreateWindowExW(
        exStyle, className, text.c_str(), style, box.left, box.top, box.right - box.left,
        box.bottom - box.top, window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(win32::windowId(id))), instance_, nullptr);
    controls_[index] = child;
    if (child == nullptr) continue;
    ::SendMessageW(child, WM_SETFONT,
                   reinterpret_cast<WPARAM>(c.bold ? boldFont_.get() : font_.get()), FALSE);
    // Texts of any length, as the settings file may hold them: an edit box takes no more
    // typing than 32,767 characters by default, and none at all into a longer text.
    if (c.kind == ControlKind::edit) ::SendMessageW(child, EM_SETLIMITTEXT, 0, 0);
    if (c.kind == ControlKind::timePicker) {
      ::SendMessageW(child, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(kTimeFormat));
      if (const auto time = TextToTime(c.text)) {
        SYSTEMTIME st = toSystemTime(kPickerDay + *time);
        ::SendMessageW(child, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&st));
      }
    }
  }
  ::SendMessageW(control(ControlId::rbshutdn), BM_SETCHECK, BST_CHECKED, 0);

  tooltip_ =
      ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr, instance_, nullptr);
  addTip(control(ControlId::makersLink), widen(mainWindow_.makersPage()));  // what a click opens
  addTip(control(ControlId::lclock), L"");
}

void Win32MainWindow::layOut() {
  const auto table = controls();
  for (size_t i = 0; i < controls_.size(); ++i) {
    if (controls_[i] == nullptr) continue;
    const RECT box = scaled(table[i]);
    ::MoveWindow(controls_[i], box.left, box.top, box.right - box.left, box.bottom - box.top, TRUE);
  }
  if (window_) ::InvalidateRect(window_.get(), nullptr, TRUE);
}

HWND Win32MainWindow::control(ControlId id) const {
  const auto index = static_cast<size_t>(id);
  return index < controls_.size() ? controls_[index] : nullptr;
}

const Control* Win32MainWindow::controlOfWindowId(int id) const {
  const int index = id - win32::kFirstControlId;
  const auto table = controls();
  if (index < 0 || static_cast<size_t>(index) >= table.size()) return nullptr;
  return &table[static_cast<size_t>(index)];
}

void Win32MainWindow::addTip(HWND tool, const std::wstring& text) {
  if (tooltip_ == nullptr || tool == nullptr) return;
  std::wstring buffer = text;
  TTTOOLINFOW info{};
  info.cbSize = TTTOOLINFOW_V2_SIZE;
  info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  info.hwnd = window_.get();
  info.uId = reinterpret_cast<UINT_PTR>(tool);
  info.lpszText = buffer.data();
  ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

void Win32MainWindow::setTip(HWND tool, const std::wstring& text) {
  if (tooltip_ == nullptr || tool == nullptr) return;
  std::wstring buffer = text;
  TTTOOLINFOW info{};
  info.cbSize = TTTOOLINFOW_V2_SIZE;
  info.hwnd = window_.get();
  info.uId = reinterpret_cast<UINT_PTR>(tool);
  info.lpszText = buffer.data();
  ::SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
}

void Win32MainWindow::onCommand(int id, int code, HWND from) {
  if (from == nullptr) {  // the menu (code 0) or an accelerator (code 1)
    switch (id) {
      case win32::kCommandShow:
        mainWindow_.showChosen();
        break;
      case win32::kCommandExit:
        mainWindow_.exitChosen();
        break;
      case win32::kCommandPickProgram:
        mainWindow_.pickProgram();
        break;
    }
    return;
  }
  const Control* c = controlOfWindowId(id);
  if (c == nullptr) return;
  // STN_CLICKED and BN_CLICKED are both 0: the control tells a click on the link from a button's.
  if (c->kind == ControlKind::link) {
    if (code == STN_CLICKED) mainWindow_.makersLinkClicked();
    return;
  }
  if (code == EN_CHANGE) {
    if (filling_) return;  // only the user's edits reach the handlers
    const std::string text = narrow(windowText(from));
    switch (c->id) {
      case ControlId::edialupname:
        mainWindow_.edialupnameChange(text);
        break;
      case ControlId::eexepath:
        mainWindow_.eexepathChange(text);
        break;
      case ControlId::eexeoptions:
        mainWindow_.eexeoptionsChange(text);
        break;
      case ControlId::epinghost:
        mainWindow_.epinghostChange(text);
        break;
      default:
        break;
    }
  } else if (code == BN_CLICKED) {
    const bool checked = ::SendMessageW(from, BM_GETCHECK, 0, 0) == BST_CHECKED;
    switch (c->id) {
      case ControlId::cbping:
        mainWindow_.cbpingClick(checked);
        break;
      case ControlId::cbend:
        mainWindow_.cbendClick(checked);
        break;
      case ControlId::cbautostart:
        mainWindow_.cbautostartClick(checked);
        break;
      case ControlId::rbdiscon:
        mainWindow_.rbdisconClick();
        break;
      case ControlId::rbshutdn:
        mainWindow_.rbshutdnClick();
        break;
      case ControlId::browseButton:
        mainWindow_.browseClicked();
        break;
      default:
        break;
    }
  }
}

void Win32MainWindow::onNotify(const NMHDR& header) {
  if (header.code != DTN_DATETIMECHANGE || filling_) return;
  const Control* c = controlOfWindowId(static_cast<int>(header.idFrom));
  if (c == nullptr) return;
  const auto& change = reinterpret_cast<const NMDATETIMECHANGE&>(header);
  if (change.dwFlags != GDT_VALID) return;
  switch (c->id) {
    case ControlId::dtstarton:
      mainWindow_.dtstartonChange(timeOfDay(change.st));
      break;
    case ControlId::dtendon:
      mainWindow_.dtendonChange(timeOfDay(change.st));
      break;
    default:
      break;
  }
}

// A look that the ticks bring early finds nothing due yet and arms the rest.
void Win32MainWindow::armLook(int delayMs) {
  if (!window_) return;
  setLookTimer(window_.get(), static_cast<UINT>(std::max(delayMs, 0)));
}

void Win32MainWindow::onLookTimer() {
  setLookTimer(window_.get(), kLookFallbackMs);
  mainWindow_.look();
  if (!window_) return;
  // A window manager may put the window above a box without a word to it (a click on the
  // window, under Wine): the look puts the box back.
  boxes_.raiseAbove(window_.get());
}

bool Win32MainWindow::preTranslate(MSG& message) {
  if (!window_) return false;
  if (accelerators_ && ::TranslateAcceleratorW(window_.get(), accelerators_.get(), &message)) {
    return true;
  }
  return ::IsDialogMessageW(window_.get(), &message) != 0;
}

void Win32MainWindow::paintBevel(HDC dc) const {
  RECT box = scaled(controlOf(ControlId::clockFrame));
  ::DrawEdge(dc, &box, BDR_SUNKENOUTER, BF_RECT);
}

void Win32MainWindow::drawFlatButton(const DRAWITEMSTRUCT& item) const {
  RECT box = item.rcItem;
  ::FillRect(item.hDC, &box, ::GetSysColorBrush(COLOR_BTNFACE));
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  if (pressed) {
    ::DrawEdge(item.hDC, &box, BDR_SUNKENOUTER, BF_RECT);
    ::OffsetRect(&box, 1, 1);
  }
  const std::wstring text = windowText(item.hwndItem);
  SelectedObject font(item.hDC, boldFont_.get());
  ::SetBkMode(item.hDC, TRANSPARENT);
  ::SetTextColor(item.hDC,
                 ::GetSysColor((item.itemState & ODS_DISABLED) ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
  ::DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &box,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}

// ---- MainWindowView

void Win32MainWindow::setCaption(const std::string& caption) {
  ::SetWindowTextW(window_.get(), widen(caption).c_str());
}

void Win32MainWindow::setApplicationTitle(const std::string&) {
  // Error boxes carry the title as their caption; the window has nothing else to show it on.
}

void Win32MainWindow::showWindow() {
  ::ShowWindow(window_.get(), ::IsIconic(window_.get()) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(window_.get());
  boxes_.raiseAbove(window_.get());
}

void Win32MainWindow::hideWindow() { ::ShowWindow(window_.get(), SW_HIDE); }

bool Win32MainWindow::windowActive() {
  return ::IsWindowVisible(window_.get()) && !::IsIconic(window_.get()) &&
         ::GetForegroundWindow() == window_.get();
}

void Win32MainWindow::showSettings(const SessionSettings& settings) {
  const FlagScope filling(filling_);
  SYSTEMTIME start = toSystemTime(settings.dtstarton);
  ::SendMessageW(control(ControlId::dtstarton), DTM_SETSYSTEMTIME, GDT_VALID,
                 reinterpret_cast<LPARAM>(&start));
  SYSTEMTIME end = toSystemTime(settings.dtendon);
  ::SendMessageW(control(ControlId::dtendon), DTM_SETSYSTEMTIME, GDT_VALID,
                 reinterpret_cast<LPARAM>(&end));
  ::SetWindowTextW(control(ControlId::edialupname), widen(settings.edialupname).c_str());
  ::SetWindowTextW(control(ControlId::eexepath), widen(settings.eexepath).c_str());
  ::SetWindowTextW(control(ControlId::eexeoptions), widen(settings.eexeoptions).c_str());
  ::SetWindowTextW(control(ControlId::epinghost), widen(settings.epinghost).c_str());
  const auto check = [&](ControlId id, bool on) {
    ::SendMessageW(control(id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  };
  check(ControlId::cbping, settings.cbping);
  check(ControlId::cbend, settings.cbend());
  check(ControlId::rbdiscon, settings.rbdiscon());
  check(ControlId::rbshutdn, !settings.rbdiscon());
  check(ControlId::cbautostart, settings.cbautostart());
  setEndControlsEnabled(settings.endControlsEnabled());
}

void Win32MainWindow::setEndControlsEnabled(bool enabled) {
  for (const ControlId id : {ControlId::rbdiscon, ControlId::rbshutdn, ControlId::dtendon}) {
    ::EnableWindow(control(id), enabled ? TRUE : FALSE);
  }
}

void Win32MainWindow::setClock(const std::string& timeText, const std::string& dateHint) {
  ::SetWindowTextW(control(ControlId::lclock), widen(timeText).c_str());
  setTip(control(ControlId::lclock), widen(dateHint));
}

std::string Win32MainWindow::timeText(DateTime time) {
  const SYSTEMTIME st = toSystemTime(time);
  wchar_t text[128] = {};
  const int n = ::GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, text, 128);
  return n > 0 ? narrow(text) : TimeToText(time);
}

std::string Win32MainWindow::dateText(DateTime date) {
  const SYSTEMTIME st = toSystemTime(date);
  wchar_t text[128] = {};
  const int n = ::GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, text, 128);
  return n > 0 ? narrow(text) : std::string();
}

bool Win32MainWindow::addTrayIcon(const std::string& tip) {
  NOTIFYICONDATAW record = win32::trayRecord(window_.get(), smallIcon_.get(), tip);
  return ::Shell_NotifyIconW(NIM_ADD, &record) != FALSE;
}

void Win32MainWindow::removeTrayIcon() {
  NOTIFYICONDATAW record = win32::trayRecord(window_.get(), smallIcon_.get(), std::string());
  ::Shell_NotifyIconW(NIM_DELETE, &record);
}

// The taskbar's window, which holds the notification area. Under Wine it is explorer's, and it is
// there for as long as explorer runs, also when the X desktop has no tray: Wine then shows the
// icons in a window of its own ("Wine System Tray").
bool Win32MainWindow::notificationAreaExists() {
  return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
}

void Win32MainWindow::popupMenuAtCursor() {
  if (menuOpen_) return;  // a click on the icon that the menu's own loop passed on
  POINT at{};
  ::GetCursorPos(&at);
  // In the foreground, so that the menu closes when the user clicks elsewhere.
  ::SetForegroundWindow(window_.get());
  {
    const FlagScope open(menuOpen_);
    ::TrackPopupMenu(menu_.get(), TPM_RIGHTBUTTON, at.x, at.y, 0, window_.get(), nullptr);
  }
  ::PostMessageW(window_.get(), WM_NULL, 0, 0);
  if (std::exchange(endAfterMenu_, false)) ::PostQuitMessage(0);
}

void Win32MainWindow::messageBox(const std::string& text, const std::string& caption,
                                 BoxIcon icon) {
  const bool shown = ::IsWindowVisible(window_.get()) != FALSE;
  UINT type = MB_OK | (icon == BoxIcon::information ? MB_ICONINFORMATION : MB_ICONERROR);
  if (!shown) type |= MB_TOPMOST | MB_SETFOREGROUND;
  ::MessageBoxW(shown ? window_.get() : nullptr, widen(text).c_str(), widen(caption).c_str(), type);
}

void Win32MainWindow::showBox(const std::string& text, const std::string& caption, BoxIcon icon,
                              std::function<void()> closed) {
  const UINT type = MB_OK | (icon == BoxIcon::information ? MB_ICONINFORMATION : MB_ICONERROR) |
                    MB_TOPMOST | MB_SETFOREGROUND;
  boxes_.show(widen(text), widen(caption), type, std::move(closed));
}

std::optional<std::string> Win32MainWindow::openFileDialog() {
  std::wstring file(32768, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = window_.get();
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
  if (!::GetOpenFileNameW(&dialog)) return std::nullopt;
  file.resize(std::wcslen(file.c_str()));
  if (file.empty()) return std::nullopt;
  return narrow(file);
}

// A GUI program has no standard error: the line goes to the debugger.
void Win32MainWindow::printError(const std::string& text) {
  ::OutputDebugStringW(widen(text).c_str());
}

// The icon's menu runs a loop of its own, which takes the messages it does not know from the
// queue and dispatches them. Wine's takes a WM_QUIT so too, and it is lost: posted by a close
// request that the menu's loop passed on, it left the menu open and the program running. So the
// menu is closed first, and the quit is posted once TrackPopupMenu has returned.
void Win32MainWindow::terminate() {
  if (menuOpen_) {
    endAfterMenu_ = true;
    ::EndMenu();
    return;
  }
  ::PostQuitMessage(0);
}

}  // namespace kemto
