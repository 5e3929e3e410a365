/*
 * Decodes whole streams with the frame decoder and compares the resulting PCM with a reference.
 * decode_ours points the shared capture pointer at its result, feeds the input piece by piece,
 * drains the decoder after each piece and again at the end, then clears the pointer. Because that
 * pointer is shared by all decoders, two captures cannot run side by side. The remaining helpers
 * load reference data, measure sample differences and build an Info frame.
 */
#include "util/decoder_util.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "util/test_util.h"

namespace dt {

namespace {
std::vector<std::string>* g_capture = nullptr;
void capture_sink(const char* format, va_list args) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, args);
  if (g_capture) g_capture->push_back(buf);
}
}  // namespace

void install_capture(frame_decoder* d, std::vector<std::string>* into) {
  g_capture = into;
  decoder_set_error_sink(d, capture_sink);
  decoder_set_message_sink(d, capture_sink);
  decoder_set_debug_sink(d, capture_sink);
}

our_decode decode_ours(const std::vector<uint8_t>& bytes, size_t chunk, bool use_float) {
  our_decode r;
  frame_decoder* d = decoder_create();
  install_capture(d, &r.errors);
  int16_t l[1152], rr[1152];
  float lf[1152], rf[1152];
  // Makes one decoder call and appends its output to the result. A positive return is the number
  // of samples per channel. A null pointer with length 0 supplies no new input and asks for what
  // is still buffered.
  auto take = [&](const unsigned char* p, size_t n) {
    int got;
    if (use_float) {
      got = decode_chunk_float(d, p, n, lf, rf);
    } else {
      got = decode_chunk_with_info(d, p, n, l, rr, &r.info, &r.delay, &r.padding);
    }
    if (got > 0) {
      int ch = decoder_channels(d);
      r.channels = ch;
      if (!use_float) r.rate = r.info.sample_rate;
      ++r.frames;
      if (got > r.max_samples_per_call) r.max_samples_per_call = got;
      for (int i = 0; i < got; ++i) {
        if (use_float) {
          r.pcm_float.push_back(lf[i]);
          if (ch == 2) r.pcm_float.push_back(rf[i]);
        } else {
          r.pcm.push_back(l[i]);
          if (ch == 2) r.pcm.push_back(rr[i]);
        }
      }
    }
    return got;
  };
  // A step of 0 arises only for empty input, where the loop below does not run.
  size_t step = chunk ? chunk : bytes.size();
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    size_t n = std::min(step, bytes.size() - pos);
    int got = take(bytes.data() + pos, n);
    while (got > 0) got = take(nullptr, 0);
  }
  // Three empty calls in a row end the final drain. Any output restarts the count, and a negative
  // return stops at once.
  for (int idle = 0; idle < 3;) {
    int got = take(nullptr, 0);
    if (got < 0) break;
    idle = got > 0 ? 0 : idle + 1;
  }
  decoder_free(d);
  // The pointer refers to this call's result and must not outlive it.
  g_capture = nullptr;
  return r;
}

std::vector<uint8_t> shared_file(const std::string& relative) {
  return zt::read_file(std::string(zt::shared_dir()) + "/" + relative);
}

std::vector<int16_t> shared_pcm(const std::string& relative) {
  auto b = shared_file(relative);
  std::vector<int16_t> s(b.size() / 2);
  // Little-endian pairs: bytes 34 12 become 0x1234. An odd last byte is ignored.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

int max_diff(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t n) {
  int m = 0;
  for (size_t i = 0; i < n && i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

int best_shift_diff(const std::vector<int16_t>& ours, const std::vector<int16_t>& judge, int channels,
                    long* shift) {
  long granule = 576L * (channels > 0 ? channels : 1);
  int best = 1 << 30;
  for (long k = -8 * granule; k <= 8 * granule; k += granule) {
    // Index range where both i and i + k are valid. With k = -1152, comparison starts at i = 1152,
    // against judge[0].
    long from = std::max(0L, -k), to = std::min<long>(ours.size(), static_cast<long>(judge.size()) - k);
    if (to - from < static_cast<long>(ours.size()) * 9 / 10) continue;
    int worst = 0;
    // Stops early once this shift is already worse than the best one.
    for (long i = from; i < to && worst <= best; ++i) worst = std::max(worst, std::abs(ours[i] - judge[i + k]));
    if (worst < best) {
      best = worst;
      if (shift) *shift = k;
    }
  }
  return best;
}

std::string capture_stderr(const std::function<void()>& fn) {
  std::fflush(stderr);
  FILE* log = std::tmpfile();
  // Keeps the real stderr under another descriptor so that it can be put back after fn.
  int saved = dup(2);
  dup2(fileno(log), 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(log);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) text.append(buf, n);
  std::fclose(log);
  return text;
}

std::vector<uint8_t> info_frame(const uint8_t* h, uint32_t frames, int delay, int padding) {
  std::vector<uint8_t> f;
  uint8_t h2 = static_cast<uint8_t>((9 << 4) | (h[2] & 0x0c));
  int rate = (h2 >> 2 & 3) == 0 ? 44100 : (h2 >> 2 & 3) == 1 ? 48000 : 32000;
  // The integer division gives 417 bytes at 44100 Hz, 384 at 48000 and 576 at 32000.
  f.assign(144000 * 128 / rate, 0);
  f[0] = 0xff;
  f[1] = 0xfb;  // MPEG-1 Layer III, no CRC
  f[2] = h2;
  f[3] = h[3];
  // The tag follows the 4-byte header and the side information, which is 17 bytes in mono and 32
  // otherwise.
  size_t t = ((h[3] >> 6) == 3) ? 21 : 36;
  std::memcpy(&f[t], "Info", 4);
  auto be = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // All four flag bits are set, announcing frame count, byte count, the 100-byte seek table and
  // the quality field.
  be(t + 4, 15);
  be(t + 8, frames);
  be(t + 12, 12345);
  size_t info = t + 16 + 100;
  // Two 12-bit values share three bytes: delay 576 (0x240) and padding 1152 (0x480) give 24 04 80.
  f[info + 25] = static_cast<uint8_t>(delay >> 4);
  f[info + 26] = static_cast<uint8_t>(((delay & 15) << 4) | (padding >> 8));
  f[info + 27] = static_cast<uint8_t>(padding);
  return f;
}

}  // namespace dt
