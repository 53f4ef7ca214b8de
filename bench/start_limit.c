// start_limit: the least a program can do to start another at a whole second, the limit that the
// start benchmark holds kemto's start action against.
//
//   start_limit [--setsid] SECOND PROGRAM [ARGS...]
//
// Arms a CLOCK_REALTIME timerfd for SECOND (seconds since the epoch) with TFD_TIMER_ABSTIME, reads
// it, and starts PROGRAM with one posix_spawn (in a session of its own with --setsid, as a program
// started for the night must be, so that it outlives its starter's session). Then it waits for
// PROGRAM to end, asleep, as a starter that goes on living does (kemto does): a starter that ended
// at once would have its exit compete with the new program for the CPU. Exit status 0 when
// PROGRAM was started, 1 when not, 2 for wrong arguments, 3 when SECOND had come already when the
// timer was to be armed (a start that did not wait for its second measures nothing).
//
//   start_limit --signal PID SECOND
//
// Sends SIGHUP to PID at SECOND instead: it has atd look at its queue just after a whole second.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int waitForSecond(const char* text) {
  char* end = NULL;
  const long long second = strtoll(text, &end, 10);
  if (end == text || *end != '\0') return 2;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec >= second) {
    fprintf(stderr, "start_limit: the second %lld had come before the timer was armed\n", second);
    return 3;
  }
  const int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
  if (fd < 0) {
    perror("start_limit: timerfd_create");
    return 1;
  }
  struct itimerspec at = {.it_value = {.tv_sec = (time_t)second, .tv_nsec = 0}};
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &at, NULL) != 0) {
    perror("start_limit: timerfd_settime");
    return 1;
  }
  uint64_t expirations = 0;
  while (read(fd, &expirations, sizeof expirations) < 0) {
    if (errno != EINTR) {
      perror("start_limit: read");
      return 1;
    }
  }
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--signal") == 0) {
    const pid_t pid = (pid_t)atoi(argv[2]);
    if (pid <= 0) return 2;
    const int waited = waitForSecond(argv[3]);
    if (waited != 0) return waited;
    return kill(pid, SIGHUP) == 0 ? 0 : 1;
  }
  int first = 1;
  const int setsid = argc > 1 && strcmp(argv[1], "--setsid") == 0;
  if (setsid) ++first;
  if (argc < first + 2) {
    fprintf(stderr, "usage: start_limit [--setsid] SECOND PROGRAM [ARGS...]\n"
                    "       start_limit --signal PID SECOND\n");
    return 2;
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (setsid) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const int waited = waitForSecond(argv[first]);
  if (waited != 0) return waited;
  pid_t child = 0;
  const int error = posix_spawn(&child, argv[first + 1], NULL, &attributes, argv + first + 1, environ);
  if (error != 0) {
    fprintf(stderr, "start_limit: %s: %s\n", argv[first + 1], strerror(error));
    return 1;
  }
  while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
