// Linked into every program of the sanitizer build (CMakeLists.txt). LeakSanitizer's check at
// exit stops the process's threads with ptrace, which fails in a process that is already being
// traced, and that failure becomes the exit status: an integration test that straces what a
// program's child does before it runs would fail on it. A traced process skips the check; every
// other one keeps it.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

extern "C" int __lsan_is_turned_off() {  // NOLINT(readability-identifier-naming)
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* p = std::strstr(buf, "TracerPid:");
  if (p == nullptr) return 0;
  p += std::strlen("TracerPid:");
  while (*p == ' ' || *p == '\t') ++p;
  return *p != '0' ? 1 : 0;
}
