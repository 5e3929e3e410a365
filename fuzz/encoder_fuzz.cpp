// Runs the whole encoder on arbitrary settings and samples: the first bytes choose the input rate,
// channels, channel mode, bitrate mode, bitrate, quality and switches; the rest are 16-bit samples
// (optionally amplified into saturation) fed in chunks of an input-chosen size. The encoder
// must never crash, must return byte counts within the buffer it was given, and must never report a
// bit reservoir inconsistency (which means it wrote frames that decoders refuse).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "encoder/encode_entry.h"
#include "encoder/encoder_init.h"
#include "encoder/encoder_params.h"

namespace {

// The sink receives only text and arguments, so its finding travels to the end of the run through
// this global.
bool reservoir_fault = false;

// vsnprintf cuts longer messages to 511 characters, so a match has to begin and end within that
// length. The flag is only raised here; lowering it is left to the end of the run.
void error_sink(const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (std::strstr(text, "bit reservoir error") || std::strstr(text, "Internal buffer inconsistency"))
    reservoir_fault = true;
}

void quiet_sink(const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Settings occupy data[0] to data[9]; whatever follows is sample data, and an input of exactly
  // ten bytes encodes no samples but still reaches the flush.
  constexpr size_t SETTINGS = 10;
  if (size < SETTINGS) return 0;
  static const int RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 7000, 44056, 96000};
  static const int KBPS[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 192, 224, 256, 320};
  static const int MODES[] = {MODE_STEREO, MODE_JOINT_STEREO, MODE_DUAL_CHANNEL, MODE_MONO, MODE_NOT_SET};
  // RATE_CBR fills two of the six slots, so the modulo picks it about twice as often as each other
  // mode.
  static const int BITRATE_MODES[] = {RATE_CBR, RATE_CBR, RATE_ABR, RATE_VBR_OLD, RATE_VBR_NEW, RATE_VBR_MTRH};

  const int rate = RATES[data[0] % (sizeof RATES / sizeof RATES[0])];
  const int channels = (data[1] & 1) ? 2 : 1;
  const int mode = MODES[(data[1] >> 1) % (sizeof MODES / sizeof MODES[0])];
  const int bitrate_mode = BITRATE_MODES[data[2] % (sizeof BITRATE_MODES / sizeof BITRATE_MODES[0])];
  const int kbps = KBPS[data[3] % (sizeof KBPS / sizeof KBPS[0])];
  const int quality = data[4] % 10;
  const uint8_t flags = data[5];
  const int vbr_quality = data[6] % 10;
  // The result lies in 1..1152, the length of left and right below. Bytes FF FF give 65535 % 1152
  // = 1023, so 1024 samples per call.
  const int chunk = 1 + (data[7] | (data[8] << 8)) % 1152;
  const int gain_shift = data[9] % 20;  // samples times 2^gain_shift, saturated: quiet input made loud
  data += SETTINGS;
  size -= SETTINGS;

  encoder_params* p = encoder_create();
  if (p == nullptr) return 0;
  set_error_sink(p, error_sink);
  set_message_sink(p, quiet_sink);
  set_debug_sink(p, quiet_sink);
  set_input_channels(p, channels);
  set_input_rate_hz(p, rate);
  if (mode != MODE_NOT_SET) set_channel_mode(p, mode);
  set_bitrate_mode(p, bitrate_mode);
  set_quality_level(p, quality);
  set_vbr_quality(p, vbr_quality);
  if (bitrate_mode == RATE_ABR) set_abr_target_kbps(p, kbps);
  else set_cbr_bitrate_kbps(p, kbps);
  if (bitrate_mode != RATE_CBR && bitrate_mode != RATE_ABR && (flags & 0x80)) set_max_bitrate_kbps(p, kbps);
  set_crc_protection(p, flags & 1);
  set_reservoir_disabled(p, (flags >> 1) & 1);
  set_use_free_format(p, (flags >> 2) & 1);
  // The flag bits overlap on purpose of density: bit 4 enables the highpass and is also the lowest
  // bit of the lowpass factor. With flags = 0xF8 the lowpass is 1000 + 700 * 15 = 11500 Hz and the
  // highpass 50 + 200 * 7 = 1450 Hz.
  if (flags & 8) set_lowpass_hz(p, 1000 + 700 * (flags >> 4));
  if (flags & 16) set_highpass_hz(p, 50 + 200 * (flags >> 5));
  set_decode_to_measure(p, (flags >> 6) & 1);
  set_expected_samples(p, static_cast<uint32_t>(size / 2 / channels));

  if (encoder_init_params(p) >= 0) {
    static std::vector<uint8_t> out(147456);
    static int32_t left[1152], right[1152];
    // Rounding down drops an incomplete last frame, which keeps data[k + 1] inside the input. The
    // cap of 18432 frames bounds the time of one run.
    const size_t frames = std::min<size_t>(size / 2 / channels, 1152 * 16);
    size_t pos = 0;
    bool failed = false;
    while (pos < frames && !failed) {
      const int n = static_cast<int>(std::min<size_t>(chunk, frames - pos));
      for (int i = 0; i < n; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
          const size_t k = 2 * ((pos + i) * channels + ch);
          const int16_t v = static_cast<int16_t>(data[k] | (data[k + 1] << 8));
          // 64 bits hold the largest product, -32768 * 2^35 = -2^50. A sample of 1 gives 2^30 at
          // shift 14 and fits; at shift 15 it gives 2^31 and is clamped to INT32_MAX.
          const int64_t wide = (static_cast<int64_t>(v) << 16) << gain_shift;
          const int32_t s = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide);
          (ch == 0 ? left : right)[i] = s;
        }
      }
      const int got = encoder_encode_int32(p, left, right, n, out.data(), static_cast<int>(out.size()));
      if (got > static_cast<int>(out.size())) __builtin_trap();
      // A negative count ends the feeding and also skips the flush, but the encoder is still
      // closed.
      failed = got < 0;
      pos += static_cast<size_t>(n);
    }
    if (!failed) {
      const int got = encoder_flush(p, out.data(), static_cast<int>(out.size()));
      if (got > static_cast<int>(out.size())) __builtin_trap();
    }
  }
  encoder_close(p);
  // Tested after encoder_close, so a message from any stage counts.
  if (reservoir_fault) {
    reservoir_fault = false;
    __builtin_trap();
  }
  return 0;
}
