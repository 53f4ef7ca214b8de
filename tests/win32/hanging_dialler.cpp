// A stand-in for wininet.dll whose dial never returns, as a modem that never answers holds
// InternetDial on a real system. The black-box script puts it beside kemto.exe and has Wine load
// it before its own; it exports the three calls kemto.exe imports from wininet.dll:
//   InternetCheckConnectionA   off line, so that the start action dials
//   InternetDialW              writes "dial NAME" to the file KEMTO_TEST_DIAL_RECORD names, then
//                              never returns
//   InternetHangUp             writes "hang-up NUMBER", and succeeds
// Nothing but kernel32: no runtime of its own to start or stop.
#include <windows.h>

namespace {

constexpr DWORD kCannotConnect = 12029;  // ERROR_INTERNET_CANNOT_CONNECT

void record(const wchar_t* line) {
  wchar_t path[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"KEMTO_TEST_DIAL_RECORD", path, MAX_PATH) == 0) return;
  const HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char bytes[1024];
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes, sizeof bytes - 1, nullptr, nullptr);
  if (length > 0) {
    bytes[length - 1] = '\n';  // in place of the terminating NUL
    DWORD written = 0;
    ::WriteFile(file, bytes, static_cast<DWORD>(length), &written, nullptr);
  }
  ::CloseHandle(file);
}

}  // namespace

extern "C" {

__declspec(dllexport) BOOL WINAPI InternetCheckConnectionA(LPCSTR, DWORD, DWORD) {
  ::SetLastError(kCannotConnect);
  return FALSE;
}

__declspec(dllexport) DWORD WINAPI InternetDialW(HWND, LPWSTR entry, DWORD, DWORD_PTR*, DWORD) {
  wchar_t line[600] = L"dial ";
  ::lstrcpynW(line + 5, entry != nullptr ? entry : L"", 512);
  record(line);
  for (;;) ::Sleep(INFINITE);
}

__declspec(dllexport) DWORD WINAPI InternetHangUp(DWORD_PTR connection, DWORD) {
  wchar_t digits[24] = {};
  int first = 23;
  auto number = static_cast<unsigned long long>(connection);
  do {
    digits[--first] = static_cast<wchar_t>(L'0' + number % 10);
    number /= 10;
  } while (number != 0);
  wchar_t line[40] = L"hang-up ";
  ::lstrcatW(line, digits + first);
  record(line);
  return ERROR_SUCCESS;
}

}  // extern "C"
