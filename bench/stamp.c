// stamp: the program that every starter in the start benchmark starts. Its first act is to read
// CLOCK_REALTIME; then it reads CLOCK_TAI (the clock of the kernel's trace: the two differ by the
// system's whole seconds of TAI offset, which lays the trace against the start second) and writes
// both, as seconds with nanoseconds, to the file its one argument names:
//
//   REALTIME TAI
//
// On x86_64 it has no C library at all (bench/CMakeLists.txt links it with -nostdlib -static):
// its entry point reads the clock with the system call itself, before anything else runs, so the
// moment it writes is the moment the started program's first instruction ran. The C library's
// own start (its probing of the processor, slow in a virtual machine) would otherwise lie
// between the exec and the reading, the same for every starter, and blur the difference between
// them. Elsewhere it is a plain C program that does the same from main.
#define _GNU_SOURCE
#include <time.h>

#if defined(__x86_64__) && defined(STAMP_NO_LIBC)

#include <fcntl.h>
#include <sys/syscall.h>

static long call1(long n, long a) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a) : "rcx", "r11", "memory");
  return r;
}
static long call3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}
static long call4(long n, long a, long b, long c, long d) {
  long r;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}

static __attribute__((noreturn)) void finish(int status) {
  for (;;) call1(SYS_exit_group, status);
}

// Writes "SECONDS.NANOSECONDS" at the end of text[0..at), backwards; returns the new start.
static int putTime(char* text, int at, const struct timespec* t) {
  long ns = t->tv_nsec;
  for (int i = 0; i < 9; ++i) {
    text[--at] = (char)('0' + ns % 10);
    ns /= 10;
  }
  text[--at] = '.';
  unsigned long s = (unsigned long)t->tv_sec;
  do {
    text[--at] = (char)('0' + s % 10);
    s /= 10;
  } while (s != 0);
  return at;
}

__attribute__((used)) static void stampMain(long* stack) {
  struct timespec real, tai;
  call3(SYS_clock_gettime, CLOCK_REALTIME, (long)&real, 0);
  call3(SYS_clock_gettime, CLOCK_TAI, (long)&tai, 0);
  const long argc = stack[0];
  char** argv = (char**)(stack + 1);
  if (argc != 2) finish(2);
  char text[64];
  int at = (int)sizeof text;
  text[--at] = '\n';
  at = putTime(text, at, &tai);
  text[--at] = ' ';
  at = putTime(text, at, &real);
  const long fd = call4(SYS_openat, AT_FDCWD, (long)argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) finish(1);
  const long length = (long)sizeof text - at;
  const long written = call3(SYS_write, fd, (long)(text + at), length);
  const long closed = call1(SYS_close, fd);
  finish(written == length && closed == 0 ? 0 : 1);
}

// The entry point: the stack holds argc, then argv; it is aligned for the call.
__asm__(".text\n"
        ".globl _start\n"
        "_start:\n"
        "  xor %ebp, %ebp\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call stampMain\n"
        "  hlt\n");

#else

#include <stdio.h>

int main(int argc, char** argv) {
  struct timespec real, tai;
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_TAI, &tai);
  if (argc != 2) return 2;
  FILE* out = fopen(argv[1], "w");
  if (out == NULL) return 1;
  const int written = fprintf(out, "%lld.%09ld %lld.%09ld\n", (long long)real.tv_sec,
                              real.tv_nsec, (long long)tai.tv_sec, tai.tv_nsec) > 0;
  return fclose(out) == 0 && written ? 0 : 1;
}

#endif
