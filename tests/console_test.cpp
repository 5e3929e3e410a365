#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/console.h"
#include "util/spine_util.h"

namespace {

std::string bar(int peak, int* held, int* previous) {
  char line[LEVEL_METER_WIDTH + 1];
  level_meter_format(line, peak, held, previous);
  return std::string(line);
}

// The template with marks put in, in the order previous, held, current.
std::string expected_bar(int previous, int held, int current) {
  std::string s = LEVEL_METER_TEMPLATE;
  s[previous] = '+';
  s[held] = 'x';
  s[current] = '#';
  return s;
}

}  // namespace

// The bar template has "|" every sixth column, "." three columns later, and a carriage return last.
TEST(LevelMeter, Template) {
  const std::string t = LEVEL_METER_TEMPLATE;
  ASSERT_EQ(t.size(), 64u);
  for (int c = 0; c < 63; ++c) {
    const char want = c % 6 == 0 ? '|' : c % 6 == 3 ? '.' : ' ';
    EXPECT_EQ(t[c], want) << "column " << c;
  }
  EXPECT_EQ(t[63], '\r');
}

// Marks land where the position formula puts them, the held maximum never decays, and the previous
// block's mark follows one block behind.
TEST(LevelMeter, Lines) {
  struct row {
    int peak, want_pos, want_held;
  };
  // Sequence of blocks run through one meter state.
  const std::vector<row> rows = {
      {0, 0, 0},           // "#" over the first "|"
      {16384, 30, 30},     // (16384 * 61 + 16384) / 33035 = 30, over the "|" at column 30
      {32767, 61, 61},     // loudest possible block
      {100, 0, 61},        // quiet again: "x" stays at 61
      {8000, 15, 61},
  };
  int held = 0, previous = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int prev_before = previous;
    const std::string line = bar(rows[i].peak, &held, &previous);
    EXPECT_EQ(line, expected_bar(prev_before, rows[i].want_held, rows[i].want_pos)) << "block " << i;
    EXPECT_EQ(previous, rows[i].want_pos);
    EXPECT_EQ(held, rows[i].want_held);
    EXPECT_EQ(line.back(), '\r');
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// A peak beyond 16-bit range cannot overwrite the carriage return that ends the line.
TEST(LevelMeter, OversizedPeakKeepsCarriageReturn) {
  int held = 0, previous = 0;
  const std::string line = bar(1 << 20, &held, &previous);
  EXPECT_EQ(held, 63);
  EXPECT_EQ(line[63], '\r');
  EXPECT_EQ(line[62], '#');
}

// The peak is the largest magnitude over all 1152 samples of both channels, in 16-bit units; the
// most negative 32-bit value never counts.
TEST(LevelMeter, Peak) {
  std::vector<int32_t> l(LEVEL_METER_BLOCK, 0), r(LEVEL_METER_BLOCK, 0);
  EXPECT_EQ(level_meter_peak(l.data(), r.data()), 0);
  l[0] = INT32_MIN;
  EXPECT_EQ(level_meter_peak(l.data(), r.data()), 0);
  r[1151] = -(1000 << 16);
  EXPECT_EQ(level_meter_peak(l.data(), r.data()), 1000);
  l[500] = INT32_MAX;
  EXPECT_EQ(level_meter_peak(l.data(), r.data()), 32767);
}

// Drawing prints the line on the message stream without a line feed, so the next text continues
// on the same console line.
TEST(LevelMeter, DrawPrintsLineOnMessageStream) {
  zt::console_capture cap;
  int held = 0, previous = 0;
  level_meter_draw(16384, &held, &previous);
  console_message("after");
  EXPECT_EQ(cap.text(), expected_bar(0, 30, 30) + "after");
}

// The printers return their character count, print nothing and return 0 without a stream, and the
// report printer drops text while no report file is open.
TEST(Console, PrintersAndSilentReportFile) {
  {
    zt::console_capture cap;
    EXPECT_EQ(console_message("%d-%s", 42, "x"), 4);
    EXPECT_EQ(console_error("err %s\n", "y"), 6);
    auto call_report = [](const char* f, ...) {
      va_list a;
      va_start(a, f);
      console_vreport(f, a);
      va_end(a);
    };
    call_report("dropped %d", 1);
    EXPECT_EQ(cap.text(), "42-xerr y\n");
  }
  FILE* saved = console.message_stream;
  console.message_stream = nullptr;
  EXPECT_EQ(console_message("nothing"), 0);
  console.message_stream = saved;
}

namespace {

// Runs body in a child whose standard error is a pipe; returns what arrived on the pipe.
template <typename F>
std::string child_stderr(F body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return text;
}

}  // namespace

// After set-up, standard error is fully buffered: console text arrives only when flushed (here by
// the restore), after a byte written straight to the descriptor in between; after the restore it is
// unbuffered again.
TEST(Console, SetupBuffersStandardError) {
  const std::string text = child_stderr([] {
    console_setup();
    console_message("abc");
    console_error("def");
    (void)!write(2, "X", 1);
    console_restore();
    fputs("g", stderr);
    (void)!write(2, "Y", 1);
  });
  EXPECT_EQ(text, "XabcdefgY");
}

// Priority option: 0 and 1 select low, 3 and 4 high, anything else normal; the message is printed
// in every case and the process's scheduling priority follows (checked in a child process).
TEST(Console, PriorityOption) {
  struct row {
    int n;
    const char* message;
    int nice;
  };
  const row rows[] = {{0, "==> Priority set to Low.\n", 19},    {1, "==> Priority set to Low.\n", 19},
                      {3, "==> Priority set to High.\n", -10},  {4, "==> Priority set to High.\n", -10},
                      {2, "==> Priority set to Normal.\n", 0},  {7, "==> Priority set to Normal.\n", 0},
                      {-1, "==> Priority set to Normal.\n", 0}};
  const bool privileged = geteuid() == 0;
  const int start_nice = getpriority(PRIO_PROCESS, 0);
  for (const row& r : rows) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      FILE* out = fdopen(fds[1], "w");
      console.message_stream = out;
      apply_priority_option(r.n);
      fflush(out);
      errno = 0;
      int now = getpriority(PRIO_PROCESS, 0);
      _exit(now + 64);  // exit codes are 0..255
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(text, r.message) << "n = " << r.n;
    ASSERT_TRUE(WIFEXITED(status));
    // Without privilege a process can only lower its own priority.
    if (privileged || r.nice >= start_nice) EXPECT_EQ(WEXITSTATUS(status) - 64, r.nice) << "n = " << r.n;
  }
}
