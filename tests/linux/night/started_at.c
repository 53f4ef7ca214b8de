// The program the schedule's black-box cases start: the first thing it does is read the wall clock,
// and it writes that moment, as the local time of day with milliseconds (HH:MM:SS.mmm), to the file
// named by its one argument. Its clock is the one a started program has, faked when the program
// that starts it runs under libfaketime.
//
// Plain C, so that nothing but the C library is loaded before the clock is read.
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (argc != 2) return 2;
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char text[32];
  const int n = snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld\n", local.tm_hour,
                         local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
  FILE* out = fopen(argv[1], "w");
  if (out == NULL) return 1;
  const int written = fwrite(text, 1, (size_t)n, out) == (size_t)n;
  return fclose(out) == 0 && written ? 0 : 1;
}
