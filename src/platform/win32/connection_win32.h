// The connection service over WinInet's connection check and the system's dialler.
//
// The check and the dial block until the system answers, so each runs on a worker thread of its
// own. The worker hands its result to a mailbox shared with the connection and posts a message to
// a message-only window of the GUI thread; the callbacks stay with the connection, on the GUI
// thread, and run when the message loop (or a modal dialog's) dispatches that message.
//
// Nothing ever waits for a worker, not even the program's end: one whose dial never returns is
// ended with the process (ExitProcess, after the GUI thread's main returns or at the end of the
// session), and finds no window to tell if it returns while the process winds down.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/connection.h"
#include "platform/win32/unique_window.h"

namespace kemto {

class WinInetConnection final : public Connection {
 public:
  // Made on the GUI thread: the answers come back to the thread that made the connection.
  WinInetConnection();
  // Answers still on their way are dropped: no callback runs after this.
  ~WinInetConnection() override;
  WinInetConnection(const WinInetConnection&) = delete;
  WinInetConnection& operator=(const WinInetConnection&) = delete;

  // The window that owns whatever the dialler shows; none until set.
  void setOwner(HWND owner) { owner_ = owner; }

  void checkAvailable(std::function<void(const Availability&)> answer) override;
  // Dials the phonebook entry of that name unattended.
  void dial(const std::string& name, std::function<void(const Dialled&)> done) override;
  // Connection 0 is none: nothing to do. Otherwise InternetHangUp's answer, given during the call
  // on the GUI thread: the hang-up is the system dialler's to finish, and no worker waits for it.
  void hangUp(std::uint32_t connectionId,
              std::function<void(HangUp outcome, const std::string& reason)> done) override;

  struct Answer {
    unsigned request = 0;
    bool available = false;
    Dialled dialled;
  };
  struct Mailbox;  // what the workers share with the connection
  struct Job;      // what a worker owns

 private:
  struct Waiting {
    unsigned request;
    std::function<void(const Availability&)> checked;
    std::function<void(const Dialled&)> dialled;
  };

  struct Request {
    unsigned id;
    bool dial;  // else a check
    HWND owner;
    std::wstring entry;
  };

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // Asks the system on a worker, which posts the answer; without one, asks it here.
  void ask(const Request& request);
  static Answer answerTo(const Request& request);
  void deliverAnswers();
  // Runs the callback waiting for that answer, once.
  void deliver(const Answer& answer);

  HWND owner_ = nullptr;
  UniqueWindow window_;  // message-only, of the GUI thread
  std::shared_ptr<Mailbox> mailbox_;
  std::vector<Waiting> waiting_;
  unsigned lastRequest_ = 0;
};

}  // namespace kemto
