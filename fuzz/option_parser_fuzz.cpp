// Feeds the option parser arbitrary command lines: the input is split into tokens at line feeds.
// The parser must never crash, read past a token or write past the name buffers.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder_params.h"
#include "frontend/option_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    // Screens are not of interest, and the paused long help must not wait for a terminal.
    (void)freopen("/dev/null", "w", stdout);
    (void)freopen("/dev/null", "r", stdin);
    return true;
  }();
  (void)quiet;
  if (size > 65536) return 0;

  std::vector<std::string> tokens{"zeko"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      tokens.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i] ? data[i] : ' ');
    }
  }
  tokens.push_back(current);
  std::vector<char*> argv;
  for (std::string& t : tokens) argv.push_back(t.data());
  argv.push_back(nullptr);

  encoder_params* params = encoder_create();
  if (params == nullptr) return 0;
  run_input_options() = input_options{};
  char in_path[NAME_BUFFER_SIZE];
  char out_path[NAME_BUFFER_SIZE];
  parse_options(params, static_cast<int>(tokens.size()), argv.data(), in_path, out_path, nullptr, nullptr);
  if (strnlen(in_path, NAME_BUFFER_SIZE) == NAME_BUFFER_SIZE || strnlen(out_path, NAME_BUFFER_SIZE) == NAME_BUFFER_SIZE) {
    __builtin_trap();
  }
  encoder_close(params);
  return 0;
}
