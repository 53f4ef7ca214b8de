// The Windows services against the system they run on: the registry, windows, the ICMP helper,
// the clock, WinInet's connection calls, keeping the computer awake and the wake timer, the shell
// and the executable's own path.
#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/autostart_win32.h"
#include "platform/win32/broadcast_window.h"
#include "platform/win32/clock_win32.h"
#include "platform/win32/connection_win32.h"
#include "platform/win32/echo_win32.h"
#include "platform/win32/executable_win32.h"
#include "platform/win32/instance_win32.h"
#include "platform/win32/launcher_win32.h"
#include "platform/win32/power_win32.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/unique_key.h"
#include "platform/win32/wide.h"

namespace kemto {
namespace {

namespace fs = std::filesystem;

// ---- run-at-logon entry

const std::wstring kRunKeyW = widen(kRunKey);

UniqueKey openRunKey() {
  UniqueKey key;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKeyW.c_str(), 0, KEY_ALL_ACCESS, key.put()),
            ERROR_SUCCESS);
  return key;
}

struct StoredValue {
  LSTATUS status = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

StoredValue storedValue(const std::string& name) {
  const UniqueKey key = openRunKey();
  StoredValue value;
  DWORD size = 0;
  value.status =
      ::RegQueryValueExW(key.get(), widen(name).c_str(), nullptr, &value.type, nullptr, &size);
  if (value.status != ERROR_SUCCESS) return value;
  value.data.resize(size);
  value.status = ::RegQueryValueExW(key.get(), widen(name).c_str(), nullptr, &value.type,
                                    value.data.data(), &size);
  value.data.resize(size);
  return value;
}

// The bytes of a REG_SZ value holding `text`, terminating NUL included.
std::vector<BYTE> regSzBytes(const std::string& text) {
  const std::wstring wide = widen(text);
  const BYTE* begin = reinterpret_cast<const BYTE*>(wide.c_str());
  return std::vector<BYTE>(begin, begin + (wide.size() + 1) * sizeof(wchar_t));
}

// Each test has a value name of its own under the real Run key and leaves no value behind.
class Win32RegistryAutostart : public testing::Test {
 protected:
  void TearDown() override {
    const UniqueKey key = openRunKey();
    for (const std::string* name : {&name_, &other_}) {
      ::RegDeleteValueW(key.get(), widen(*name).c_str());
    }
  }

  void setValue(const std::string& name, DWORD type, const void* data, DWORD size) {
    const UniqueKey key = openRunKey();
    ASSERT_EQ(::RegSetValueExW(key.get(), widen(name).c_str(), 0, type,
                               static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }

  const std::string name_ =
      std::string("kemto test ") + testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string other_ = name_ + " (other)";
  RegistryAutostart autostart_;
};

TEST_F(Win32RegistryAutostart, WritesTheBarePathAsAStringWithItsNul) {
  for (const std::string path :
       {"C:\\Program Files\\kemto\\kemto.exe", "C:\\Програми\\Кемто за нощта\\kemto.exe"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(autostart_.write(name_, path));
    EXPECT_TRUE(autostart_.exists(name_));
    const StoredValue stored = storedValue(name_);
    ASSERT_EQ(stored.status, ERROR_SUCCESS);
    EXPECT_EQ(stored.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(stored.data.size(), (widen(path).size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(stored.data, regSzBytes(path));  // replaces what the first round wrote
  }
}

TEST_F(Win32RegistryAutostart, AValueOfAnyTypeCountsAsTheEntry) {
  const DWORD number = 1;
  setValue(name_, REG_DWORD, &number, sizeof number);
  EXPECT_TRUE(autostart_.exists(name_));
  setValue(name_, REG_BINARY, nullptr, 0);
  EXPECT_TRUE(autostart_.exists(name_));
  EXPECT_FALSE(autostart_.exists(other_));
}

TEST_F(Win32RegistryAutostart, RemoveDeletesOnlyThatValueAndIsSilentWhenItIsMissing) {
  ASSERT_TRUE(autostart_.write(name_, "C:\\kemto.exe"));
  ASSERT_TRUE(autostart_.write(other_, "C:\\other.exe"));
  autostart_.remove(name_);
  EXPECT_FALSE(autostart_.exists(name_));
  EXPECT_EQ(storedValue(name_).status, ERROR_FILE_NOT_FOUND);
  autostart_.remove(name_);  // missing now
  EXPECT_FALSE(autostart_.exists(name_));
  EXPECT_EQ(storedValue(other_).data, regSzBytes("C:\\other.exe"));
}

TEST(Win32RegistryAutostartMissingKey, HoldsNoEntryTakesNoneAndIsNeverCreated) {
  const std::string subkey = "SOFTWARE\\kemto test\\no such key";
  RegistryAutostart autostart(subkey);
  EXPECT_FALSE(autostart.write("kemto", "C:\\kemto.exe"));
  EXPECT_FALSE(autostart.exists("kemto"));
  autostart.remove("kemto");
  UniqueKey key;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, widen("SOFTWARE\\kemto test").c_str(), 0, KEY_READ,
                            key.put()),
            ERROR_FILE_NOT_FOUND);
}

// ---- running instance

LRESULT CALLBACK plainWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  return ::DefWindowProcW(window, message, w, l);
}

class WindowClass {
 public:
  explicit WindowClass(const wchar_t* name, WNDPROC procedure = plainWindowProc) : name_(name) {
    WNDCLASSW type{};
    type.lpfnWndProc = procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = name;
    atom_ = ::RegisterClassW(&type);
  }
  ~WindowClass() {
    if (atom_ != 0) ::UnregisterClassW(name_, ::GetModuleHandleW(nullptr));
  }
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;
  explicit operator bool() const { return atom_ != 0; }

 private:
  const wchar_t* name_;
  ATOM atom_ = 0;
};

class Window {
 public:
  // A hidden top-level window; where the system has no display for one (Wine without an X
  // server), a message-only window, which Wine's FindWindow finds as well.
  explicit Window(const wchar_t* className) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    window_ = ::CreateWindowExW(0, className, L"kemto", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                nullptr, nullptr, instance, nullptr);
    if (window_ == nullptr) {
      window_ = ::CreateWindowExW(0, className, L"kemto", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, nullptr);
    }
  }
  ~Window() { reset(); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  explicit operator bool() const { return window_ != nullptr; }
  void reset() {
    if (window_ != nullptr) ::DestroyWindow(window_);
    window_ = nullptr;
  }

 private:
  HWND window_ = nullptr;
};

TEST(Win32WindowClassInstance, IsTheWindowOfClassTKemtorForAsLongAsItExists) {
  WindowClassInstance instance;
  ASSERT_FALSE(instance.otherExists()) << "a TKemtor window exists before the test made one";
  const WindowClass type(L"TKemtor");
  ASSERT_TRUE(type);
  Window window(L"TKemtor");
  ASSERT_TRUE(window);
  EXPECT_TRUE(instance.otherExists());
  window.reset();
  EXPECT_FALSE(instance.otherExists());
}

TEST(Win32WindowClassInstance, AWindowOfAnotherClassIsNoInstance) {
  const WindowClass type(L"TKemtorX");
  ASSERT_TRUE(type);
  const Window window(L"TKemtorX");
  ASSERT_TRUE(window);
  EXPECT_FALSE(WindowClassInstance().otherExists());
  EXPECT_FALSE(WindowClassInstance().bringForward());
}

// How often a window of class "TKemtor" of this process heard the request to come forward.
std::atomic<int> timesBroughtForward{0};

LRESULT CALLBACK comingForwardWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == ::RegisterWindowMessageW(kBringForwardMessage)) {
    ++timesBroughtForward;
    return kCameForward;
  }
  return ::DefWindowProcW(window, message, w, l);
}

// A window of class "TKemtor" on a thread of its own that answers nothing until it is let go.
class WindowThatDoesNotAnswer {
 public:
  WindowThatDoesNotAnswer()
      : thread_([this] {
          const WindowClass type(L"TKemtor", comingForwardWindowProc);
          Window window(L"TKemtor");
          made_.set_value(static_cast<bool>(window));
          letGo_.get_future().wait();  // no message is taken meanwhile
        }) {}
  ~WindowThatDoesNotAnswer() {
    letGo_.set_value();
    thread_.join();
  }
  WindowThatDoesNotAnswer(const WindowThatDoesNotAnswer&) = delete;
  WindowThatDoesNotAnswer& operator=(const WindowThatDoesNotAnswer&) = delete;
  bool made() { return made_.get_future().get(); }

 private:
  std::promise<bool> made_;
  std::promise<void> letGo_;
  std::thread thread_;
};

TEST(Win32WindowClassInstance, BringsTheWindowForwardAndReturnsOnceItHasAnswered) {
  WindowClassInstance instance;
  EXPECT_FALSE(instance.bringForward()) << "no window, nothing to bring forward";
  {
    const WindowClass type(L"TKemtor", comingForwardWindowProc);
    ASSERT_TRUE(type);
    const Window window(L"TKemtor");
    ASSERT_TRUE(window);
    timesBroughtForward = 0;
    EXPECT_TRUE(instance.bringForward());
    EXPECT_EQ(timesBroughtForward, 1) << "bringForward returned before the window had answered";
  }
  {
    // A window of the class that does not know the request.
    const WindowClass type(L"TKemtor");
    ASSERT_TRUE(type);
    const Window window(L"TKemtor");
    ASSERT_TRUE(window);
    EXPECT_FALSE(instance.bringForward());
  }
}

TEST(Win32WindowClassInstance, AWindowThatDoesNotAnswerIsGivenUpWithinTheBound) {
  WindowThatDoesNotAnswer window;
  ASSERT_TRUE(window.made());
  timesBroughtForward = 0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(WindowClassInstance().bringForward());
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_LT(waited, std::chrono::milliseconds(WindowClassInstance::kAnswerBoundMs) +
                        std::chrono::seconds(20))
      << "the second start waited far beyond its bound for a window that does not answer";
  EXPECT_EQ(timesBroughtForward, 0);
}

// ---- ICMP echo

using Result = Echo::Result;
constexpr int kTimeoutMs = 1000;

// Wine's ICMP helper sends through raw sockets (root) or ping sockets (a group in
// net.ipv4.ping_group_range); without either it refuses every request with ERROR_ACCESS_DENIED.
bool icmpRefusedHere() {
  const HANDLE icmp = ::IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return false;
  char request[8] = "kemto";
  unsigned char reply[sizeof(ICMP_ECHO_REPLY) + sizeof request + 8];
  const DWORD replies = ::IcmpSendEcho(icmp, htonl(INADDR_LOOPBACK), request, sizeof request,
                                       nullptr, reply, sizeof reply, kTimeoutMs);
  const DWORD error = ::GetLastError();
  ::IcmpCloseHandle(icmp);
  return replies == 0 && error == ERROR_ACCESS_DENIED;
}

#define SKIP_WHEN_ICMP_IS_REFUSED()                                                      \
  if (icmpRefusedHere())                                                                 \
  GTEST_SKIP() << "the ICMP helper is refused here (Wine as a user without raw sockets " \
                  "or ping sockets)"

TEST(Win32IcmpServiceEcho, LoopbackAnswers) {
  SKIP_WHEN_ICMP_IS_REFUSED();
  IcmpServiceEcho echo;
  EXPECT_EQ(echo.echo("127.0.0.1", 1, kTimeoutMs), Result::reply);
}

TEST(Win32IcmpServiceEcho, Ipv6LoopbackAnswers) {
  IcmpServiceEcho echo;
  const Result result = echo.echo("::1", 1, kTimeoutMs);
  const HANDLE probe = ::Icmp6CreateFile();
  const DWORD error = ::GetLastError();
  if (probe == INVALID_HANDLE_VALUE) {
    // Wine (8.0) has no ICMPv6 in its ICMP helper: the handle cannot be made, which is an error.
    EXPECT_EQ(result, Result::error);
    GTEST_SKIP() << "Icmp6CreateFile fails here (error " << error << ", " << systemMessage(error)
                 << "); ::1 gives Result::error as it must when the handle cannot be made";
  }
  ::IcmpCloseHandle(probe);
  EXPECT_EQ(result, Result::reply);
}

TEST(Win32IcmpServiceEcho, AnUnresolvableNameIsAnError) {
  IcmpServiceEcho echo;
  for (const char* host : {"no-such-host.invalid", ""}) {
    EXPECT_EQ(echo.echo(host, 1, kTimeoutMs), Result::error) << "'" << host << "'";
  }
}

TEST(Win32IcmpServiceEcho, ManyThreadsAtOnceEachGetTheirReply) {
  SKIP_WHEN_ICMP_IS_REFUSED();
  IcmpServiceEcho echo;
  constexpr int kThreads = 8;
  std::vector<Result> results(kThreads * 3, Result::error);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&echo, &results, t] {
      for (int i = 0; i < 3; ++i) results[t * 3 + i] = echo.echo("127.0.0.1", 1, kTimeoutMs);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], Result::reply) << i;
}

// A name that does not resolve yet: an error, and once it resolves the very next echo replies.
// The keep-alive goes on after errors, so nothing of a failed look-up may stay behind. Runs where
// KEMTO_TEST_HOSTS names a hosts file that this process's system reads as its own (the
// hosts-file script bind-mounts it over /etc/hosts in a mount namespace of the test's own).
TEST(Win32IcmpServiceEcho, ResolvesTheNameAfreshAfterAFailedLookUp) {
  wchar_t hosts[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"KEMTO_TEST_HOSTS", hosts, MAX_PATH) == 0) {
    GTEST_SKIP() << "no private hosts file (KEMTO_TEST_HOSTS); the hosts-file script gives one";
  }
  SKIP_WHEN_ICMP_IS_REFUSED();
  const std::string name = "kemto-later-" + std::to_string(::GetCurrentProcessId()) + ".test";
  IcmpServiceEcho echo;
  ASSERT_EQ(echo.echo(name, 1, kTimeoutMs), Result::error) << name << " resolves before the test";
  {
    std::ofstream file(fs::path(hosts), std::ios::binary | std::ios::app);
    file << "\n127.0.0.1 " << name << "\n";
    ASSERT_TRUE(file.flush()) << "cannot write the private hosts file";
  }
  EXPECT_EQ(echo.echo(name, 2, kTimeoutMs), Result::reply)
      << name << " resolves now, but the echo did not reach it";
}

struct EchoCase {
  unsigned long replies, status, lastError;
  Result expected;
};

TEST(Win32IcmpServiceEcho, JudgesTheHelpersAnswer) {
  const EchoCase cases[] = {
      {1, IP_SUCCESS, ERROR_SUCCESS, Result::reply},
      {1, IP_REQ_TIMED_OUT, ERROR_SUCCESS, Result::timeout},
      {1, IP_DEST_HOST_UNREACHABLE, ERROR_SUCCESS, Result::error},
      {1, IP_TTL_EXPIRED_TRANSIT, ERROR_SUCCESS, Result::error},
      {0, IP_SUCCESS, IP_REQ_TIMED_OUT, Result::timeout},
      {0, IP_SUCCESS, ERROR_TIMEOUT, Result::timeout},
      {0, IP_SUCCESS, IP_DEST_NET_UNREACHABLE, Result::error},
      {0, IP_SUCCESS, IP_BUF_TOO_SMALL, Result::error},
      {0, IP_SUCCESS, ERROR_INVALID_PARAMETER, Result::error},
  };
  for (const EchoCase& c : cases) {
    EXPECT_EQ(echoResult(c.replies, c.status, c.lastError), c.expected)
        << c.replies << " replies, status " << c.status << ", last error " << c.lastError;
  }
}

// ---- connection check, dial and hang-up

// Runs this thread's messages until `done` holds or `boundMs` have passed; false on time-out.
template <class Done>
bool pumpUntil(Done done, DWORD boundMs = 30000) {
  const ULONGLONG deadline = ::GetTickCount64() + boundMs;
  for (;;) {
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (done()) return true;
    if (::GetTickCount64() >= deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

// Runs this thread's messages for that long, so that an answer given twice would show.
void pumpFor(DWORD ms) {
  pumpUntil([] { return false; }, ms);
}

// What one request heard: how often, on which thread, and the last answer.
template <class Answer>
struct Heard {
  int times = 0;
  DWORD thread = 0;
  Answer answer{};

  auto callback() {
    return [this](const Answer& a) {
      ++times;
      thread = ::GetCurrentThreadId();
      answer = a;
    };
  }
};

// Wine's check says the machine is on line, and its InternetDial returns 0 without dialling, so
// what can be seen here is how the answers come back, not a real dial.
TEST(Win32WinInetConnection, EveryRequestIsAnsweredOnceOnTheGuiThreadThroughTheMessageLoop) {
  WinInetConnection connection;
  Heard<Connection::Availability> firstCheck, secondCheck;
  Heard<Connection::Dialled> dial;
  connection.checkAvailable(firstCheck.callback());
  connection.dial("нощна линия", dial.callback());
  connection.checkAvailable(secondCheck.callback());
  EXPECT_EQ(firstCheck.times + secondCheck.times + dial.times, 0)
      << "answered during the call: the system was asked on the GUI thread";

  ASSERT_TRUE(pumpUntil([&] { return firstCheck.times && secondCheck.times && dial.times; }))
      << "not every request was answered within 30 s";
  pumpFor(500);
  const DWORD gui = ::GetCurrentThreadId();
  for (const auto* heard : {&firstCheck, &secondCheck}) {
    EXPECT_EQ(heard->times, 1);
    EXPECT_EQ(heard->thread, gui);
    EXPECT_TRUE(heard->answer.available);
    EXPECT_EQ(heard->answer.notChecked, "") << "the system is always asked here";
  }
  EXPECT_EQ(dial.times, 1);
  EXPECT_EQ(dial.thread, gui);
  EXPECT_TRUE(dial.answer.up) << dial.answer.reason;
}

TEST(Win32WinInetConnection, AnAnswerThatComesAfterTheConnectionIsGoneIsDropped) {
  Heard<Connection::Availability> check;
  Heard<Connection::Dialled> dial;
  {
    WinInetConnection connection;
    connection.checkAvailable(check.callback());
    connection.dial("нощна линия", dial.callback());
  }
  // The workers finish meanwhile and find nobody to tell.
  pumpFor(2000);
  EXPECT_EQ(check.times, 0);
  EXPECT_EQ(dial.times, 0);

  // A connection made after it gets its own answers, and only those.
  WinInetConnection again;
  Heard<Connection::Availability> later;
  again.checkAvailable(later.callback());
  ASSERT_TRUE(pumpUntil([&] { return later.times > 0; })) << "no answer within 30 s";
  pumpFor(300);
  EXPECT_EQ(later.times, 1);
  EXPECT_EQ(check.times, 0);
}

TEST(Win32WinInetConnection, AnAnswerMayAskForTheNextRequest) {
  WinInetConnection connection;
  Heard<Connection::Dialled> dial;
  int checks = 0;
  connection.checkAvailable([&](const Connection::Availability&) {
    ++checks;
    connection.dial("нощна линия", dial.callback());
  });
  ASSERT_TRUE(pumpUntil([&] { return dial.times > 0; })) << "the dial asked for in an answer "
                                                            "was not answered within 30 s";
  pumpFor(300);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(dial.times, 1);
}

// What one hang-up heard, and whether it was still inside the call.
struct HungUp {
  int times = 0;
  bool duringTheCall = false;
  DWORD thread = 0;
  Connection::HangUp outcome = Connection::HangUp::failed;
  std::string reason = "(not told)";
};

HungUp hangUpAndPump(WinInetConnection& connection, std::uint32_t connectionId) {
  HungUp heard;
  bool inCall = true;
  connection.hangUp(connectionId, [&](Connection::HangUp outcome, const std::string& reason) {
    ++heard.times;
    heard.duringTheCall = inCall;
    heard.thread = ::GetCurrentThreadId();
    heard.outcome = outcome;
    heard.reason = reason;
  });
  inCall = false;
  pumpFor(300);  // an answer told twice would show
  return heard;
}

TEST(Win32WinInetConnection, HangingUpConnectionZeroIsNothingToDoToldDuringTheCall) {
  WinInetConnection connection;
  const HungUp heard = hangUpAndPump(connection, 0);
  EXPECT_EQ(heard.times, 1);
  EXPECT_TRUE(heard.duringTheCall);
  EXPECT_EQ(heard.outcome, Connection::HangUp::nothingToDo);
  EXPECT_EQ(heard.reason, "");
}

// Wine's InternetHangUp hangs up nothing that can be seen; what shows is the answer's way: once,
// on the GUI thread, during the call, with a reason exactly when it failed.
TEST(Win32WinInetConnection, HangingUpALineIsAnsweredOnceDuringTheCall) {
  WinInetConnection connection;
  for (const std::uint32_t line : {1u, 0x7fffffffu, 0xffffffffu}) {
    SCOPED_TRACE(line);
    const HungUp heard = hangUpAndPump(connection, line);
    EXPECT_EQ(heard.times, 1);
    EXPECT_TRUE(heard.duringTheCall);
    EXPECT_EQ(heard.thread, ::GetCurrentThreadId());
    EXPECT_NE(heard.outcome, Connection::HangUp::nothingToDo) << "a line is something to do";
    EXPECT_EQ(heard.outcome == Connection::HangUp::failed, !heard.reason.empty()) << heard.reason;
  }
}

// ---- clock

SYSTEMTIME systemTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0,
                      WORD second = 0, WORD millisecond = 0) {
  SYSTEMTIME time{};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = millisecond;
  return time;
}

TEST(Win32Clock, CountsDaysFromThe30thOfDecember1899) {
  EXPECT_EQ(toDateTime(systemTime(1899, 12, 30)), 0.0);
  EXPECT_EQ(toDateTime(systemTime(1900, 3, 1)), 61.0);  // 1900 was no leap year
  EXPECT_EQ(toDateTime(systemTime(2003, 8, 15)), 37848.0);
  EXPECT_EQ(toDateTime(systemTime(2026, 12, 16, 12)), 46372.5);
  EXPECT_DOUBLE_EQ(toDateTime(systemTime(2003, 8, 15, 23, 59, 59, 999)),
                   37848.0 + 86399999.0 / 86400000.0);
}

bool sameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

std::string shown(const SYSTEMTIME& t) {
  return std::to_string(t.wYear) + "-" + std::to_string(t.wMonth) + "-" + std::to_string(t.wDay) +
         " " + std::to_string(t.wHour) + ":" + std::to_string(t.wMinute) + ":" +
         std::to_string(t.wSecond) + "." + std::to_string(t.wMilliseconds) + " (weekday " +
         std::to_string(t.wDayOfWeek) + ")";
}

TEST(Win32Clock, GivesTheSystemTimeOfADateTimeToTheMillisecond) {
  struct Case {
    DateTime value;
    SYSTEMTIME expected;
    WORD dayOfWeek;  // 0 is Sunday
  };
  const Case cases[] = {
      {0.0, systemTime(1899, 12, 30), 6},
      {EncodeTime(2, 0, 1, 0), systemTime(1899, 12, 30, 2, 0, 1), 6},  // a time of day alone
      {37848.0 + 86399999.0 / 86400000.0, systemTime(2003, 8, 15, 23, 59, 59, 999), 5},
      {46372.5, systemTime(2026, 12, 16, 12), 3},
      {61.0, systemTime(1900, 3, 1), 4},
      {-0.75, systemTime(1899, 12, 29, 6), 5},  // a day before the first, and a time on it
      {-200000.0, systemTime(1601, 1, 1), 1},   // before the system's calendar: its first day
  };
  for (const Case& c : cases) {
    const SYSTEMTIME got = toSystemTime(c.value);
    EXPECT_TRUE(sameTime(got, c.expected)) << c.value << " gave " << shown(got);
    EXPECT_EQ(got.wDayOfWeek, c.dayOfWeek) << c.value << " gave " << shown(got);
  }
  // Both ways: every millisecond of the day survives, also the last one.
  for (const SYSTEMTIME& time :
       {systemTime(2026, 12, 17, 1, 59, 59, 1), systemTime(2026, 12, 17, 23, 59, 59, 999),
        systemTime(2000, 2, 29, 0, 0, 0, 0)}) {
    const SYSTEMTIME again = toSystemTime(toDateTime(time));
    EXPECT_TRUE(sameTime(again, time)) << shown(time) << " came back as " << shown(again);
  }
}

TEST(Win32Clock, GivesTheLocalTimeWithMilliseconds) {
  Win32Clock clock;
  SYSTEMTIME before{}, after{};
  ::GetLocalTime(&before);
  const DateTime now = clock.now();
  ::GetLocalTime(&after);
  EXPECT_LE(toDateTime(before), now);
  EXPECT_LE(now, toDateTime(after));
}

long long milliseconds(DateTime value) { return std::llround(value * kMillisecondsPerDay); }

SYSTEMTIME universalNow() {
  FILETIME ticks{};
  ::GetSystemTimeAsFileTime(&ticks);
  SYSTEMTIME time{};
  ::FileTimeToSystemTime(&ticks, &time);
  return time;
}

TEST(Win32Clock, ReadsEveryClockAtOnce) {
  Win32Clock clock;
  const SYSTEMTIME utcBefore = universalNow();
  SYSTEMTIME localBefore{};
  ::GetLocalTime(&localBefore);
  const ULONGLONG ticksBefore = ::GetTickCount64();
  const ClockReading reading = clock.read();
  const ULONGLONG ticksAfter = ::GetTickCount64();
  SYSTEMTIME localAfter{};
  ::GetLocalTime(&localAfter);
  const SYSTEMTIME utcAfter = universalNow();

  EXPECT_LE(toDateTime(utcBefore), reading.utc);
  EXPECT_LE(reading.utc, toDateTime(utcAfter));
  EXPECT_EQ(toDateTime(toSystemTime(reading.utc)), reading.utc)
      << "the universal time is not a whole millisecond";
  EXPECT_LE(toDateTime(localBefore), reading.local);
  EXPECT_LE(reading.local, toDateTime(localAfter));
  EXPECT_LE(static_cast<long long>(ticksBefore), reading.elapsedMs);
  EXPECT_LE(reading.elapsedMs, static_cast<long long>(ticksAfter));
}

// The schedule finds the moment a watched time was passed through localAt: it must agree with the
// local time that read() gives, to the millisecond, at every reading.
TEST(Win32Clock, TheLocalTimeOfAReadingIsTheLocalTimeAtItsUniversalTime) {
  Win32Clock clock;
  long long differing = 0;
  ClockReading first, last;
  for (int i = 0; i < 2000; ++i) {
    const ClockReading reading = clock.read();
    if (i == 0) first = reading;
    last = reading;
    const DateTime local = clock.localAt(reading.utc);
    if (local != reading.local && ++differing <= 3) {
      ADD_FAILURE() << "read() gave " << milliseconds(reading.local) << " ms local, localAt() "
                    << milliseconds(local) << " ms, for " << milliseconds(reading.utc)
                    << " ms universal";
    }
    if (i % 500 == 0) ::Sleep(3);  // readings across more than one tick of the system clock
  }
  EXPECT_EQ(differing, 0);
  EXPECT_LE(first.utc, last.utc);
  // The local time is the universal time and the zone's offset, a whole number of minutes.
  const long long offsetMs = milliseconds(last.local) - milliseconds(last.utc);
  EXPECT_EQ(offsetMs % 60000, 0) << offsetMs;
  const DateTime now = clock.now();
  EXPECT_LE(last.local, now);
}

BOOL WINAPI awakeFor90SecondsAndALittle(PULONGLONG time) {
  *time = 900000000ULL + 9999;  // 100 ns units: just under a millisecond more
  return TRUE;
}
BOOL WINAPI refusesToTell(PULONGLONG) { return FALSE; }

TEST(Win32Clock, CountsTheTimeAwakeWhereTheSystemCanAndTheTicksElsewhere) {
  struct Case {
    UnbiasedTimeQuery query;
    long long elapsedMs, expected;
    const char* what;
  };
  const Case cases[] = {
      {awakeFor90SecondsAndALittle, 1234, 90000, "the system's count, whole milliseconds"},
      {nullptr, 1234, 1234, "no such count (Windows Vista): the ticks"},
      {refusesToTell, 1234, 1234, "a count that fails: the ticks"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(awakeMilliseconds(c.query, c.elapsedMs), c.expected) << c.what;
  }
}

TEST(Win32Clock, BothClocksThatNobodySetsGoOn) {
  Win32Clock clock;
  using Query = BOOL(WINAPI*)(PULONGLONG);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "QueryUnbiasedInterruptTime")));
  ULONGLONG before = 0, after = 0;
  if (query != nullptr) query(&before);
  const ClockReading first = clock.read();
  if (query != nullptr) query(&after);
  ::Sleep(250);
  const ClockReading second = clock.read();
  if (query != nullptr) {
    EXPECT_LE(static_cast<long long>(before / 10000), first.awakeMs);
    EXPECT_LE(first.awakeMs, static_cast<long long>(after / 10000));
  } else {
    EXPECT_EQ(first.awakeMs, first.elapsedMs);
  }
  // Lower bounds only: the ticks come every 16 ms or so, and a loaded machine may sleep longer.
  EXPECT_GE(second.elapsedMs - first.elapsedMs, 200);
  EXPECT_GE(second.awakeMs - first.awakeMs, 200);
}

// The zone's rules, summer time included, in the zone that KEMTO_TEST_ZONE names; ctest runs it
// with TZ=Europe/Sofia, whose clock springs from 03:00 to 04:00 on 28 March 2027 (01:00 UTC) and
// falls back from 04:00 to 03:00 on 31 October 2027 (01:00 UTC).
TEST(Win32ClockZone, FollowsSummerTimeInEuropeSofia) {
  wchar_t zone[64] = {};
  if (::GetEnvironmentVariableW(L"KEMTO_TEST_ZONE", zone, 64) == 0 ||
      std::wstring(zone) != L"Europe/Sofia") {
    GTEST_SKIP() << "not in the zone Europe/Sofia (KEMTO_TEST_ZONE); ctest runs it there";
  }
  struct Case {
    SYSTEMTIME utc, local;
  };
  const Case cases[] = {
      {systemTime(2027, 1, 15, 12), systemTime(2027, 1, 15, 14)},
      {systemTime(2027, 3, 28, 0, 59, 59, 999), systemTime(2027, 3, 28, 2, 59, 59, 999)},
      {systemTime(2027, 3, 28, 1), systemTime(2027, 3, 28, 4)},
      {systemTime(2027, 7, 1, 21, 30), systemTime(2027, 7, 2, 0, 30)},
      {systemTime(2027, 10, 31, 0, 59, 59, 999), systemTime(2027, 10, 31, 3, 59, 59, 999)},
      {systemTime(2027, 10, 31, 1), systemTime(2027, 10, 31, 3)},
      {systemTime(2027, 12, 31, 22, 0, 0, 1), systemTime(2028, 1, 1, 0, 0, 0, 1)},
  };
  Win32Clock clock;
  for (const Case& c : cases) {
    const DateTime local = clock.localAt(toDateTime(c.utc));
    EXPECT_TRUE(sameTime(toSystemTime(local), c.local))
        << shown(c.utc) << " UTC gave " << shown(toSystemTime(local));
  }
}

// ---- shutdown

// ---- the system's words for an error

// Whether this runs under Wine, whose ntdll says its version.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// FormatMessage's own text for the code, as the system gives it, without its line end; empty
// where it has none.
std::string formatMessageText(DWORD error) {
  wchar_t text[512] = {};
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, 512, nullptr);
  while (length > 0 &&
         (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) {
    --length;
  }
  return narrow(std::wstring(text, length));
}

TEST(Win32SystemMessage, IsTheSystemsOwnTextWhereItHasOne) {
  // The errors that the settings file's boxes and the launch show.
  for (const DWORD error : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
                            ERROR_SHARING_VIOLATION, ERROR_DISK_FULL}) {
    const std::string system = formatMessageText(error);
    ASSERT_NE(system, "") << "the system has no text for " << error << " here";
    EXPECT_EQ(systemMessage(error), system) << error;
  }
}

TEST(Win32SystemMessage, ACodeTheSystemHasNoTextForIsNamedInTheProgramsOwnWords) {
  struct Case {
    DWORD error;
    const char* text;
  } const cases[] = {
      // A code with the customer bit: no system has a text for it.
      {0x20000123, "системна грешка 536871203 (системата не дава описание)"},
      // ERROR_TIMER_RESUME_IGNORED: Wine's wake timer answers it, and Wine 8 has no text for it.
      {722, "системна грешка 722 (системата не дава описание)"},
  };
  for (const Case& c : cases) {
    if (formatMessageText(c.error) != "") {
      std::cout << "the system has a text for " << c.error << ": " << formatMessageText(c.error)
                << "\n";
      continue;
    }
    EXPECT_EQ(systemMessage(c.error), c.text);
  }
  EXPECT_EQ(formatMessageText(0x20000123), "") << "a customer code with a system text";
  if (underWine()) {
    EXPECT_EQ(formatMessageText(722), "") << "Wine has a text for 722 now: this case tells nothing";
  }
}

TEST(Win32ShutdownPath, NtFourAndFromFiveOnInitiateTheRestExitWindows) {
  struct Case {
    unsigned long major, minor;
    ShutdownPath expected;
  };
  const Case cases[] = {
      {3, 51, ShutdownPath::exitWindows}, {4, 0, ShutdownPath::initiate},
      {4, 10, ShutdownPath::exitWindows}, {4, 90, ShutdownPath::exitWindows},
      {5, 0, ShutdownPath::initiate},     {5, 1, ShutdownPath::initiate},
      {6, 1, ShutdownPath::initiate},     {10, 0, ShutdownPath::initiate},
      {0, 0, ShutdownPath::exitWindows},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shutdownPath(c.major, c.minor), c.expected) << c.major << "." << c.minor;
  }
}

// ---- keeping the computer awake

// Stand-ins for Windows 7's power requests, with real handles (events) whose closing shows: Wine 8
// has the three functions, but its PowerCreateRequest fails (ERROR_CALL_NOT_IMPLEMENTED).
struct PowerRequestLog {
  std::vector<std::string> calls;  // "create REASON", "set #N", "clear #N", in order
  std::vector<HANDLE> made;
  // Set: the call fails with this last error (ERROR_SUCCESS: without saying why).
  std::optional<DWORD> createFails;
  std::optional<DWORD> setFails;
};
PowerRequestLog requestLog;

std::string requestName(HANDLE request) {
  for (size_t i = 0; i < requestLog.made.size(); ++i) {
    if (requestLog.made[i] == request) return "#" + std::to_string(i + 1);
  }
  return "(a handle the stand-in did not make)";
}

HANDLE WINAPI createStandIn(PREASON_CONTEXT context) {
  const bool simple = context != nullptr && context->Version == POWER_REQUEST_CONTEXT_VERSION &&
                      context->Flags == POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  requestLog.calls.push_back("create " + (simple ? narrow(context->Reason.SimpleReasonString)
                                                 : std::string("(no simple reason)")));
  if (requestLog.createFails) {
    ::SetLastError(*requestLog.createFails);
    return INVALID_HANDLE_VALUE;
  }
  requestLog.made.push_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return requestLog.made.back();
}

BOOL WINAPI setStandIn(HANDLE request, POWER_REQUEST_TYPE type) {
  requestLog.calls.push_back("set " + requestName(request) +
                             (type == PowerRequestSystemRequired ? "" : " (another type)"));
  if (!requestLog.setFails) return TRUE;
  ::SetLastError(*requestLog.setFails);
  return FALSE;
}

BOOL WINAPI clearStandIn(HANDLE request, POWER_REQUEST_TYPE type) {
  requestLog.calls.push_back("clear " + requestName(request) +
                             (type == PowerRequestSystemRequired ? "" : " (another type)"));
  return TRUE;
}

constexpr PowerRequestCalls kStandIns{createStandIn, setStandIn, clearStandIn};

bool isOpen(HANDLE handle) {
  DWORD flags = 0;
  return handle != nullptr && ::GetHandleInformation(handle, &flags) != FALSE;
}

// Whether this thread keeps the system running, as the system answers a call that asks for
// nothing lasting (without ES_CONTINUOUS, which leaves the lasting state as it is).
bool threadKeepsSystemRunning() {
  const EXECUTION_STATE state = ::SetThreadExecutionState(ES_SYSTEM_REQUIRED);
  return (state & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED)) == (ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

// What one keepAwake heard: the answers, the thread each came on, and whether one came inside a
// call of the test's.
struct ToldAwake {
  std::vector<Power::KeptAwake> answers;
  std::vector<DWORD> threads;
  bool duringACall = false;

  std::function<void(const Power::KeptAwake&)> callback(const bool& inCall) {
    return [this, &inCall](const Power::KeptAwake& answer) {
      answers.push_back(answer);
      threads.push_back(::GetCurrentThreadId());
      duringACall = duringACall || inCall;
    };
  }
};

std::string shown(const std::vector<Power::KeptAwake>& answers) {
  std::string text;
  for (const Power::KeptAwake& answer : answers) {
    text += "[" + answer.by + (answer.held ? " held" : " refused: " + answer.failure) + "] ";
  }
  return text.empty() ? "nothing" : text;
}

class Win32PowerKeepAwake : public testing::Test {
 protected:
  void SetUp() override {
    requestLog = PowerRequestLog{};
    ::SetThreadExecutionState(ES_CONTINUOUS);  // the thread's ordinary state
  }
  void TearDown() override {
    for (const HANDLE left : requestLog.made) {
      EXPECT_FALSE(isOpen(left)) << "request " << requestName(left) << " outlived its service";
    }
    ::SetThreadExecutionState(ES_CONTINUOUS);
  }

  // Asks, and checks that nothing was told inside the call.
  void keepAwake(WindowsPower& power, const std::string& why, ToldAwake& told) {
    inCall_ = true;
    power.keepAwake(why, told.callback(inCall_));
    inCall_ = false;
    EXPECT_TRUE(told.answers.empty()) << "told during the call: " << shown(told.answers);
  }

  // Runs the loop until `told` has that many answers, and a little longer.
  void awaitAnswers(ToldAwake& told, size_t count) {
    EXPECT_TRUE(pumpUntil([&] { return told.answers.size() >= count; }))
        << "not told within 30 s; heard " << shown(told.answers);
    pumpFor(200);
    EXPECT_EQ(told.answers.size(), count) << shown(told.answers);
    EXPECT_FALSE(told.duringACall);
    for (const DWORD thread : told.threads) EXPECT_EQ(thread, ::GetCurrentThreadId());
  }

  bool inCall_ = false;
  const std::string night_ = "kemto: нощна сесия до 06:00:00";
  const std::string later_ = "kemto: нощна сесия до 07:30:00";
};

TEST_F(Win32PowerKeepAwake, ARequestForTheReasonHoldsUntilLetSleepClearsAndClosesIt) {
  WindowsPower power(kStandIns);
  ToldAwake told;
  keepAwake(power, night_, told);
  EXPECT_EQ(requestLog.calls, (std::vector<std::string>{"create " + night_, "set #1"}));
  ASSERT_EQ(requestLog.made.size(), 1u);
  EXPECT_EQ(power.powerRequest(), requestLog.made[0]);
  EXPECT_TRUE(isOpen(requestLog.made[0]));
  EXPECT_FALSE(power.holdsExecutionState());
  EXPECT_FALSE(threadKeepsSystemRunning()) << "the execution state was set beside the request";

  awaitAnswers(told, 1);
  ASSERT_EQ(told.answers.size(), 1u);
  EXPECT_EQ(told.answers[0].by, "PowerSetRequest");
  EXPECT_TRUE(told.answers[0].held);
  EXPECT_EQ(told.answers[0].failure, "");

  power.letSleep();
  EXPECT_EQ(requestLog.calls.back(), "clear #1");
  EXPECT_FALSE(isOpen(requestLog.made[0])) << "the request was cleared but not closed";
  EXPECT_EQ(power.powerRequest(), nullptr);
  const size_t calls = requestLog.calls.size();
  power.letSleep();  // nothing held
  EXPECT_EQ(requestLog.calls.size(), calls);
}

TEST_F(Win32PowerKeepAwake, ANewReasonIsHeldBeforeTheOldRequestIsGivenBack) {
  ToldAwake first, second;
  {
    WindowsPower power(kStandIns);
    keepAwake(power, night_, first);
    keepAwake(power, later_, second);
    EXPECT_EQ(requestLog.calls, (std::vector<std::string>{"create " + night_, "set #1",
                                                          "create " + later_, "set #2",
                                                          "clear #1"}));
    ASSERT_EQ(requestLog.made.size(), 2u);
    EXPECT_FALSE(isOpen(requestLog.made[0])) << "the old request is still open";
    EXPECT_TRUE(isOpen(requestLog.made[1]));
    EXPECT_EQ(power.powerRequest(), requestLog.made[1]);
    // Each call's own callback hears its own answer.
    awaitAnswers(first, 1);
    awaitAnswers(second, 1);
    for (const ToldAwake* told : {&first, &second}) {
      ASSERT_EQ(told->answers.size(), 1u);
      EXPECT_EQ(told->answers[0].by, "PowerSetRequest");
      EXPECT_TRUE(told->answers[0].held);
    }
  }
  // The service gone, nothing it held is left.
  EXPECT_EQ(requestLog.calls.back(), "clear #2");
  EXPECT_FALSE(isOpen(requestLog.made[1]));
}

TEST_F(Win32PowerKeepAwake, WhereTheSystemRefusesARequestTheExecutionStateHoldsUntilOneComes) {
  struct Case {
    std::optional<DWORD> createFails, setFails;
    std::vector<std::string> calls;
    std::string failure;  // the call that failed, then the system's words
    const char* what;
  } const cases[] = {
      {ERROR_ACCESS_DENIED,
       std::nullopt,
       {"create " + night_},
       "PowerCreateRequest: " + systemMessage(ERROR_ACCESS_DENIED),
       "no request is made"},
      {std::nullopt,
       ERROR_INVALID_PARAMETER,
       {"create " + night_, "set #1"},
       "PowerSetRequest: " + systemMessage(ERROR_INVALID_PARAMETER),
       "the request made is not set"},
      {DWORD{ERROR_SUCCESS},
       std::nullopt,
       {"create " + night_},
       "PowerCreateRequest: системата отказа, без да посочи причина",
       "no request is made, and the system does not say why"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    requestLog = PowerRequestLog{};
    requestLog.createFails = c.createFails;
    requestLog.setFails = c.setFails;
    ToldAwake refused, held;
    WindowsPower power(kStandIns);
    keepAwake(power, night_, refused);
    EXPECT_EQ(requestLog.calls, c.calls);
    EXPECT_EQ(power.powerRequest(), nullptr);
    for (const HANDLE made : requestLog.made) {
      EXPECT_FALSE(isOpen(made)) << "a request that was not set is still open";
    }
    EXPECT_TRUE(power.holdsExecutionState());
    EXPECT_TRUE(threadKeepsSystemRunning());
    awaitAnswers(refused, 2);
    ASSERT_EQ(refused.answers.size(), 2u);
    EXPECT_EQ(refused.answers[0].by, "PowerSetRequest");
    EXPECT_FALSE(refused.answers[0].held);
    EXPECT_EQ(refused.answers[0].failure, c.failure);
    EXPECT_EQ(refused.answers[1].by, "SetThreadExecutionState");
    EXPECT_TRUE(refused.answers[1].held) << refused.answers[1].failure;

    // The system makes requests again: one holds, and the execution state is given back.
    requestLog.createFails = requestLog.setFails = std::nullopt;
    keepAwake(power, later_, held);
    ASSERT_NE(power.powerRequest(), nullptr);
    EXPECT_EQ(requestLog.calls.back(), "set " + requestName(power.powerRequest()));
    EXPECT_FALSE(power.holdsExecutionState());
    EXPECT_FALSE(threadKeepsSystemRunning()) << "the execution state was not given back";
    awaitAnswers(held, 1);
    const HANDLE request = power.powerRequest();
    power.letSleep();
    EXPECT_FALSE(isOpen(request));
  }
}

TEST_F(Win32PowerKeepAwake, WithoutPowerRequestsAsOnWindowsVistaTheExecutionStateHolds) {
  {
    WindowsPower power(PowerRequestCalls{});
    for (const std::string* why : {&night_, &later_}) {
      ToldAwake told;
      keepAwake(power, *why, told);
      EXPECT_TRUE(power.holdsExecutionState());
      EXPECT_TRUE(threadKeepsSystemRunning());
      EXPECT_EQ(power.powerRequest(), nullptr);
      awaitAnswers(told, 1);
      ASSERT_EQ(told.answers.size(), 1u) << "a power manager that was not asked was told of";
      EXPECT_EQ(told.answers[0].by, "SetThreadExecutionState");
      EXPECT_TRUE(told.answers[0].held) << told.answers[0].failure;
    }
    power.letSleep();
    EXPECT_FALSE(power.holdsExecutionState());
    EXPECT_FALSE(threadKeepsSystemRunning()) << "letSleep left the execution state";
    power.letSleep();  // nothing held
    EXPECT_FALSE(threadKeepsSystemRunning());

    ToldAwake again;
    keepAwake(power, night_, again);
    EXPECT_TRUE(threadKeepsSystemRunning());
  }
  EXPECT_FALSE(threadKeepsSystemRunning()) << "the execution state outlived its service";
}

TEST_F(Win32PowerKeepAwake, AnswersStillOnTheirWayWhenTheServiceGoesAreDropped) {
  ToldAwake told;
  {
    WindowsPower power(kStandIns);
    keepAwake(power, night_, told);
    ASSERT_EQ(requestLog.made.size(), 1u);
  }
  EXPECT_FALSE(isOpen(requestLog.made[0]));
  pumpFor(500);
  EXPECT_TRUE(told.answers.empty()) << "told after the service was gone: " << shown(told.answers);

  // A service made after it hears its own answers, and only those.
  WindowsPower again(kStandIns);
  ToldAwake own;
  keepAwake(again, later_, own);
  awaitAnswers(own, 1);
  EXPECT_TRUE(told.answers.empty());
}

// The system's own calls: a power request where the system makes one (Wine 8 refuses it), else
// the execution state; given back by letSleep either way.
TEST_F(Win32PowerKeepAwake, TheSystemsOwnWayHoldsUntilLetSleep) {
  const bool requests = static_cast<bool>(systemPowerRequests());
  WindowsPower power;
  ToldAwake told;
  keepAwake(power, night_, told);
  EXPECT_TRUE(pumpUntil([&] { return !told.answers.empty(); })) << "not told within 30 s";
  pumpFor(200);
  std::cout << "told: " << shown(told.answers) << "\n";
  ASSERT_FALSE(told.answers.empty());
  EXPECT_FALSE(told.duringACall);
  for (const DWORD thread : told.threads) EXPECT_EQ(thread, ::GetCurrentThreadId());
  const Power::KeptAwake& first = told.answers.front();
  EXPECT_EQ(first.by, requests ? "PowerSetRequest" : "SetThreadExecutionState");
  if (first.by == "PowerSetRequest" && first.held) {
    EXPECT_EQ(told.answers.size(), 1u) << shown(told.answers);
    EXPECT_TRUE(isOpen(power.powerRequest()));
    EXPECT_FALSE(power.holdsExecutionState());
  } else {
    if (first.by == "PowerSetRequest") {
      // The call that failed, then the system's words.
      EXPECT_TRUE(first.failure.starts_with("PowerCreateRequest: ") ||
                  first.failure.starts_with("PowerSetRequest: "))
          << first.failure;
      // Wine 8 has PowerCreateRequest, which answers ERROR_CALL_NOT_IMPLEMENTED.
      if (underWine()) {
        EXPECT_EQ(first.failure, "PowerCreateRequest: " + systemMessage(ERROR_CALL_NOT_IMPLEMENTED));
      }
    }
    const Power::KeptAwake& last = told.answers.back();
    EXPECT_EQ(last.by, "SetThreadExecutionState");
    EXPECT_TRUE(last.held) << last.failure;
    EXPECT_EQ(told.answers.size(), requests ? 2u : 1u) << shown(told.answers);
    EXPECT_EQ(power.powerRequest(), nullptr);
    EXPECT_TRUE(power.holdsExecutionState());
    EXPECT_TRUE(threadKeepsSystemRunning());
  }
  const HANDLE request = power.powerRequest();
  power.letSleep();
  EXPECT_EQ(power.powerRequest(), nullptr);
  if (request != nullptr) {
    EXPECT_FALSE(isOpen(request));
  }
  EXPECT_FALSE(power.holdsExecutionState());
  EXPECT_FALSE(threadKeepsSystemRunning());
}

// ---- waking the computer

DateTime universalNowPlus(double seconds) {
  return Win32Clock().read().utc + seconds / kSecondsPerDay;
}

UniqueHandle duplicateOf(HANDLE handle) {
  HANDLE copy = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  return UniqueHandle(copy);
}

// Sets the wake, and checks the answer: set, or set where the system cannot resume from sleep
// (Wine: ERROR_TIMER_RESUME_IGNORED, 722, which it has no text for), which the reason says after
// the call's name.
void setWake(WindowsPower& power, DateTime utc) {
  std::string reason;
  const bool set = power.wakeAt(utc, reason);
  if (underWine()) {
    EXPECT_FALSE(set) << "Wine cannot resume the machine, and the answer did not say so";
    EXPECT_EQ(reason, "SetWaitableTimer: " + systemMessage(722));
  } else if (!set) {
    EXPECT_TRUE(reason == "SetWaitableTimer: " + systemMessage(ERROR_NOT_SUPPORTED) ||
                reason == "SetWaitableTimer: " + systemMessage(722))
        << "refused: " << reason;
  } else {
    EXPECT_EQ(reason, "");
  }
  EXPECT_TRUE(isOpen(power.wakeTimer()));
}

TEST(Win32PowerWake, TheTimerIsSignalledAtItsMomentOfUniversalTime) {
  WindowsPower power;
  EXPECT_EQ(power.wakeTimer(), nullptr);
  const DateTime due = universalNowPlus(1.5);
  setWake(power, due);
  ASSERT_NE(power.wakeTimer(), nullptr);
  EXPECT_EQ(::WaitForSingleObject(power.wakeTimer(), 0), WAIT_TIMEOUT) << "signalled at once";
  ASSERT_EQ(::WaitForSingleObject(power.wakeTimer(), 30000), WAIT_OBJECT_0)
      << "not signalled within 30 s of a moment 1.5 s away";
  const DateTime signalled = Win32Clock().read().utc;
  EXPECT_GE(signalled, due - 0.05 / kSecondsPerDay)
      << "signalled " << (due - signalled) * kSecondsPerDay << " s before its moment";
}

TEST(Win32PowerWake, ANewMomentReplacesTheOneSetBefore) {
  {
    WindowsPower power;
    setWake(power, universalNowPlus(600));
    setWake(power, universalNowPlus(1.5));
    ASSERT_NE(power.wakeTimer(), nullptr);
    EXPECT_EQ(::WaitForSingleObject(power.wakeTimer(), 30000), WAIT_OBJECT_0)
        << "an earlier moment did not replace a later one";
  }
  {
    WindowsPower power;
    setWake(power, universalNowPlus(1.5));
    setWake(power, universalNowPlus(600));
    const UniqueHandle timer = duplicateOf(power.wakeTimer());
    ASSERT_TRUE(timer);
    EXPECT_EQ(::WaitForSingleObject(timer.get(), 4000), WAIT_TIMEOUT)
        << "the moment replaced came all the same";
  }
}

TEST(Win32PowerWake, CancelWakeAndTheServicesEndCancelTheTimer) {
  UniqueHandle cancelled, ended;
  {
    WindowsPower power;
    setWake(power, universalNowPlus(1.5));
    cancelled = duplicateOf(power.wakeTimer());  // outlives the service's own handle
    ASSERT_TRUE(cancelled);
    power.cancelWake();
    EXPECT_EQ(power.wakeTimer(), nullptr);
    power.cancelWake();  // none set

    setWake(power, universalNowPlus(1.5));
    ended = duplicateOf(power.wakeTimer());
    ASSERT_TRUE(ended);
  }
  EXPECT_EQ(::WaitForSingleObject(cancelled.get(), 4000), WAIT_TIMEOUT)
      << "the timer came after cancelWake";
  EXPECT_EQ(::WaitForSingleObject(ended.get(), 0), WAIT_TIMEOUT)
      << "the timer came after its service was gone";
}

// ---- sleep and wake, and the clock being set: the system's broadcasts

TEST(Win32SleepEvents, TellsASleepAndEachWakeOnce) {
  struct Case {
    std::vector<unsigned long> events;
    std::vector<bool> told;  // sleeping, in order
    const char* what;
  };
  const Case cases[] = {
      {{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC}, {true, false}, "a sleep and a wake"},
      {{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND},
       {true, false},
       "a wake by a person, told by the system twice"},
      {{PBT_APMSUSPEND, PBT_APMRESUMESUSPEND, PBT_APMRESUMESUSPEND},
       {true, false},
       "a resume event twice"},
      {{PBT_APMSUSPEND, PBT_APMRESUMECRITICAL}, {true, false}, "a wake after a critical sleep"},
      {{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC,
        PBT_APMRESUMESUSPEND},
       {true, false, true, false},
       "two sleeps, each woken once"},
      {{PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND},
       {false},
       "a wake whose sleep was not heard (the program started meanwhile)"},
      {{PBT_APMPOWERSTATUSCHANGE, PBT_POWERSETTINGCHANGE, PBT_APMQUERYSUSPEND},
       {},
       "other power news"},
  };
  for (const Case& c : cases) {
    SleepEvents events;
    std::vector<bool> told;
    for (const unsigned long event : c.events) {
      if (const std::optional<bool> sleeping = events.heard(event)) told.push_back(*sleeping);
    }
    EXPECT_EQ(told, c.told) << c.what;
  }
}

// Wine makes top-level windows only where it has a display. tests/win32/desktop.sh runs these tests
// on an X server of their own and sets KEMTO_TEST_DISPLAY; elsewhere they are skipped.
bool topLevelWindowsHere() {
  const WindowClass type(L"kemto test top-level");
  const HWND window = ::CreateWindowExW(0, L"kemto test top-level", L"", WS_POPUP, 0, 0, 0, 0,
                                        nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return false;
  ::DestroyWindow(window);
  return true;
}

#define SKIP_WITHOUT_TOP_LEVEL_WINDOWS()                                               \
  if (!topLevelWindowsHere()) {                                                        \
    if (::GetEnvironmentVariableW(L"KEMTO_TEST_DISPLAY", nullptr, 0) != 0) {           \
      FAIL() << "no top-level window can be made, though the display is set";          \
    }                                                                                  \
    GTEST_SKIP() << "no top-level windows here (Wine without a display); tests/win32/" \
                    "desktop.sh runs this test on an X server of its own";             \
  }

BOOL CALLBACK collectBroadcastWindow(HWND window, LPARAM found) {
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  if (std::wstring(name) == kBroadcastWindowClass) {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  }
  return TRUE;
}

// The windows of the broadcasts' class that this thread has, top-level or not.
std::vector<HWND> broadcastWindowsOfThisThread() {
  std::vector<HWND> found;
  ::EnumThreadWindows(::GetCurrentThreadId(), collectBroadcastWindow,
                      reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST(Win32SystemBroadcasts, EachServiceHearsThemThroughAHiddenTopLevelWindowOfItsOwn) {
  SKIP_WITHOUT_TOP_LEVEL_WINDOWS();
  {
    Win32ClockChanges clockChanges;
    WindowsPower power;
    EXPECT_TRUE(broadcastWindowsOfThisThread().empty()) << "a window before anything is watched";
    clockChanges.watch([] {});
    power.watchSleep([](bool) {});
    clockChanges.watch([] {});  // watched again: the same window
    const std::vector<HWND> windows = broadcastWindowsOfThisThread();
    ASSERT_EQ(windows.size(), 2u);
    for (const HWND window : windows) {
      EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow())
          << "not a top-level window: a message-only window hears no broadcast";
      EXPECT_FALSE(::IsWindowVisible(window));
    }
    // The test for a running instance still finds the main window alone.
    EXPECT_NE(std::wstring(kBroadcastWindowClass), std::wstring(kMainWindowClass));
    EXPECT_FALSE(WindowClassInstance().otherExists());
  }
  EXPECT_TRUE(broadcastWindowsOfThisThread().empty()) << "a window outlived its service";
}

// A program that sets the clock or the zone sends WM_TIMECHANGE to every top-level window
// (HWND_BROADCAST), from its own thread; the system does the same.
TEST(Win32SystemBroadcasts, ASetClockIsToldOnTheGuiThreadsLoopOnceAChange) {
  SKIP_WITHOUT_TOP_LEVEL_WINDOWS();
  Win32ClockChanges clockChanges;
  int told = 0;
  DWORD thread = 0;
  clockChanges.watch([&] {
    ++told;
    thread = ::GetCurrentThreadId();
  });
  pumpFor(100);
  EXPECT_EQ(told, 0) << "told without a change";

  for (int change = 1; change <= 2; ++change) {
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
      DWORD_PTR answer = 0;
      ::SendMessageTimeoutW(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer);
      sent = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return sent && told >= change; }))
        << "change " << change << " was not told within 30 s";
  }
  pumpFor(300);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(thread, ::GetCurrentThreadId());

  // Sent on the GUI thread itself, the message is answered at once, and the window's logic runs
  // only when the loop takes it up.
  const std::vector<HWND> windows = broadcastWindowsOfThisThread();
  ASSERT_EQ(windows.size(), 1u);
  ::SendMessageW(windows.front(), WM_TIMECHANGE, 0, 0);
  EXPECT_EQ(told, 2) << "told while the message was sent";
  ASSERT_TRUE(pumpUntil([&] { return told == 3; })) << "not told from the loop within 30 s";
}

TEST(Win32SystemBroadcasts, SleepAndWakeAreToldOnTheGuiThreadsLoopOnceAWake) {
  SKIP_WITHOUT_TOP_LEVEL_WINDOWS();
  WindowsPower power;
  std::vector<bool> told;
  std::vector<DWORD> threads;
  power.watchSleep([&](bool sleeping) {
    told.push_back(sleeping);
    threads.push_back(::GetCurrentThreadId());
  });
  const std::vector<HWND> windows = broadcastWindowsOfThisThread();
  ASSERT_EQ(windows.size(), 1u);
  const HWND window = windows.front();

  // The system sends the events from a thread of its own and waits for each answer.
  const auto send = [&](WPARAM event) {
    std::atomic<bool> answered{false};
    DWORD_PTR answer = 0;
    std::jthread system([&] {
      ::SendMessageTimeoutW(window, WM_POWERBROADCAST, event, 0, SMTO_ABORTIFHUNG, 10000, &answer);
      answered = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return answered.load(); })) << "event " << event << " unanswered";
    system.join();
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "event " << event;
  };
  // A night: asleep, woken by a person (two resume events), a resume event repeated.
  for (const WPARAM event :
       {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND, PBT_APMRESUMESUSPEND}) {
    send(event);
  }
  ASSERT_TRUE(pumpUntil([&] { return told.size() >= 2; })) << "not told within 30 s";
  pumpFor(300);
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  for (const DWORD thread : threads) EXPECT_EQ(thread, ::GetCurrentThreadId());

  // Sent on the GUI thread itself: answered at once, told from the loop.
  EXPECT_EQ(::SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  EXPECT_EQ(told.size(), 2u) << "told while the message was sent";
  ASSERT_TRUE(pumpUntil([&] { return told.size() == 3; })) << "not told from the loop within 30 s";
  EXPECT_TRUE(told.back());
}

// ---- the executable, and programs started through the shell

TEST(Win32Executable, IsThisTestProgramInItsFolder) {
  Win32Executable executable;
  const std::string path = executable.path();
  const std::string folder = executable.folder();
  const std::string name = KEMTO_TEST_EXE_NAME;
  ASSERT_GT(path.size(), name.size() + 1);
  EXPECT_TRUE(path.ends_with("\\" + name)) << path;
  EXPECT_EQ(folder + name, path);
  const SettingsFolder settings = executable.prepareSettingsFolder();
  EXPECT_EQ(settings.path, folder);
  EXPECT_EQ(settings.problem, "");
}

// A folder of the test's own under the temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    wchar_t base[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, base);
    path_ = fs::path(base) / (L"kemto test " + std::to_wstring(::GetCurrentProcessId()) + L" " +
                              std::to_wstring(::GetTickCount64()));
    fs::create_directories(path_);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string utf8(const fs::path& path) { return narrow(path.wstring()); }

// What the probe reported, line by line: path, folder, arguments, current folder.
struct ProbeReport {
  std::string path, folder, arguments, currentFolder;
};

class ProbeRun {
 public:
  explicit ProbeRun(const fs::path& folder) : report_(folder / L"report.txt") {
    ::SetEnvironmentVariableW(L"KEMTO_PROBE_REPORT", report_.c_str());
  }
  ~ProbeRun() { ::SetEnvironmentVariableW(L"KEMTO_PROBE_REPORT", nullptr); }
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  // Waits up to 30 s for the report.
  bool awaitReport(ProbeReport& report) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(report_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(report_, std::ios::binary);
    return static_cast<bool>(std::getline(in, report.path) && std::getline(in, report.folder) &&
                             std::getline(in, report.arguments) &&
                             std::getline(in, report.currentFolder));
  }

 private:
  fs::path report_;
};

fs::path probeProgram() {
  return fs::path(widen(Win32Executable().folder() + KEMTO_PROBE_EXE_NAME));
}

TEST(Win32Executable, GrowsItsBufferUntilTheWholePathFits) {
  const std::string path = Win32Executable().path();
  const unsigned long length = static_cast<unsigned long>(widen(path).size());
  for (const unsigned long first : {0UL, 1UL, 2UL, 7UL, length - 1, length, length + 1}) {
    EXPECT_EQ(moduleFileName(first), path) << "first buffer " << first;
  }
}

TEST(Win32Executable, GivesANonAsciiPathInUtf8) {
  const TemporaryFolder temporary;
  const fs::path folder = temporary.path() / L"пробна папка с интервали";
  ASSERT_TRUE(fs::create_directories(folder));
  const fs::path program = folder / L"проба за кемто.exe";
  fs::copy_file(probeProgram(), program);
  const ProbeRun run(temporary.path());

  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, temporary.path().c_str(), &startup, &started))
      << systemMessage(::GetLastError());
  const UniqueHandle process(started.hProcess), thread(started.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  ProbeReport report;
  ASSERT_TRUE(run.awaitReport(report));
  EXPECT_EQ(report.path, utf8(program));
  EXPECT_EQ(report.folder, utf8(folder) + "\\");
}

// Whatever the shell's windows, this thread's or another's: a box it showed would wait for a
// person, so a launch runs on a thread of its own, and a box left after the bound is pressed away.
BOOL CALLBACK pressOk(HWND window, LPARAM) {
  ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return TRUE;
}

class Win32ShellLauncher : public testing::Test {
 protected:
  Win32ShellLauncher() : folder_(temporary_.path() / L"работна папка") {
    fs::create_directories(folder_);
  }

  // The launch's outcome, or a failure when it did not return within 30 s.
  Launcher::Launched launch(const fs::path& program, const std::string& options = "") {
    std::atomic<DWORD> thread{0};
    auto launched = std::async(std::launch::async, [&] {
      thread = ::GetCurrentThreadId();
      return launcher_.launch(utf8(program), options, utf8(folder_));
    });
    if (launched.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the launch of " << utf8(program)
                    << " did not return within 30 s: the shell waits for a person";
      while (launched.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        ::EnumThreadWindows(thread, pressOk, 0);
      }
    }
    return launched.get();
  }

  const TemporaryFolder temporary_;
  const fs::path folder_;
  const ProbeRun run_{temporary_.path()};
  ShellLauncher launcher_;
};

TEST_F(Win32ShellLauncher, StartsTheProgramWithItsOptionsAsTypedInItsFolder) {
  const std::string options = "one \"two  three\" --ключ=стойност";
  const Launcher::Launched launched = launch(probeProgram(), options);
  EXPECT_EQ(launched.outcome, Launcher::Launched::Outcome::started) << launched.reason;
  ProbeReport report;
  ASSERT_TRUE(run_.awaitReport(report)) << "the program did not start";
  EXPECT_EQ(report.path, utf8(probeProgram()));
  EXPECT_EQ(report.arguments, options);
  EXPECT_EQ(report.currentFolder, utf8(folder_));
}

TEST_F(Win32ShellLauncher, NoOptionsAreNoParameters) {
  EXPECT_EQ(launch(probeProgram()).outcome, Launcher::Launched::Outcome::started);
  ProbeReport report;
  ASSERT_TRUE(run_.awaitReport(report)) << "the program did not start";
  EXPECT_EQ(report.arguments, "");
  EXPECT_EQ(report.currentFolder, utf8(folder_));
}

TEST_F(Win32ShellLauncher, SaysWhyNothingStartedWithoutShowingABox) {
  using Outcome = Launcher::Launched::Outcome;
  const fs::path notAProgram = folder_ / L"не е програма.exe";
  std::ofstream(notAProgram, std::ios::binary) << "plain text, no program";
  const fs::path unknownKind = folder_ / L"данни.kemto-unknown-kind";
  std::ofstream(unknownKind, std::ios::binary) << "nothing opens this";
  // Windows has no handler for a kind of file it does not know; Wine's shell then tries the file
  // as a program, which it is not.
  struct Case {
    fs::path program;
    Outcome expected, orElse;
  } const cases[] = {
      {folder_ / L"няма такава.exe", Outcome::notFound, Outcome::notFound},
      {temporary_.path() / L"няма такава папка" / L"програма.exe", Outcome::notFound,
       Outcome::notFound},
      {notAProgram, Outcome::notExecutable, Outcome::notExecutable},
      {unknownKind, Outcome::noHandler, Outcome::notExecutable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.program));
    const Launcher::Launched launched = launch(c.program);
    EXPECT_TRUE(launched.outcome == c.expected || launched.outcome == c.orElse)
        << "outcome " << static_cast<int>(launched.outcome) << ", " << launched.reason;
    EXPECT_FALSE(launched.reason.empty()) << "no reason in the system's words";
  }
}

TEST_F(Win32ShellLauncher, OpensAnAddressWithoutParameters) {
  launcher_.openUrl(utf8(probeProgram()));
  ProbeReport report;
  ASSERT_TRUE(run_.awaitReport(report)) << "nothing was opened";
  EXPECT_EQ(report.path, utf8(probeProgram()));
  EXPECT_EQ(report.arguments, "");
}

}  // namespace
}  // namespace kemto
