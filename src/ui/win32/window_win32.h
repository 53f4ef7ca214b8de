// The main window on Win32: a top-level window of class "TKemtor" holding the controls of the
// shared layout table, the one precise timer of the looks at the clock, the tray icon and the
// dialogs. It maps window messages to MainWindow's handlers and MainWindow's requests to Win32
// calls, and decides nothing.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "ui/layout.h"
#include "ui/main_window.h"
#include "ui/view.h"
#include "ui/win32/boxes_win32.h"
#include "ui/win32/owners_win32.h"

namespace kemto {

// A time of day from the system's time structure (its date part is 0).
DateTime timeOfDay(const SYSTEMTIME& time);

class Win32MainWindow final : public MainWindowView {
 public:
  // Creates the window, hidden, and its controls.
  Win32MainWindow(MainWindow& mainWindow, HINSTANCE instance);
  ~Win32MainWindow() override;
  Win32MainWindow(const Win32MainWindow&) = delete;
  Win32MainWindow& operator=(const Win32MainWindow&) = delete;

  HWND handle() const { return window_.get(); }

  // The message loop's keyboard handling: the accelerators, then the dialog keys (Tab, arrows).
  // True when the message has been handled.
  bool preTranslate(MSG& message);

  // MainWindowView
  void setCaption(const std::string& caption) override;
  void setApplicationTitle(const std::string& title) override;
  void showWindow() override;
  void hideWindow() override;
  bool windowActive() override;
  void showSettings(const SessionSettings& settings) override;
  void setEndControlsEnabled(bool enabled) override;
  void setClock(const std::string& timeText, const std::string& dateHint) override;
  // SetTimer on the window's one look timer, which is replaced.
  void armLook(int delayMs) override;
  std::string timeText(DateTime time) override;
  std::string dateText(DateTime date) override;
  bool addTrayIcon(const std::string& tip) override;
  void removeTrayIcon() override;
  bool notificationAreaExists() override;
  // Windows tells only that a taskbar has come (the registered "TaskbarCreated"), never that one
  // went.
  bool notificationAreaTellsWhenItGoes() override { return false; }
  // The icon's menu, at the cursor, until it is closed; nothing while it is open already.
  void popupMenuAtCursor() override;
  bool learnsOfMinimising() override { return true; }  // SC_MINIMIZE
  void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  // A MessageBoxW on a thread of its own, topmost and without owner; kept above the window.
  void showBox(const std::string& text, const std::string& caption, BoxIcon icon,
               std::function<void()> closed) override;
  std::optional<std::string> openFileDialog() override;
  void printError(const std::string& text) override;
  // Ends the message loop. While the icon's menu is open, the menu is closed first and the loop
  // ends once it is: the menu's own loop would take the end of the loop for itself.
  void terminate() override;

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  void createControls(HWND window);
  void createFonts();
  void layOut();
  RECT scaled(const Control& control) const;
  int scale(int pixels) const;
  SIZE windowSize() const;
  HWND control(ControlId id) const;
  // The control of a child window's identifier; nullptr for any other identifier.
  const Control* controlOfWindowId(int id) const;

  void onCommand(int id, int code, HWND from);
  void onNotify(const NMHDR& header);
  void onLookTimer();
  void paintBevel(HDC dc) const;
  void drawFlatButton(const DRAWITEMSTRUCT& item) const;
  void addTip(HWND tool, const std::wstring& text);
  void setTip(HWND tool, const std::wstring& text);

  MainWindow& mainWindow_;
  HINSTANCE instance_;
  int dpi_ = USER_DEFAULT_SCREEN_DPI;
  bool filling_ = false;   // the controls are being filled from the settings
  bool menuOpen_ = false;  // the icon's menu runs its loop (TrackPopupMenu)
  // terminate() came while it did: the message loop ends once the menu is closed.
  bool endAfterMenu_ = false;
  UINT taskbarCreated_ = 0;
  UINT bringForward_ = 0;  // another start asks the window to come forward
  HWND lastFocus_ = nullptr;
  std::vector<HWND> controls_;  // by id; children of the window
  HWND tooltip_ = nullptr;      // owned by the window, destroyed with it

  UniqueIcon bigIcon_;
  UniqueIcon smallIcon_;
  UniqueFont font_;
  UniqueFont boldFont_;
  UniqueMenu menu_;
  UniqueAccelerators accelerators_;
  BoxThreads boxes_;  // closed before the window goes
  WindowClass class_;
  UniqueWindow window_;  // last: destroyed before everything it uses
};

}  // namespace kemto
