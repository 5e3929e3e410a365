// File helpers shared by the front end: UTF-8 file names, binary standard streams, forward skips that
// also work on pipes, sizes, and the byte-order readers of the WAV and AIFF parsers.
#pragma once

#include <cstdint>
#include <cstdio>

// Opens a file by UTF-8 name (on this platform names are bytes, so the name is used as given).
FILE* open_file_utf8(const char* name, const char* mode);

// Switches a standard stream to binary mode (nothing to do on POSIX systems).
void set_binary_mode(FILE* stream);

// True when the stream is a pipe or FIFO (it cannot seek).
bool stream_is_pipe(FILE* stream);

// Moves `count` bytes from `origin` (SEEK_SET, SEEK_CUR or SEEK_END). Pipes allow only forward
// skips from the current position, done by reading and discarding. Returns 0 or -1.
int skip_bytes(FILE* stream, int64_t count, int origin);

// Size in bytes from the file system; -1 when it cannot be known (pipes, terminals, errors).
int64_t file_size(FILE* stream);

// Multi-byte integers; bytes that could not be read count as 0.
int read_le16(FILE* stream);        // unsigned 0..65535
int32_t read_le32(FILE* stream);    // the 32 bits as a signed value
int read_be16(FILE* stream);        // unsigned 0..65535
int32_t read_be32(FILE* stream);

// A 10-byte big-endian IEEE 754 extended-precision number (as AIFF stores its sample rate).
double read_extended_float(FILE* stream);
// The same from 10 bytes in memory.
double decode_extended_float(const uint8_t bytes[10]);
