// Feeds arbitrary bytes to the frame decoder in chunks whose sizes come from the input itself,
// through the 16-bit and the float calls, and drains the queue at the end.
#include <cstddef>
#include <cstdint>

#include "decoder/frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool use_float = data[0] & 1;
  const size_t chunk = 1 + (data[0] >> 1) * 37;  // 1 .. 4700 bytes per call
  data += 1;
  size -= 1;
  frame_decoder* d = decoder_create();
  if (!d) return 0;
  decoder_set_error_sink(d, nullptr);
  decoder_set_debug_sink(d, nullptr);
  decoder_set_message_sink(d, nullptr);
  int16_t l[1152], r[1152];
  float lf[1152], rf[1152];
  mpeg_stream_info info{};
  int delay = 0, padding = 0;
  auto call = [&](const uint8_t* p, size_t n) {
    return use_float ? decode_chunk_float(d, p, n, lf, rf)
                     : decode_chunk_with_info(d, p, n, l, r, &info, &delay, &padding);
  };
  for (size_t pos = 0; pos < size; pos += chunk) {
    size_t n = size - pos < chunk ? size - pos : chunk;
    int got = call(data + pos, n);
    // Each call yields at most one frame, so a drain ends within the queued bytes.
    for (int guard = 0; got > 0 && guard < 100000; ++guard) {
      if (got > 1152) __builtin_trap();
      got = call(nullptr, 0);
    }
  }
  for (int i = 0; i < 4; ++i) call(nullptr, 0);
  decoder_free(d);
  return 0;
}
