// What the main window's logic asks of a toolkit. A view maps native events to MainWindow's
// handlers and these requests to native calls; it decides nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "schedule/datetime.h"
#include "schedule/settings.h"

namespace kemto {

class MainWindow;

enum class BoxIcon { information, error, stop };

class MainWindowView {
 public:
  virtual ~MainWindowView() = default;

  // The window.
  virtual void setCaption(const std::string& caption) = 0;
  virtual void setApplicationTitle(const std::string& title) = 0;
  virtual void showWindow() = 0;  // shown, restored when minimised, and activated
  virtual void hideWindow() = 0;
  // The window is shown, not minimised, and active (it has the focus).
  virtual bool windowActive() = 0;

  // The controls: every setting and the enabling rule's state, or the end controls' state alone.
  virtual void showSettings(const SessionSettings& settings) = 0;
  virtual void setEndControlsEnabled(bool enabled) = 0;
  virtual void setClock(const std::string& timeText, const std::string& dateHint) = 0;

  // The one precise timer: MainWindow::look() runs once `delayMs` milliseconds have passed. Each
  // call replaces the look armed before.
  virtual void armLook(int delayMs) = 0;
  // Runs `work` once the window's first frame is out (or, for a window that starts hidden, a
  // moment after the loop has begun), so that what the first frame does not need does not hold
  // it. A view that cannot tell runs it at once.
  virtual void afterFirstFrame(std::function<void()> work) { work(); }
  // The same for the final approach to a watched time: the look is due when the wall clock shows
  // `utc` (universal time), `delayMs` from now. A view that can wait on the wall clock itself does
  // so, and the look comes at that moment, never before it; otherwise it waits the delay.
  virtual void armLookAt(int delayMs, DateTime /*utc*/) { armLook(delayMs); }

  // Time and date as the user's locale writes them: the long time format, the short date format.
  virtual std::string timeText(DateTime time) = 0;
  virtual std::string dateText(DateTime date) = 0;

  // The notification area. addTrayIcon shows the icon with that tip (a CR between its two lines)
  // and reports whether the icon is there now. A click on the icon goes to
  // MainWindow::trayClicked().
  virtual bool addTrayIcon(const std::string& tip) = 0;
  virtual void removeTrayIcon() = 0;
  // A notification area is there now to hold the icon.
  virtual bool notificationAreaExists() = 0;
  // Whether the view hears when a notification area goes away or comes, and then calls
  // MainWindow::notificationAreaChanged(). Where it does not, the window's logic asks now and then
  // while it is hidden there.
  virtual bool notificationAreaTellsWhenItGoes() = 0;
  virtual void popupMenuAtCursor() = 0;
  // Whether the toolkit learns that the window was minimised. A Wayland client never does: the
  // compositor minimises it without a word.
  virtual bool learnsOfMinimising() = 0;

  // Dialogs, each modal: the looks at the clock go on while it is open.
  virtual void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) = 0;
  // The same box without waiting for it: it is shown and the call returns; the box stays, above
  // the window, until someone closes it, and then `closed` runs (never during this call).
  virtual void showBox(const std::string& text, const std::string& caption, BoxIcon icon,
                       std::function<void()> closed) = 0;
  // The standard open-file dialog with no filter; the chosen file's full path, or nothing.
  virtual std::optional<std::string> openFileDialog() = 0;

  // Writes a line to the program's standard error, where it has one.
  virtual void printError(const std::string& text) = 0;

  // Ends the message loop.
  virtual void terminate() = 0;
};

// The toolkit's application object: what exists before the main window and after it.
class Application {
 public:
  virtual ~Application() = default;

  // A box owned by the application's hidden window, for when there is no main window; shown above
  // every window, the always-on-top main window of another instance too.
  virtual void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) = 0;

  // Creates the main window's view for its logic; the window is not shown yet.
  virtual std::unique_ptr<MainWindowView> createMainWindow(MainWindow& mainWindow) = 0;

  // Runs the message loop until the view's terminate().
  virtual void run(MainWindowView& view) = 0;
};

}  // namespace kemto
