/*
 * Wraps stdio streams for the front end: it opens, skips, measures and decodes numbers at the
 * current position. skip_bytes asks stream_is_pipe whether a seek can work and otherwise reads the
 * bytes away through skip_by_reading. The numeric stream readers share read_bytes, so each call
 * advances the stream, and a caller can't tell missing data from real zero bytes.
 */
#include "frontend/file_util.h"

#include <sys/stat.h>

#include <cmath>

FILE* open_file_utf8(const char* name, const char* mode) {
  if (!name || !mode) return nullptr;
  return std::fopen(name, mode);
}

void set_binary_mode(FILE* stream) { (void)stream; }

// Sockets count as pipes too. A null stream or a failed fstat gives false, not an error.
bool stream_is_pipe(FILE* stream) {
  struct stat st;
  if (!stream || fstat(fileno(stream), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Reads and discards `count` bytes; 0 when they all came, -1 when the stream ended first.
static int skip_by_reading(FILE* stream, int64_t count) {
  char scratch[4096];
  while (count > 0) {
    size_t want = count < static_cast<int64_t>(sizeof scratch) ? static_cast<size_t>(count) : sizeof scratch;
    size_t got = std::fread(scratch, 1, want, stream);
    // Short reads just loop again; only a read of nothing, at the end or on an error, gives up.
    if (got == 0) return -1;
    count -= static_cast<int64_t>(got);
  }
  return 0;
}

int skip_bytes(FILE* stream, int64_t count, int origin) {
  if (!stream) return -1;
  if (stream_is_pipe(stream)) {
    if (origin != SEEK_CUR || count < 0) return -1;
    return skip_by_reading(stream, count);
  }
  if (fseeko(stream, static_cast<off_t>(count), origin) == 0) return 0;
  // Streams that are no pipe but still refuse to seek, such as terminals, can go forward by
  // reading.
  if (origin == SEEK_CUR && count >= 0) return skip_by_reading(stream, count);
  std::fprintf(stderr,
               "fskip problem: Mostly the return status of functions is not evaluate so it is more secure to "
               "polute <stderr>.\n");
  return -1;
}

int64_t file_size(FILE* stream) {
  struct stat st;
  if (!stream || fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Reads n bytes; the ones that could not be read are 0.
static void read_bytes(FILE* stream, uint8_t* b, size_t n) {
  size_t got = stream ? std::fread(b, 1, n, stream) : 0;
  for (size_t i = got; i < n; ++i) b[i] = 0;
}

int read_le16(FILE* stream) {
  uint8_t b[2];
  read_bytes(stream, b, 2);
  return b[0] | (b[1] << 8);
}

int32_t read_le32(FILE* stream) {
  uint8_t b[4];
  read_bytes(stream, b, 4);
  // The top byte is widened to unsigned first, because shifting 0x80 or more by 24 would overflow
  // int. FF FF FF FF gives -1.
  return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

int read_be16(FILE* stream) {
  uint8_t b[2];
  read_bytes(stream, b, 2);
  return (b[0] << 8) | b[1];
}

int32_t read_be32(FILE* stream) {
  uint8_t b[4];
  read_bytes(stream, b, 4);
  return static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
}

double decode_extended_float(const uint8_t b[10]) {
  int sign = b[0] & 0x80;
  int exponent = ((b[0] & 0x7F) << 8) | b[1];
  uint32_t high = (static_cast<uint32_t>(b[2]) << 24) | (b[3] << 16) | (b[4] << 8) | b[5];
  uint32_t low = (static_cast<uint32_t>(b[6]) << 24) | (b[7] << 16) | (b[8] << 8) | b[9];
  // Example: 40 0E AC 44 and six zero bytes give exponent 16398 and high 0xAC440000; scaled by
  // 2^(15 - 31), that is 44100.
  double value;
  if (exponent == 0 && high == 0 && low == 0) {
    value = 0.0;
  } else if (exponent == 0x7FFF) {
    // Infinities and NaNs both end up here, whatever the mantissa holds.
    value = HUGE_VAL;
  } else {
    // The 64-bit mantissa with its binary point after the first bit, times 2^(exponent - 16383).
    value = std::ldexp(static_cast<double>(high), exponent - 16383 - 31) +
            std::ldexp(static_cast<double>(low), exponent - 16383 - 63);
  }
  return sign ? -value : value;
}

double read_extended_float(FILE* stream) {
  uint8_t b[10];
  read_bytes(stream, b, 10);
  return decode_extended_float(b);
}
