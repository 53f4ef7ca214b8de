// A view and an application object that journal what the window's logic asks of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/journal.h"
#include "ui/main_window.h"
#include "ui/view.h"

namespace kemto::test {

inline const char* iconName(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::information:
      return "information";
    case BoxIcon::error:
      return "error";
    case BoxIcon::stop:
      return "stop";
  }
  return "?";
}

class FakeView : public MainWindowView {
 public:
  explicit FakeView(Journal& journal) : journal_(journal) {}

  bool trayAvailable = true;
  bool minimisingSeen = true;  // false: as on Wayland
  std::optional<std::string> chosenFile;
  std::function<void()> duringBox;  // runs while a message box is open
  // What the window shows.
  bool visible = false;
  bool iconShown = false;
  bool endControlsEnabled = false;
  std::string caption, title, clockText, clockHint, tip;
  std::optional<SessionSettings> shown;
  bool terminated = false;

  void setCaption(const std::string& text) override { caption = text; }
  void setApplicationTitle(const std::string& text) override { title = text; }
  void showWindow() override {
    journal_.add("view: show window");
    visible = true;
  }
  void hideWindow() override {
    journal_.add("view: hide window");
    visible = false;
  }
  void showSettings(const SessionSettings& settings) override {
    shown = settings;
    endControlsEnabled = settings.endControlsEnabled();
  }
  void setEndControlsEnabled(bool enabled) override { endControlsEnabled = enabled; }
  void setClock(const std::string& timeText, const std::string& dateHint) override {
    clockText = timeText;
    clockHint = dateHint;
  }
  std::string timeText(DateTime time) override { return TimeToText(time); }
  std::string dateText(DateTime date) override {
    return "day " + std::to_string(static_cast<long long>(date));
  }
  bool addTrayIcon(const TrayData& data) override {
    journal_.add("view: add tray icon");
    tip = data.tip;
    iconShown = trayAvailable;
    return trayAvailable;
  }
  void removeTrayIcon(const TrayData&) override {
    journal_.add("view: remove tray icon");
    iconShown = false;
  }
  void popupMenuAtCursor() override { journal_.add("view: pop-up menu at cursor"); }
  bool notificationAreaExists() override { return trayAvailable; }
  bool learnsOfMinimising() override { return minimisingSeen; }
  void printError(const std::string& text) override { journal_.add("view: print " + text); }
  void messageBox(const std::string& text, const std::string& boxCaption, BoxIcon icon) override {
    journal_.add("view: box [" + boxCaption + "] " + text + " (" + iconName(icon) + ")");
    if (duringBox) duringBox();
  }
  // Boxes shown without waiting stay open until the test closes them.
  std::vector<std::function<void()>> openBoxes;
  void showBox(const std::string& text, const std::string& boxCaption, BoxIcon icon,
               std::function<void()> closed) override {
    journal_.add("view: box shown [" + boxCaption + "] " + text + " (" + iconName(icon) + ")");
    openBoxes.push_back(std::move(closed));
  }
  // Someone presses OK on the oldest open box.
  void closeBox() {
    auto closed = std::move(openBoxes.front());
    openBoxes.erase(openBoxes.begin());
    closed();
  }
  std::optional<std::string> openFileDialog() override {
    journal_.add("view: open-file dialog");
    return chosenFile;
  }
  void terminate() override {
    journal_.add("view: terminate");
    terminated = true;
  }

 private:
  Journal& journal_;
};

// The application object; its message loop is whatever the test wants to happen meanwhile.
class FakeApplication : public Application {
 public:
  explicit FakeApplication(Journal& journal) : journal_(journal) {}

  std::function<void(MainWindow&, FakeView&)> loop;
  bool trayAvailable = true;
  bool minimisingSeen = true;
  MainWindow* mainWindow = nullptr;
  FakeView* view = nullptr;

  void messageBox(const std::string& text, const std::string& caption, BoxIcon icon) override {
    journal_.add("application: box [" + caption + "] " + text + " (" + iconName(icon) + ")");
  }
  std::unique_ptr<MainWindowView> createMainWindow(MainWindow& window) override {
    journal_.add("application: create main window");
    auto created = std::make_unique<FakeView>(journal_);
    created->trayAvailable = trayAvailable;
    created->minimisingSeen = minimisingSeen;
    mainWindow = &window;
    view = created.get();
    return created;
  }
  void run(MainWindowView&) override {
    journal_.add("application: run");
    if (loop) loop(*mainWindow, *view);
    journal_.add("application: loop ended");
  }

 private:
  Journal& journal_;
};

}  // namespace kemto::test
