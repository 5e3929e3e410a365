/*
 * Records formatted reports in one string shared by the whole process, so all handles made here
 * append to the same text, and making another one discards what was recorded before.
 */
#include "util/config_util.h"

#include <cstdio>

namespace zt {

namespace {
std::string& captured() {
  static std::string text;
  return text;
}
}  // namespace

const std::string& captured_text() { return captured(); }
void clear_captured() { captured().clear(); }

void capture_sink(const char* format, va_list args) {
  char buffer[1024];
  // A single report longer than 1023 characters is cut to fit.
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  captured() += buffer;
}

encoder_params* make_captured_params() {
  encoder_params* p = encoder_create();
  if (p == nullptr) return nullptr;
  p->message_sink = capture_sink;
  p->debug_sink = capture_sink;
  p->error_sink = capture_sink;
  clear_captured();
  return p;
}


}  // namespace zt
