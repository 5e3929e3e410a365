#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "encoder/encoder_params.h"
#include "frontend/audio_reader.h"
#include "frontend/pcm_reader.h"

// Start skip and end hold-back follow the input kind, the delay option and the MPEG stream's
// encoder delay and padding (-1 = unknown).
TEST(PcmReader, ComputeTrimming) {
  struct row {
    const char* name;
    int type;
    int override_set, override_value;
    int delay, padding;
    int skip, hold;
  } rows[] = {
      {"layer I", INPUT_MP1, 0, 0, 0, 0, 241, 0},
      {"layer II with delay option", INPUT_MP2, 1, 100, 0, 0, 341, 0},
      {"layer III, no Xing frame", INPUT_MP3, 0, 0, 0, 0, 529, 0},
      {"layer III, delay 576 padding 1000", INPUT_MP3, 0, 0, 576, 1000, 1105, 471},
      {"layer III, delay unknown", INPUT_MP3, 0, 0, -1, 1000, 0, 471},
      {"layer III, padding unknown", INPUT_MP3, 0, 0, 576, -1, 1105, 0},
      {"layer III, both unknown", INPUT_MP3, 0, 0, -1, -1, 529, 0},
      {"layer III with delay option", INPUT_MP3, 1, 100, 576, 1000, 629, 0},
      {"layer III, small padding", INPUT_MP3, 0, 0, 0, 100, 529, 0},
      {"wav with delay option", INPUT_WAV, 1, 100, 0, 0, 100, 0},
      {"wav, negative delay option", INPUT_WAV, 1, -50, 0, 0, 0, 0},
      {"raw", INPUT_RAW, 0, 0, 576, 1000, 0, 0},
      // The largest delay option saturates instead of wrapping around to a negative skip.
      {"layer II, largest delay option", INPUT_MP2, 1, INT32_MAX, 0, 0, INT32_MAX, 0},
      {"layer III, largest delay option", INPUT_MP3, 1, INT32_MAX, 0, 0, INT32_MAX, 0},
  };
  encoder_params* p = encoder_create();
  for (const auto& r : rows) {
    sample_source src;
    src.options.input_type = r.type;
    src.options.mp3_delay_override_set = r.override_set;
    src.options.mp3_delay_override = r.override_value;
    compute_trimming(&src, p, r.delay, r.padding);
    EXPECT_EQ(src.fifo.skip_remaining, r.skip) << r.name;
    EXPECT_EQ(src.fifo.hold_back, r.hold) << r.name;
  }
  encoder_close(p);
}

// The queue drops the start skip across several puts, never delivers the held-back tail, and
// delivers everything else in order.
TEST(PcmReader, FifoSkipAndHoldBack) {
  for (int skip : {0, 1, 700, 1152, 2000}) {
    for (int hold : {0, 1, 471, 1500}) {
      sample_fifo fifo;
      fifo_reset(&fifo);
      fifo.skip_remaining = skip;
      fifo.hold_back = hold;
      std::vector<int32_t> in_l(5000), in_r(5000), out_l, out_r;
      std::iota(in_l.begin(), in_l.end(), 0);
      std::iota(in_r.begin(), in_r.end(), 100000);
      int32_t l[1152], r[1152];
      size_t pos = 0;
      for (int block : {1152, 1152, 1, 1152, 1152, 391, 0}) {
        int available = fifo_put(&fifo, block, in_l.data() + pos, in_r.data() + pos);
        pos += size_t(block);
        int got = fifo_get(&fifo, 1152, l, r, available);
        EXPECT_LE(got, 1152);
        for (int i = 0; i < got; ++i) {
          out_l.push_back(l[i]);
          out_r.push_back(r[i]);
        }
      }
      // Drain: nothing more comes out than the input minus skip minus hold.
      int got;
      while ((got = fifo_get(&fifo, 1152, l, r, fifo_put(&fifo, 0, nullptr, nullptr))) > 0)
        for (int i = 0; i < got; ++i) {
          out_l.push_back(l[i]);
          out_r.push_back(r[i]);
        }
      size_t want = size_t(std::max(0, 5000 - skip - hold));
      ASSERT_EQ(out_l.size(), want) << skip << " " << hold;
      for (size_t i = 0; i < want; ++i) {
        ASSERT_EQ(out_l[i], int32_t(i + size_t(skip)));
        ASSERT_EQ(out_r[i], int32_t(100000 + i + size_t(skip)));
      }
    }
  }
}

// Widening in place gives the same result as widening from a separate copy, for every width and
// byte order, even with the buffer completely full.
TEST(PcmReader, InPlaceWideningMatchesCopy) {
  std::mt19937 rng(7);
  for (int b = 1; b <= 4; ++b) {
    for (int flag = 0; flag <= 1; ++flag) {
      const int count = 2 * INPUT_FRAME_SAMPLES;
      std::vector<uint8_t> raw(size_t(count) * size_t(b));
      for (auto& x : raw) x = uint8_t(rng());
      std::vector<int32_t> buffer(count), separate(count);
      std::memcpy(buffer.data(), raw.data(), raw.size());
      widen_samples(reinterpret_cast<uint8_t*>(buffer.data()), buffer.data(), b, count, flag, 0);
      widen_samples(raw.data(), separate.data(), b, count, flag, 0);
      EXPECT_EQ(buffer, separate) << b << " " << flag;
      // Spot-check the layout of the last sample.
      const uint8_t* s = raw.data() + size_t(count - 1) * size_t(b);
      uint32_t want = 0;
      for (int i = 0; i < b; ++i) want |= uint32_t(flag || b == 1 ? s[i] : s[b - 1 - i]) << (24 - 8 * i);
      if (b == 1 && flag) want = (uint32_t(s[0] - 128) << 24) + 0x7F0000u;
      EXPECT_EQ(uint32_t(separate.back()), want) << b << " " << flag;
    }
  }
}

// Float samples map to full-scale integers, clamped at +-1.0 and rounded half away from zero.
TEST(PcmReader, FloatConversion) {
  struct row {
    float x;
    int32_t want;
  } rows[] = {
      {0.5f, 1073741824},   {1.0f, 2147483647},  {1.5f, 2147483647},    {-1.0f, -2147483647 - 1},
      {-7.0f, -2147483647 - 1}, {0.0f, 0},       {-0.0f, 0},            {0x1p-32f, 1},
      {-0x1p-32f, -1},      {0x1p-33f, 0},       {0.99999994f, 2147483520}, {std::nanf(""), 0},
  };
  for (const auto& r : rows) EXPECT_EQ(float_sample_to_int(r.x), r.want) << r.x;
}
