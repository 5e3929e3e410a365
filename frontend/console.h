// Console output: a message stream, an error stream (both the process's standard error) and an
// optional report file for debug output that this program never opens. The printers double as the
// encoder's three message sinks. Also the one-line level meter and the process priority option.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

constexpr int CONSOLE_BUFFER_SIZE = 2048;   // bytes of the full buffer of standard error
constexpr int LEVEL_METER_BLOCK = 1152;      // samples per channel array handed to level_meter_peak
constexpr int LEVEL_METER_WIDTH = 64;        // 63 visible columns and a carriage return

struct console_state {
  FILE* message_stream;   // standard error while set up
  FILE* error_stream;     // standard error as well
  FILE* report_file;      // debug output; never opened, so debug text is dropped
};

// The one console of the run.
extern console_state console;

// The bar template: "|" every sixth column, "." three columns after each, "\r" in column 63.
extern const char LEVEL_METER_TEMPLATE[LEVEL_METER_WIDTH + 1];

// Makes standard error fully buffered (2048 bytes) and points both console streams at it.
void console_setup();
// Closes the report file if open, flushes the message stream, makes standard error unbuffered.
void console_restore();

// printf-style printing; return the character count, or 0 when the stream is absent.
int console_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
int console_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_flush();

// report_function-shaped variants, installed as message_sink, error_sink and debug_sink.
void console_vmessage(const char* format, va_list args);
void console_verror(const char* format, va_list args);
void console_vreport(const char* format, va_list args);

// The block's peak in 16-bit units (0..32767): the largest absolute value over all 1152 left and 1152
// right samples, shifted right by 16. -2147483648 never counts.
int level_meter_peak(const int32_t left[LEVEL_METER_BLOCK], const int32_t right[LEVEL_METER_BLOCK]);

// Fills line (64 characters plus a terminating zero) with the bar for this peak: "+" at the previous
// position, "x" at the held maximum, "#" at the current position. Updates both positions.
void level_meter_format(char line[LEVEL_METER_WIDTH + 1], int peak, int* held_position,
                        int* previous_position);

// Formats the bar, prints it on the message stream and flushes it.
void level_meter_draw(int peak, int* held_position, int* previous_position);

// --priority n: 0, 1 low; 3, 4 high; anything else normal. Prints which one on the message stream.
void apply_priority_option(int n);
