// Helpers for the command-line tests: run the option parser in process with its console output
// captured, and collect what a screen function prints.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct encoder_params;

namespace zt {

// What one parse_options call did.
struct parse_outcome {
  int result = 0;
  std::string in_path, out_path;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs parse_options on "zeko" followed by args, with fresh input options and the handle as given.
parse_outcome parse_with(encoder_params* params, const std::vector<std::string>& args);

// Everything fn writes to the stream it is given.
std::string capture_stream(const std::function<void(FILE*)>& fn);

// Everything fn writes to standard output and standard error (file-descriptor level).
struct captured_output {
  std::string out, err;
};
captured_output capture_std(const std::function<void()>& fn);

}  // namespace zt
