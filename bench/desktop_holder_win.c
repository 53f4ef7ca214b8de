// desktop_holder_win: a Windows program that holds Wine's desktop while kemto.exe is started and
// stopped again and again. Wine ends its desktop process (explorer.exe /desktop) a moment after
// the last program on the desktop has gone; a program started just then waits for it, and a start
// of kemto.exe in that moment would measure Wine's desktop instead of kemto. It makes one hidden
// window and waits for messages, doing nothing, until it is stopped.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  return DefWindowProcW(window, message, w, l);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR line, int show) {
  (void)previous;
  (void)line;
  (void)show;
  WNDCLASSW kind;
  ZeroMemory(&kind, sizeof kind);
  kind.lpfnWndProc = procedure;
  kind.hInstance = instance;
  kind.lpszClassName = L"BenchDesktopHolder";
  if (!RegisterClassW(&kind)) return 1;
  if (!CreateWindowW(L"BenchDesktopHolder", L"desktop holder", WS_OVERLAPPED, 0, 0, 10, 10, NULL,
                     NULL, instance, NULL))
    return 1;
  MSG message;
  while (GetMessageW(&message, NULL, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
