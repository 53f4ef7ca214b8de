// stamp_win: the Windows recorder of the start benchmark, the peer of stamp.c. Its first act is to
// read GetSystemTimePreciseAsFileTime; it writes that moment as a decimal count of 100 ns since
// 1601-01-01 UTC (a FILETIME) to the file its one argument names.
//
// No C runtime: the entry point is `start` itself (bench/run builds it with -nostartfiles), so
// nothing of the program runs before the clock is read. The argument is the rest of the command
// line after the program's name, without surrounding quotes.
#define WIN32_LEAN_AND_MEAN
#define _WIN32_WINNT 0x0602
#include <windows.h>

static const wchar_t* skipSpaces(const wchar_t* p) {
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

void start(void) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);

  const wchar_t* p = GetCommandLineW();
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  p = skipSpaces(p);
  wchar_t path[1024];
  int n = 0;
  const int quoted = *p == L'"';
  if (quoted) ++p;
  while (*p != L'\0' && n < 1023 && !(quoted && *p == L'"')) path[n++] = *p++;
  while (!quoted && n > 0 && (path[n - 1] == L' ' || path[n - 1] == L'\t')) --n;
  path[n] = L'\0';
  if (n == 0) ExitProcess(2);

  unsigned long long ticks = ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
  char text[24];
  int at = (int)sizeof text;
  text[--at] = '\n';
  do {
    text[--at] = (char)('0' + ticks % 10);
    ticks /= 10;
  } while (ticks != 0);

  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) ExitProcess(1);
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text + at, (DWORD)(sizeof text - at), &written, NULL);
  CloseHandle(file);
  ExitProcess(ok && written == sizeof text - at ? 0 : 1);
}
