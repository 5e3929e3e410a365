/*
 * Supplies test programs with scratch folders, file access, child processes and synthetic audio.
 * The signal makers return interleaved samples, which the WAV writer wraps in a header built from
 * the small byte appenders; the result can be saved to a scratch folder and given to a child
 * process. That process is served by one poll loop that feeds its input and gathers both outputs
 * at once.
 */
#include "util/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace zt {

temp_dir::temp_dir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/zekotest-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

temp_dir::~temp_dir() {
  // The error_code form reports failure without throwing, which matters inside a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Input and outputs are handled together because a pipe holds only a limited amount: writing all
// input first could block forever against a child that is itself blocked on its output. The exit
// code stays -1 if the pipes cannot be made.
run_result run(const std::vector<std::string>& argv, const std::string& stdin_data, int timeout_seconds) {
  run_result r;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The originals go once they are copied. If the child kept the write end of its own input, it
    // would never see end of file.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output inherited
    // from the parent, and 127 is the shell's code for a command not found.
    _exit(127);
  }
  // The parent drops the child's ends; otherwise its reads would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A child may exit without reading its input. With the signal ignored, the write fails instead
  // of ending the test program; the setting stays in force after this returns.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (stdin_data.empty()) { close(in_fd); in_fd = -1; }
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Waits at most 100 ms, so the deadline is checked even while the child is silent.
    poll(fds, n, 100);
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd == in_fd && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
        // A write may take only part of the input; the next turn continues from here.
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == stdin_data.size()) { close(in_fd); in_fd = -1; }
      } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (fds[i].fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
          if (fds[i].fd == out_pipe[0]) out_open = false; else err_open = false;
        }
      }
    }
    // Output gathered so far is kept, and a child ended by this SIGKILL reports 128 + 9 = 137.
    if (std::chrono::steady_clock::now() > deadline) { kill(pid, SIGKILL); break; }
  }
  // Closing the input lets a child still reading it see the end, before the wait below.
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// command -v is built into the shell, hence system(). The name is put in single quotes and must
// not contain one.
bool have_command(const std::string& name) {
  std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void put_u16le(std::vector<uint8_t>& b, uint32_t v) { b.push_back(v & 0xff); b.push_back((v >> 8) & 0xff); }
// The low half goes first, so 0x12345678 becomes 78 56 34 12.
void put_u32le(std::vector<uint8_t>& b, uint32_t v) { put_u16le(b, v & 0xffff); put_u16le(b, v >> 16); }
void put_u16be(std::vector<uint8_t>& b, uint32_t v) { b.push_back((v >> 8) & 0xff); b.push_back(v & 0xff); }
void put_u32be(std::vector<uint8_t>& b, uint32_t v) { put_u16be(b, v >> 16); put_u16be(b, v & 0xffff); }
// Copies exactly four bytes and no terminator, so the string must have at least four.
void put_tag(std::vector<uint8_t>& b, const char* four_chars) { b.insert(b.end(), four_chars, four_chars + 4); }

std::vector<uint8_t> make_wav16(const std::vector<int16_t>& interleaved, int channels, int rate) {
  std::vector<uint8_t> b;
  uint32_t data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
  put_tag(b, "RIFF");
  // Counts what follows this field: 4 for WAVE, 24 for the fmt chunk, 8 for the data header and
  // then the samples.
  put_u32le(b, 36 + data_bytes);
  put_tag(b, "WAVE");
  put_tag(b, "fmt ");
  put_u32le(b, 16);
  put_u16le(b, 1);
  put_u16le(b, channels);
  put_u32le(b, rate);
  // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
  put_u32le(b, rate * channels * 2);
  put_u16le(b, channels * 2);
  put_u16le(b, 16);
  put_tag(b, "data");
  put_u32le(b, data_bytes);
  for (int16_t s : interleaved) put_u16le(b, static_cast<uint16_t>(s));
  return b;
}

// Every channel gets the same value. There is no clamping, so the amplitude must stay within
// 32767. With hz at rate / 20, a period is 20 frames and frame 5 is the positive peak.
std::vector<int16_t> sine16(int frames, int channels, int rate, double hz, double amplitude) {
  std::vector<int16_t> v(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    double s = amplitude * std::sin(2.0 * M_PI * hz * i / rate);
    for (int c = 0; c < channels; ++c) v[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(std::lround(s));
  }
  return v;
}

std::vector<int16_t> music16(int frames, int channels, int rate, uint32_t seed) {
  // One generator serves all channels in frame order, so changing the loops or the number of draws
  // changes the signal for a given seed.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  static const double partials[] = {220.0, 277.18, 329.63, 440.0, 659.25, 880.0, 1318.5, 2637.0, 5274.0};
  std::vector<int16_t> v(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    // The envelope swings between 0.2 and 1.0, 1.3 times a second.
    double env = 0.6 + 0.4 * std::sin(2.0 * M_PI * 1.3 * t);
    for (int c = 0; c < channels; ++c) {
      double s = 0.0;
      for (int k = 0; k < 9; ++k) {
        // The second channel is tuned 0.3 % higher, 440 becoming 441.32, so the two channels
        // differ.
        double hz = partials[k] * (c ? 1.003 : 1.0);
        // Partials at or above half the rate would alias and are left out; at 8000 Hz only 5274
        // goes.
        if (hz < rate / 2.0) s += std::sin(2.0 * M_PI * hz * t + k + c) / (1.0 + k);
      }
      s = env * 4000.0 * s + 300.0 * noise(rng);
      // Clamps before the conversion, so a noise peak cannot wrap around to the opposite sign.
      v[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, s))));
    }
  }
  return v;
}

}  // namespace zt
