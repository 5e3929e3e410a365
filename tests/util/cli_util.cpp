/*
 * Runs code in process and returns the text it printed. capture_std redirects the process's own
 * stdout and stderr through gtest, while capture_stream hands the callback a memory-backed stream.
 * parse_with builds an argument vector and runs the parser inside capture_std, so it must not be
 * called while another gtest capture of those streams is active.
 */
#include "util/cli_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "frontend/option_parser.h"

namespace zt {

captured_output capture_std(const std::function<void()>& fn) {
  fflush(stdout);
  fflush(stderr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  fflush(stdout);
  fflush(stderr);
  captured_output c;
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

parse_outcome parse_with(encoder_params* params, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back("zeko");
  storage.insert(storage.end(), args.begin(), args.end());
  // These pointers refer into storage, so storage must not grow or be reassigned until the parser
  // has returned.
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  run_input_options() = input_options{};
  char in_path[NAME_BUFFER_SIZE];
  char out_path[NAME_BUFFER_SIZE];
  parse_outcome o;
  const captured_output c = capture_std([&] {
    o.result = parse_options(params, static_cast<int>(storage.size()), argv.data(), in_path, out_path,
                             nullptr, nullptr);
  });
  o.in_path = in_path;
  o.out_path = out_path;
  o.out = c.out;
  o.err = c.err;
  return o;
}

std::string capture_stream(const std::function<void(FILE*)>& fn) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  fn(stream);
  // Closing flushes the stream and settles data and size, so neither may be read earlier.
  fclose(stream);
  std::string text(data, size);
  free(data);
  return text;
}

}  // namespace zt
