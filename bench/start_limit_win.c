// start_limit_win: the least a Windows program does to start another at a whole second, the
// anchor of kemto.exe's start action under Wine.
//
//   start_limit_win SECOND PROGRAM PARAMETERS FOLDER
//
// Waits on a waitable timer set for SECOND (seconds since 1970-01-01 UTC, as an absolute FILETIME),
// then opens PROGRAM with PARAMETERS in FOLDER through ShellExecuteExW, with the same request as
// kemto.exe's start action ("open", no box of the shell's own, finished when the call returns).
// It ends half a second later, as a starter that goes on living (kemto.exe does): an exit at once
// would compete with the new program for the CPU. Exit status 3 when SECOND had come before the
// timer was set: such a start measures nothing.
#define WIN32_LEAN_AND_MEAN
#define _WIN32_WINNT 0x0602
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    fwprintf(stderr, L"usage: start_limit_win SECOND PROGRAM PARAMETERS FOLDER\n");
    return 2;
  }
  const long long second = _wtoi64(argv[1]);
  HANDLE timer = CreateWaitableTimerW(NULL, TRUE, NULL);
  if (timer == NULL) return 1;
  LARGE_INTEGER due;
  due.QuadPart = second * 10000000LL + 116444736000000000LL;
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  if ((((long long)now.dwHighDateTime << 32) | now.dwLowDateTime) >= due.QuadPart) {
    fwprintf(stderr, L"start_limit_win: the second had come before the timer was set\n");
    return 3;
  }
  if (!SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE)) return 1;
  if (WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0) return 1;

  SHELLEXECUTEINFOW request;
  ZeroMemory(&request, sizeof request);
  request.cbSize = sizeof request;
  request.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  request.lpVerb = L"open";
  request.lpFile = argv[2];
  request.lpParameters = argv[3];
  request.lpDirectory = argv[4];
  request.nShow = SW_SHOWNORMAL;
  const BOOL started = ShellExecuteExW(&request);
  CloseHandle(timer);
  Sleep(500);
  return started ? 0 : 1;
}
