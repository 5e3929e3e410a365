/*
 * Implements the operating-system services on Linux calls, each reporting failure by its return
 * value. The functions share no state.
 */
#include "platform/system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

bool platform_random_bytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from done.
    ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(got);
  }
  if (done == n) return true;

  // The fallback fills only the bytes still missing after getrandom failed.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < n) {
    ssize_t got = ::read(fd, p + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  return done == n;
}

std::string platform_error_text(int code) {
  char buf[256];
  buf[0] = 0;
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  if (text == nullptr || text[0] == 0) return "Unknown error " + std::to_string(code);
  return text;
}

int platform_nice_value(priority_class c) {
  switch (c) {
    case PRIORITY_IDLE: return 19;
    case PRIORITY_HIGH: return -10;
    default: return 0;
  }
}

int platform_set_priority(priority_class c) {
  return setpriority(PRIO_PROCESS, 0, platform_nice_value(c)) == 0 ? 0 : -1;
}

void platform_set_binary_mode(FILE*) {}

int platform_hold_standard_descriptors() {
  int closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1 << fd;
    // open returns the lowest free descriptor. As the loop goes upwards, that is normally fd
    // itself; dup2 covers the other case.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  // Started without standard input and error, the program gets 1 | 4 = 5.
  return closed;
}

