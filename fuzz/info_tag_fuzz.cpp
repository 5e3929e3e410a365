// Feeds arbitrary bytes to the Xing/Info frame reader; a frame it accepts must give values in range,
// and it must never read past the bytes it was given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "encoder/info_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> frame(data, data + size);
  info_tag_data d{};
  if (parse_info_tag(&d, frame.data(), static_cast<int>(frame.size())) == 1) {
    const int rates[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
    bool rate_ok = false;
    for (int r : rates) rate_ok = rate_ok || r == d.sample_rate;
    if (!rate_ok || d.delay < -1 || d.delay > 3000 || d.padding < -1 || d.padding > 3000 || d.frame_size < 0) std::abort();
  }
  return 0;
}
