/*
 * Passes a caller's variable arguments on to a sink callback as a va_list, leaving the formatting
 * to the sink. The two state-based reporters share call_sink, which drops the message when the
 * sink or the format is null, while report_with is given its sink directly.
 */
#include "encoder/report.h"

#include <cstdio>

#include "encoder/encoder_state.h"

const int BITRATE_TABLE[3][16] = {
#include "encoder/tables/bitrate_table.inc"
};

const char* get_version() { return "3.99.5"; }
const char* get_short_version() { return "ZEKO3.99r"; }
const char* get_build_word() { return "32bits"; }
const char* get_web_address() { return "https://zekocast.invalid/"; }

int bitrate_lookup(int row, int index) {
  // Casting to unsigned lets one comparison per argument reject both ends: an index of -1 becomes
  // 4294967295, which exceeds 15, so the table is not read outside its bounds.
  if (static_cast<unsigned>(row) > 2u || static_cast<unsigned>(index) > 15u) return -1;
  return BITRATE_TABLE[row][index];
}

namespace {

void call_sink(report_function sink, const char* format, va_list args) {
  if (sink != nullptr && format != nullptr) sink(format, args);
}

}  // namespace

void report_message(const encoder_state* state, const char* format, ...) {
  if (state == nullptr) return;
  va_list args;
  va_start(args, format);
  call_sink(state->message_sink, format, args);
  va_end(args);
}

void report_error(const encoder_state* state, const char* format, ...) {
  if (state == nullptr) return;
  va_list args;
  va_start(args, format);
  call_sink(state->error_sink, format, args);
  va_end(args);
}

int report_with(report_function sink, const char* format, ...) {
  if (sink == nullptr) return 0;
  va_list args;
  va_start(args, format);
  call_sink(sink, format, args);
  va_end(args);
  return 0;
}

void default_report_sink(const char* format, va_list args) {
  if (format == nullptr) return;
  std::vfprintf(stderr, format, args);
  std::fflush(stderr);
}
