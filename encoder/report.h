// The encoder's small reporting services: version texts, the bitrate lookup of the help screens, and
// the message plumbing through which every encoder module reports.
//
// The encoder never writes to the console itself. It formats through the three sinks of the handle
// (copied into encoder_state at initialization): message, debug and error. A null sink swallows
// the message.
#pragma once

#include <cstdarg>

#include "encoder/encoder_params.h"

struct encoder_state;

// Constant texts: version "3.99.5", short version "ZEKO3.99r" (nine characters, used in the tag
// frame), build word "32bits" and the project's web address.
const char* get_version();
const char* get_short_version();
const char* get_build_word();
const char* get_web_address();

// The standard bitrate table in kbps: row 0 = MPEG-2, 1 = MPEG-1, 2 = MPEG-2.5 (the encoder's own
// limit of 64 kbps), index = bitrate_index 0..15 (0 = free format, -1 = invalid).
// Returns -1 when row > 2 or index > 15, both taken as unsigned.
int bitrate_lookup(int row, int index);

// The table itself, for callers that index it directly: BITRATE_TABLE[row][index].
extern const int BITRATE_TABLE[3][16];

// Formats through the state's message sink; nothing happens when the state or the sink is null.
void report_message(const encoder_state* state, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Formats through the state's error sink; nothing happens when the state or the sink is null.
void report_error(const encoder_state* state, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Calls the given sink with the format and arguments when the sink is not null. Returns 0 (the sink
// itself has no result).
int report_with(report_function sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The default sink installed by encoder_set_defaults: formats onto standard error, then flushes it.
void default_report_sink(const char* format, va_list args);
