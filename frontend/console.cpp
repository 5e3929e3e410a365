/*
 * Every printer funnels into one helper that writes to whichever stream the shared console state
 * holds at that moment, so a caller silences a channel by setting its pointer to null. Setup must
 * run before anything is printed and restore last, because text sits in a full buffer until a
 * flush. The level meter turns a block of samples into a peak, the peak into a column, and the
 * column into a line that overwrites itself.
 */
#include "frontend/console.h"

#include <cstring>

#include "platform/system.h"

console_state console = {stderr, stderr, nullptr};

const char LEVEL_METER_TEMPLATE[LEVEL_METER_WIDTH + 1] =
    "|  .  |  .  |  .  |  .  |  .  |  .  |  .  |  .  |  .  |  .  |  \r";
static_assert(sizeof LEVEL_METER_TEMPLATE == LEVEL_METER_WIDTH + 1);

namespace {

// Static because the stream keeps using this memory after console_setup returns.
char stderr_buffer[CONSOLE_BUFFER_SIZE];

int vprint(FILE* stream, const char* format, va_list args) {
  if (stream == nullptr || format == nullptr) return 0;
  return std::vfprintf(stream, format, args);
}

}  // namespace

void console_setup() {
  std::setvbuf(stderr, stderr_buffer, _IOFBF, sizeof stderr_buffer);
  console.message_stream = stderr;
  console.error_stream = stderr;
  console.report_file = nullptr;
}

void console_restore() {
  if (console.report_file != nullptr) {
    std::fclose(console.report_file);
    console.report_file = nullptr;
  }
  if (console.message_stream != nullptr) std::fflush(console.message_stream);
  // Flushed separately, since the message stream may be null while error text is still buffered.
  std::fflush(stderr);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

int console_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprint(console.message_stream, format, args);
  va_end(args);
  return n;
}

int console_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprint(console.error_stream, format, args);
  va_end(args);
  return n;
}

void console_flush() {
  if (console.message_stream != nullptr) std::fflush(console.message_stream);
}

void console_vmessage(const char* format, va_list args) { vprint(console.message_stream, format, args); }
void console_verror(const char* format, va_list args) { vprint(console.error_stream, format, args); }
void console_vreport(const char* format, va_list args) { vprint(console.report_file, format, args); }

int level_meter_peak(const int32_t left[LEVEL_METER_BLOCK], const int32_t right[LEVEL_METER_BLOCK]) {
  int32_t peak = 0;
  for (int i = 0; i < LEVEL_METER_BLOCK; ++i) {
    // The most negative value has no positive counterpart; it is skipped rather than overflowing.
    const int32_t l = left[i] == INT32_MIN ? 0 : (left[i] < 0 ? -left[i] : left[i]);
    const int32_t r = right[i] == INT32_MIN ? 0 : (right[i] < 0 ? -right[i] : right[i]);
    if (l > peak) peak = l;
    if (r > peak) peak = r;
  }
  // Full scale 2147483647 gives 32767; a peak below 65536 gives 0.
  return peak >> 16;
}

void level_meter_format(char line[LEVEL_METER_WIDTH + 1], int peak, int* held_position,
                        int* previous_position) {
  std::memcpy(line, LEVEL_METER_TEMPLATE, sizeof LEVEL_METER_TEMPLATE);
  // Positions are kept inside the visible columns 0..62 whatever the caller hands in.
  auto column = [](int c) { return c < 0 ? 0 : c > LEVEL_METER_WIDTH - 2 ? LEVEL_METER_WIDTH - 2 : c; };
  // Marks are drawn from weakest to strongest, so where columns coincide "#" hides "x", and "x"
  // hides "+".
  line[column(*previous_position)] = '+';
  // Rounded scaling to columns: 0 gives 0, 273 is the first peak to give 1, and 32767 gives
  // (1998787 + 16384) / 33035 = 61.
  unsigned pos = (static_cast<unsigned>(peak) * 61u + 16384u) / 33035u;
  if (pos > 63u) pos = 63u;
  const int current = static_cast<int>(pos);
  if (current > *held_position) *held_position = current;
  line[column(*held_position)] = 'x';
  line[column(current)] = '#';
  *previous_position = current;
}

void level_meter_draw(int peak, int* held_position, int* previous_position) {
  char line[LEVEL_METER_WIDTH + 1];
  level_meter_format(line, peak, held_position, previous_position);
  // The line ends in a carriage return without a newline, so the next bar lands on top of it; full
  // buffering makes the flush necessary.
  console_message("%s", line);
  console_flush();
}

void apply_priority_option(int n) {
  // The message follows from n alone, so it states the class requested, not what the system
  // granted.
  switch (n) {
    case 0:
    case 1:
      platform_set_priority(PRIORITY_IDLE);
      console_message("==> Priority set to Low.\n");
      break;
    case 3:
    case 4:
      platform_set_priority(PRIORITY_HIGH);
      console_message("==> Priority set to High.\n");
      break;
    default:
      platform_set_priority(PRIORITY_NORMAL);
      console_message("==> Priority set to Normal.\n");
      break;
  }
}
