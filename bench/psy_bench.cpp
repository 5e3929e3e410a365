// Speed of the psychoacoustic model: the transforms, one granule of analysis, and building the
// tables.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/psy_model.h"
#include "encoder/psy_tables.h"

namespace {

// Measures the model on 44.1 kHz stereo states built by hand. A helper stores the settings and
// band boundaries in a new state, then derives the psychoacoustic tables and the quantizer
// thresholds from them. The transform and granule benchmarks build that state once and feed it
// seeded noise, while the table benchmark times the helper itself.
const int LONG_44100[23] = {0,  4,  8,  12, 16,  20,  24,  30,  36,  44,  52, 62,
                            74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576};
const int SHORT_44100[14] = {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192};

std::unique_ptr<encoder_state> make_state(int channel_mode, int policy) {
  auto s = std::make_unique<encoder_state>();
  s->output_rate_hz = 44100;
  s->output_channels = 2;
  s->channel_mode = channel_mode;
  s->granules_per_frame = 2;
  s->short_block_policy = policy;
  s->ath_formula = 4;
  s->ath_curve_shape = 4.0f;
  s->ath_offset_factor = 1.0f;
  s->masking_scale = 1.0f;
  std::memcpy(s->long_band_start, LONG_44100, sizeof LONG_44100);
  std::memcpy(s->short_band_start, SHORT_44100, sizeof SHORT_44100);
  // Cuts the top long band into steps of 26 lines, 418 to 548, and the top short band into steps
  // of 9, 136 to 181.
  for (int i = 0; i < 6; ++i) {
    s->band21_parts[i] = 418 + i * 26;
    s->band12_parts[i] = 136 + i * 9;
  }
  // The ends are set by hand because equal steps miss them: 418 + 6 * 26 is 574 and 136 + 6 * 9 is
  // 190. The last part of each takes the 2 extra lines.
  s->band21_parts[6] = 576;
  s->band12_parts[6] = 192;
  const psy_table_options options{4, 0.0f, -1.0f, -1.0f, 0};
  init_psy_tables_with(s.get(), &options);
  build_quantizer_ath(s.get());
  return s;
}

std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-10000.0f, 10000.0f);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

void BM_hartley(benchmark::State& st) {
  auto s = make_state(MODE_STEREO, 0);
  const int n = static_cast<int>(st.range(0));
  const auto input = noise(n, 1);
  std::vector<float> data(n);
  for (auto _ : st) {
    // The transform works in place, so without this copy each iteration would transform the
    // previous output. The copy is part of the measured time.
    std::memcpy(data.data(), input.data(), n * sizeof(float));
    hartley_transform(&s->psy_table, data.data(), n);
    benchmark::DoNotOptimize(data.data());
  }
}
BENCHMARK(BM_hartley)->Arg(1024)->Arg(256);

// One granule of joint-stereo analysis; range 0 is the short-block policy (2 long only,
// 3 short only, which adds the short transforms and masking).
void BM_analyze_granule(benchmark::State& st) {
  auto s = make_state(MODE_JOINT_STEREO, static_cast<int>(st.range(0)));
  // Room for 16 granule starts: the last one is at 576 * 15 = 8640 and still has 1600 samples from
  // there on.
  const auto left = noise(576 * 16 + 1024, 2);
  const auto right = noise(576 * 16 + 1024, 3);
  psy_ratio ratio[2][2];
  psy_ratio ms_ratio[2][2];
  float pe[2], ms_pe[2], energy[4];
  int block_type[2];
  int k = 0;
  for (auto _ : st) {
    const float* inputs[2] = {left.data() + 576 * k, right.data() + 576 * k};
    // k % 2 is the granule's place in its frame. As 16 is even, the 0, 1 alternation continues
    // when k wraps from 15 to 0.
    psy_analyze_granule(s.get(), inputs, k % 2, ratio, ms_ratio, pe, ms_pe, energy, block_type);
    benchmark::DoNotOptimize(pe);
    k = (k + 1) % 16;
  }
  // 576 samples per granule and channel at 44.1 kHz.
  st.counters["x_realtime"] = benchmark::Counter(576.0 / 44100.0 * st.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_analyze_granule)->Arg(2)->Arg(3);

void BM_init_psy_tables(benchmark::State& st) {
  for (auto _ : st) {
    // The state's allocation and the quantizer thresholds are timed along with the tables.
    auto s = make_state(MODE_JOINT_STEREO, 0);
    benchmark::DoNotOptimize(s->psy_table.long_part.spread_matrix[0]);
  }
}
BENCHMARK(BM_init_psy_tables);

}  // namespace
