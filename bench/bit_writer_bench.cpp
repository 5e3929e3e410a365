// Speed of frame writing: header composition, Huffman coding of the main data, ancillary fill and
// copy-out, for a 128 kbps stereo MPEG-1 frame of music-like values.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "encoder/bit_reservoir.h"
#include "encoder/bit_writer.h"
#include "encoder/encoder_init.h"
#include "encoder/encoder_state.h"
#include "encoder/huffman.h"

namespace {

// Times one full pass of frame writing on a prepared state. Synthetic granules are filled once
// before the timed loop; each iteration then opens the bit budget, charges the two granules of
// both channels, closes the budget, writes the frame and copies its bytes out. The order matters,
// since the budget must be closed with the same mean it was opened with before the frame is
// written.
std::unique_ptr<encoder_state> make_state() {
  auto s = std::make_unique<encoder_state>();
  s->mpeg_version = 1;
  s->sample_rate_index = 0;
  s->output_rate_hz = 44100;
  s->output_channels = 2;
  s->granules_per_frame = 2;
  s->channel_mode = MODE_STEREO;
  s->sideinfo_len = 36;
  s->bitrate_index = 9;  // 128 kbps
  s->max_frame_bits = 11520;
  load_band_tables(s.get(), 44100);
  huffman_setup(s.get());
  bit_writer_init(s.get());
  return s;
}

// Quantized values that fall off with frequency, scaled until the frame fits its 3048 bits.
void fill(encoder_state* s) {
  // The generator restarts from the same seed on each pass, so passes differ in scale alone: 8.0,
  // 6.4, 5.12 and so on.
  for (float scale = 8.0f; scale > 0.1f; scale *= 0.8f) {
    std::mt19937 rng(7);
    std::exponential_distribution<float> e(1.0f);
    int total = 0;
  for (int gr = 0; gr < 2; ++gr) {
    for (int ch = 0; ch < 2; ++ch) {
      granule_info& g = s->l3_side.granules[gr][ch];
      g = granule_info{};
      g.last_nonzero = 575;
      g.global_gain = 180;
      for (int i = 0; i < GRANULE_LINES; ++i) {
        g.quantized[i] = static_cast<int>(e(rng) * scale * std::exp(-i / 90.0f));
        g.coeffs[i] = (rng() & 1) ? 1.0f : -1.0f;
      }
      g.part2_3_length = count_granule_bits(s, &g, nullptr);
      total += g.part2_3_length;
    }
  }
    // Stopping at 2800 leaves 248 of the 3048 bits unused.
    if (total <= 2800) return;
  }
}

void BM_WriteFrame(benchmark::State& bench) {
  auto s = make_state();
  fill(s.get());
  std::vector<uint8_t> out(WRITER_BUFFER_SIZE);
  // Copied before the loop, so that each iteration charges the lengths fill computed, whatever the
  // writer does to l3_side.
  const side_info frame = s->l3_side;
  for (auto _ : bench) {
    int mean = 0;
    begin_frame_budget(s.get(), &mean);
    for (int gr = 0; gr < 2; ++gr) {
      for (int ch = 0; ch < 2; ++ch) charge_granule(s.get(), &frame.granules[gr][ch]);
    }
    end_frame_budget(s.get(), mean);
    write_frame(s.get());
    benchmark::DoNotOptimize(copy_finished_bytes(s.get(), out.data(), 0, 1));
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_WriteFrame);

}  // namespace
