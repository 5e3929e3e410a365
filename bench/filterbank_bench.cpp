// Speed of the hybrid analysis filterbank: one MPEG-1 stereo frame (2 granules x 2 channels).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/filterbank.h"

// Times the whole-frame filterbank call on random stereo input, once per block type, and
// separately a single polyphase step on constant input; both reuse their input and hand an output
// value to DoNotOptimize so that the work is not removed.
static void BM_FilterbankFrameStereo(benchmark::State& bench_state) {
  auto st = std::make_unique<encoder_state>();
  st->granules_per_frame = 2;
  st->output_channels = 2;
  for (float& a : st->band_amplitude) a = 1.0f;
  const int block_type = static_cast<int>(bench_state.range(0));
  for (auto& g : st->l3_side.granules)
    for (auto& gi : g) gi.block_type = block_type;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-20000.0f, 20000.0f);
  std::vector<float> l(1152 + 1024), r(l.size());
  // Left and right draw in turn from one generator, so the channels hold different noise.
  for (size_t i = 0; i < l.size(); ++i) l[i] = u(rng), r[i] = u(rng);
  for (auto _ : bench_state) {
    filterbank_frame(st.get(), l.data(), r.data());
    benchmark::DoNotOptimize(st->l3_side.granules[1][1].coeffs[100]);
  }
  // Samples per second of stereo audio.
  bench_state.SetItemsProcessed(bench_state.iterations() * 1152);
}
// In Layer III, block type 0 is the normal long block and 2 the short block.
BENCHMARK(BM_FilterbankFrameStereo)->Arg(0)->Arg(2);

static void BM_PolyphaseAnalysis(benchmark::State& bench_state) {
  std::vector<float> in(512, 1000.0f);
  float out[32];
  for (auto _ : bench_state) {
    polyphase_analysis(in.data(), out);
    benchmark::DoNotOptimize(out[5]);
  }
}
BENCHMARK(BM_PolyphaseAnalysis);
