// Whole-encoder speed at constant bitrate 128 kbps, 44100 Hz stereo: ten seconds of a music-like
// signal through the encode entry and the flush. The x_realtime counter is seconds of audio encoded
// per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "encoder/encode_entry.h"
#include "encoder/encoder_init.h"
#include "encoder/encoder_params.h"

namespace {

constexpr int RATE = 44100;
constexpr int SECONDS = 10;

// Partials with a slow envelope and some noise, as 32-bit samples.
void make_signal(std::vector<int32_t>& left, std::vector<int32_t>& right) {
  const int n = RATE * SECONDS;
  left.resize(n);
  right.resize(n);
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 300.0);
  const double partials[] = {220.0, 277.18, 329.63, 440.0, 659.25, 880.0, 1318.5, 2637.0, 5274.0};
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / RATE;
    const double env = 0.6 + 0.4 * std::sin(2.0 * M_PI * 1.3 * t);
    double l = 0, r = 0;
    for (int k = 0; k < 9; ++k) {
      l += std::sin(2.0 * M_PI * partials[k] * t + k) / (1.0 + k);
      r += std::sin(2.0 * M_PI * partials[k] * 1.003 * t + k + 1) / (1.0 + k);
    }
    left[i] = static_cast<int32_t>(env * 4000.0 * l + noise(rng)) * 65536;
    right[i] = static_cast<int32_t>(env * 4000.0 * r + noise(rng)) * 65536;
  }
}

void BM_CbrEncode128(benchmark::State& bench) {
  std::vector<int32_t> left, right;
  make_signal(left, right);
  std::vector<uint8_t> out(147456);
  int64_t bytes = 0;
  for (auto _ : bench) {
    encoder_params* p = encoder_create();
    set_input_rate_hz(p, RATE);
    set_input_channels(p, 2);
    set_cbr_bitrate_kbps(p, 128);
    if (encoder_init_params(p) != 0) {
      bench.SkipWithError("initialization failed");
      encoder_close(p);
      break;
    }
    for (size_t pos = 0; pos < left.size(); pos += 1152) {
      const int k = static_cast<int>(std::min<size_t>(1152, left.size() - pos));
      bytes += encoder_encode_int32(p, left.data() + pos, right.data() + pos, k, out.data(), static_cast<int>(out.size()));
    }
    bytes += encoder_flush(p, out.data(), static_cast<int>(out.size()));
    encoder_close(p);
  }
  benchmark::DoNotOptimize(bytes);
  bench.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(SECONDS) * bench.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CbrEncode128)->Unit(benchmark::kMillisecond);

}  // namespace
