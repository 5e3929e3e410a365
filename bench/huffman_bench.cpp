// Speed of bit counting and quantization, the inner step of the rate-control loops.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/huffman.h"
#include "encoder/quantize_tables.h"

namespace {

// MPEG-1 44100 Hz long bands.
const int LONG_44100[23] = {0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576};

// The band boundaries and search level are stored before huffman_setup runs, because the state is
// all that call receives.
std::unique_ptr<encoder_state> make_state(int search) {
  auto st = std::make_unique<encoder_state>();
  std::memcpy(st->long_band_start, LONG_44100, sizeof LONG_44100);
  const int shorts[14] = {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192};
  std::memcpy(st->short_band_start, shorts, sizeof shorts);
  st->granules_per_frame = 2;
  st->huffman_search = search;
  huffman_setup(st.get());
  return st;
}

// Describes a long-block granule and its spectrum but leaves global_gain to the caller. The
// constant seed gives all three benchmarks the same spectrum.
void music_like(granule_info* gi, std::vector<float>& xp) {
  std::mt19937 rng(2);
  std::exponential_distribution<float> e(1.0f);
  xp.assign(576, 0.0f);
  for (int i = 0; i < 576; ++i) xp[i] = e(rng) * 60.0f * std::exp(-i / 120.0f);
  for (int i = 0; i < 22; ++i) {
    // Widths are differences of neighbouring boundaries: band 21 is 576 - 418 = 158 lines wide.
    gi->sfb_width[i] = LONG_44100[i + 1] - LONG_44100[i];
    gi->sfb_window[i] = 3;
  }
  std::memset(gi->scalefacs, 0, sizeof gi->scalefacs);
  std::memset(gi->subblock_gain, 0, sizeof gi->subblock_gain);
  gi->block_type = 0;
  // The count is 21 although 22 widths are set, since the top band has no scalefactor of its own
  // in Layer III.
  gi->sfb_count = 21;
  gi->last_nonzero = 575;
  gi->preflag = gi->scalefac_scale = 0;
  gi->max_coeff_pow = 0;
  for (float v : xp) gi->max_coeff_pow = std::max(gi->max_coeff_pow, v);
}

}  // namespace

static void BM_QuantizeAndCount(benchmark::State& bench_state) {
  auto st = make_state(static_cast<int>(bench_state.range(0)));
  auto gi = std::make_unique<granule_info>();
  std::vector<float> xp;
  music_like(gi.get(), xp);
  int gain = 190;
  for (auto _ : bench_state) {
    gi->global_gain = gain;
    // The gain cycles through the eleven values 190 to 200, so the time is an average over several
    // step sizes.
    gain = gain == 200 ? 190 : gain + 1;
    benchmark::DoNotOptimize(quantize_and_count(st.get(), xp.data(), gi.get(), nullptr));
  }
}
BENCHMARK(BM_QuantizeAndCount)->Arg(0)->Arg(2);

static void BM_CountGranuleBits(benchmark::State& bench_state) {
  auto st = make_state(0);
  auto gi = std::make_unique<granule_info>();
  std::vector<float> xp;
  music_like(gi.get(), xp);
  gi->global_gain = 195;
  // Quantizing once outside the loop leaves the values in gi, so the loop times the counting
  // alone.
  quantize_and_count(st.get(), xp.data(), gi.get(), nullptr);
  for (auto _ : bench_state) benchmark::DoNotOptimize(count_granule_bits(st.get(), gi.get(), nullptr));
}
BENCHMARK(BM_CountGranuleBits);

static void BM_SearchRegionDivision(benchmark::State& bench_state) {
  auto st = make_state(0);
  auto gi = std::make_unique<granule_info>();
  std::vector<float> xp;
  music_like(gi.get(), xp);
  gi->global_gain = 195;
  const int bits = quantize_and_count(st.get(), xp.data(), gi.get(), nullptr);
  for (auto _ : bench_state) {
    // The search reports through this same field, so the starting count is put back to keep one
    // iteration's result out of the next.
    gi->part2_3_length = bits;
    search_region_division(st.get(), gi.get());
    benchmark::DoNotOptimize(gi->part2_3_length);
  }
}
BENCHMARK(BM_SearchRegionDivision);
