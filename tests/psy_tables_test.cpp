// Tables of the psychoacoustic model: partition layouts, spreading, minimum levels, ATH forms,
// lowering factors, constants and the initial state.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "encoder/encoder_init.h"
#include "encoder/encoder_params.h"
#include "encoder/psy_model.h"
#include "encoder/psy_tables.h"
#include "util/psy_util.h"

namespace {

using zt::make_psy_state;
using zt::psy_setup;

// Checks the structural invariants of one layout built over an fft_size-point transform.
void expect_layout_sound(const partition_layout& p, int fft_size, int bands, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_GE(p.partition_count, 1);
  ASSERT_LE(p.partition_count, PSY_MAX_PARTITIONS);
  EXPECT_EQ(p.band_count, bands);
  // Partitions cover lines 0.. contiguously, each has at least one line, none ends past n/2.
  int line = 0;
  for (int i = 0; i < p.partition_count; ++i) {
    EXPECT_EQ(p.first_line[i], line);
    EXPECT_GE(p.line_count[i], 1);
    EXPECT_FLOAT_EQ(p.inv_lines[i], 1.0f / p.line_count[i]);
    line += p.line_count[i];
  }
  EXPECT_LE(line - 1, fft_size / 2);
  // Spreading spans: a non-empty row containing its own partition, packed back to back.
  int packed = 0;
  for (int i = 0; i < p.partition_count; ++i) {
    const int f = p.spread_range[i][0];
    const int l = p.spread_range[i][1];
    EXPECT_LE(f, i);
    EXPECT_GE(l, i);
    EXPECT_LT(l, p.partition_count);
    for (int k = 0; k < l - f + 1; ++k) EXPECT_GT(p.spread_matrix[packed + k], 0.0f) << i << " " << k;
    packed += l - f + 1;
  }
  EXPECT_EQ(packed, p.spread_length);
  // Band edges are non-decreasing partitions with weights in 0..1.
  for (int s = 0; s < bands; ++s) {
    EXPECT_GE(p.edge_weight[s], 0.0f);
    EXPECT_LE(p.edge_weight[s], 1.0f);
    if (s > 0) {
      EXPECT_GE(p.edge_partition[s], p.edge_partition[s - 1]);
    }
    EXPECT_LE(p.edge_partition[s], p.partition_count);
  }
  for (int i = p.partition_count; i < PSY_MAX_PARTITIONS; ++i) {
    EXPECT_EQ(p.lower_factor[i], 1.0f);
    EXPECT_EQ(p.stereo_demask_cb[i], 1.0f);
  }
}

// Every output rate gives layouts within 64 partitions, covering at most lines 0..512 (long) and
// 0..128 (short), with packed spreading rows that match their spans.
TEST(PsyTables, LayoutsAreSoundAtEveryRate) {
  for (const zt::sfb_row& row : zt::SFB_ROWS) {
    SCOPED_TRACE(row.rate);
    psy_setup setup;
    setup.rate = row.rate;
    auto s = make_psy_state(setup);
    const psy_tables& t = s->psy_table;
    expect_layout_sound(t.long_part, 1024, 22, "long");
    expect_layout_sound(t.short_part, 256, 13, "short");
    expect_layout_sound(t.long_to_short_part, 1024, 13, "long to short");
    // The long-to-short layout shares the long partitions and spreading.
    EXPECT_EQ(t.long_to_short_part.partition_count, t.long_part.partition_count);
    EXPECT_EQ(t.long_to_short_part.spread_length, t.long_part.spread_length);
    for (int i = 0; i < t.long_part.partition_count; ++i) {
      EXPECT_EQ(t.long_to_short_part.line_count[i], t.long_part.line_count[i]);
      EXPECT_EQ(t.long_to_short_part.min_level[i], t.long_part.min_level[i]);
      EXPECT_EQ(t.long_to_short_part.lower_factor[i], t.long_part.lower_factor[i]);
    }
  }
}

// At 44.1 kHz the long partitions end exactly at line 512, and the top band edge is the last
// partition.
TEST(PsyTables, LongLayoutCoversTheSpectrumAt44100) {
  psy_setup setup;
  auto s = make_psy_state(setup);
  const partition_layout& p = s->psy_table.long_part;
  const int last = p.partition_count - 1;
  EXPECT_EQ(p.first_line[last] + p.line_count[last] - 1, 512);
  EXPECT_EQ(p.edge_partition[21], last);
  const partition_layout& q = s->psy_table.short_part;
  EXPECT_EQ(q.first_line[q.partition_count - 1] + q.line_count[q.partition_count - 1] - 1, 128);
}

// A packed spreading entry is the spreading weight of the bark distance times the contributor's
// width; outside the span the weight is zero.
TEST(PsyTables, SpreadingMatrixMatchesSpreadingFunction) {
  for (int rate : {44100, 22050, 8000}) {
    SCOPED_TRACE(rate);
    psy_setup setup;
    setup.rate = rate;
    auto s = make_psy_state(setup);
    const partition_layout& p = s->psy_table.long_part;
    const float df = rate / 1024.0f;
    auto centre = [&](int i) {
      return (hz_to_bark(p.first_line[i] * df) +
              hz_to_bark((p.first_line[i] + p.line_count[i] - 1) * df)) / 2;
    };
    auto width = [&](int i) {
      return hz_to_bark((p.first_line[i] + p.line_count[i] - 0.5f) * df) -
             hz_to_bark((p.first_line[i] - 0.5f) * df);
    };
    int packed = 0;
    for (int i = 0; i < p.partition_count; ++i) {
      for (int j = 0; j < p.partition_count; ++j) {
        const float expected = spreading_level(centre(i) - centre(j)) * width(j);
        if (j < p.spread_range[i][0] || j > p.spread_range[i][1]) {
          EXPECT_EQ(expected, 0.0f) << i << " " << j;
        } else {
          EXPECT_NEAR(p.spread_matrix[packed + j - p.spread_range[i][0]], expected, expected * 1e-5f);
        }
      }
      packed += p.spread_range[i][1] - p.spread_range[i][0] + 1;
    }
  }
  // The spreading function peaks at distance 0 and falls off faster upwards than downwards.
  EXPECT_NEAR(spreading_level(0.0f), 1.0f / 0.6609193f * std::pow(10.0f, (15.811389f + 7.5f * 0.474f - 17.5f * std::sqrt(1.0f + 0.474f * 0.474f)) / 10), 1e-4);
  EXPECT_GT(spreading_level(-1.0f), spreading_level(1.0f));
  EXPECT_EQ(spreading_level(8.0f), 0.0f);
}

// Below 44 kHz every partition's minimum level per line is 10^((30-8)/10); at 44.1 kHz it
// follows the bark position.
TEST(PsyTables, MinimumLevelsEqualBelow44k) {
  for (int rate : {22050, 8000, 32000}) {
    SCOPED_TRACE(rate);
    psy_setup setup;
    setup.rate = rate;
    auto s = make_psy_state(setup);
    for (const partition_layout* p : {&s->psy_table.long_part, &s->psy_table.short_part}) {
      for (int i = 0; i < p->partition_count; ++i) {
        EXPECT_NEAR(p->min_level[i] / p->line_count[i], std::pow(10.0f, 2.2f), 1e-2f);
      }
    }
  }
  psy_setup setup;
  auto s = make_psy_state(setup);
  const partition_layout& p = s->psy_table.long_part;
  const int last = p.partition_count - 1;
  EXPECT_LT(p.min_level[0] / p.line_count[0], p.min_level[last] / p.line_count[last]);
  // With a floor of 20 dB nothing lies below 10^((-20-8)/10) per line.
  setup.min_level_floor_db = 20.0f;
  auto f = make_psy_state(setup);
  for (int i = 0; i < f->psy_table.long_part.partition_count; ++i) {
    EXPECT_GE(f->psy_table.long_part.min_level[i] / f->psy_table.long_part.line_count[i],
              std::pow(10.0f, -2.8f) * 0.999f);
  }
}

// The ATH curve has its minimum between 3.3 and 4 kHz, about 3.4 dB at 1 kHz, rises steeply at
// low and high frequencies, and clamps outside its range.
TEST(PsyTables, AthCurveShape) {
  float best = 1e9f;
  float best_f = 0.0f;
  for (float f = 20.0f; f < 20000.0f; f += 10.0f) {
    const float a = ath_level_db(f, 4.0f, 0.1f, 24.0f);
    if (a < best) {
      best = a;
      best_f = f;
    }
  }
  EXPECT_GE(best_f, 3300.0f);
  EXPECT_LE(best_f, 4000.0f);
  EXPECT_LT(best, -4.0f);
  EXPECT_NEAR(ath_level_db(1000.0f, 0.0f, 0.1f, 24.0f), 3.4f, 0.5f);
  EXPECT_GT(ath_level_db(100.0f, 0.0f, 0.1f, 24.0f), 20.0f);
  EXPECT_GT(ath_level_db(16000.0f, 0.0f, 0.1f, 24.0f), 20.0f);
  // Negative frequencies mean 3410 Hz; the range clamps both ends.
  EXPECT_EQ(ath_level_db(-1.0f, 0.0f, 0.1f, 24.0f), ath_level_db(3410.0f, 0.0f, 0.1f, 24.0f));
  EXPECT_EQ(ath_level_db(20.0f, 0.0f, 0.1f, 24.0f), ath_level_db(100.0f, 0.0f, 0.1f, 24.0f));
  EXPECT_EQ(ath_level_db(100.0f, 5.0f, 3.41f, 16.1f), ath_level_db(3410.0f, 5.0f, 3.41f, 16.1f));
  EXPECT_FLOAT_EQ(ath_level_db(20000.0f, 5.0f, 3.41f, 16.1f), ath_level_db(16100.0f, 5.0f, 3.41f, 16.1f));
  // The bark scale: 0 at 0 Hz, about 8.5 bark at 1 kHz, 24 bark near 15.5 kHz.
  EXPECT_EQ(hz_to_bark(-5.0f), 0.0f);
  EXPECT_NEAR(hz_to_bark(1000.0f), 8.51f, 0.05f);
  EXPECT_NEAR(hz_to_bark(15500.0f), 24.0f, 0.3f);
}

// Each ath_formula selects its curve parameters.
TEST(PsyTables, AthFormulaSelection) {
  psy_setup setup;
  auto s = make_psy_state(setup);
  s->ath_curve_shape = 2.5f;
  struct row { int formula; float v, lo, hi, extra; };
  const row rows[] = {{0, 9, 0.1f, 24, 0},    {1, -1, 0.1f, 24, 0},   {2, 0, 0.1f, 24, 0},
                      {3, 1, 0.1f, 24, 6},    {4, 2.5f, 0.1f, 24, 0}, {5, 2.5f, 3.41f, 16.1f, 0},
                      {7, 0, 0.1f, 24, 0},    {-1, 0, 0.1f, 24, 0}};
  for (const row& r : rows) {
    s->ath_formula = r.formula;
    for (float f : {50.0f, 1000.0f, 3000.0f, 12000.0f, 18000.0f}) {
      EXPECT_FLOAT_EQ(ath_curve_db(s.get(), f), ath_level_db(f, r.v, r.lo, r.hi) + r.extra)
          << r.formula << " " << f;
    }
  }
  // ath_energy_at: 100 dB below the curve without a fix point, the fix point instead when set,
  // then the offset.
  s->ath_formula = 4;
  const float db = ath_curve_db(s.get(), 1000.0f);
  EXPECT_NEAR(ath_energy_at(s.get(), 1000.0f), std::pow(10.0f, (db - 100.0f) / 10), 1e-12f);
  s->ath_fixpoint_db = 90.0f;
  s->ath_offset_db = -3.0f;
  EXPECT_NEAR(ath_energy_at(s.get(), 1000.0f) / std::pow(10.0f, (db - 93.0f) / 10), 1.0f, 1e-5f);
}

// The quantizer's ATH is the band minimum of ath_energy_at (times the width for short bands);
// ignore_ath sets every entry to 1e-20 but leaves the model's partition ATH alone.
TEST(PsyTables, QuantizerAth) {
  psy_setup setup;
  auto s = make_psy_state(setup);
  const ath_tables& a = s->ath;
  for (int sfb = 0; sfb < 22; ++sfb) {
    float m = 1e30f;
    for (int i = s->long_band_start[sfb]; i < s->long_band_start[sfb + 1]; ++i) {
      m = std::min(m, ath_energy_at(s.get(), i * 44100.0f / 1152));
    }
    EXPECT_FLOAT_EQ(a.band_long[sfb], m) << sfb;
  }
  float m = 1e30f;
  for (int i = s->short_band_start[12]; i < s->short_band_start[13]; ++i) {
    m = std::min(m, ath_energy_at(s.get(), i * 44100.0f / 384));
  }
  EXPECT_FLOAT_EQ(a.band_short[12], m * (192 - 136));
  EXPECT_FLOAT_EQ(a.floor_db, 10 * std::log10(ath_energy_at(s.get(), 3410.0f)));
  for (int k = 0; k < 6; ++k) {
    EXPECT_GE(a.band_psfb21[k], a.band_long[21]);
    EXPECT_GT(a.band_psfb12[k], 0.0f);
  }

  setup.ignore_ath = 1;
  auto q = make_psy_state(setup);
  for (float v : q->ath.band_long) EXPECT_EQ(v, 1e-20f);
  for (float v : q->ath.band_short) EXPECT_EQ(v, 1e-20f);
  for (float v : q->ath.band_psfb21) EXPECT_EQ(v, 1e-20f);
  for (float v : q->ath.band_psfb12) EXPECT_EQ(v, 1e-20f);
  for (int i = 0; i < q->psy_table.long_part.partition_count; ++i) {
    EXPECT_EQ(q->ath.partition_long[i], s->ath.partition_long[i]);
    EXPECT_GT(q->ath.partition_long[i], 0.0f);
  }
}

// Per-partition ATH is the smallest line ATH times the line count; loudness weights sum to 1 and
// are absent with ath_formula -1.
TEST(PsyTables, PartitionAthAndLoudnessWeights) {
  psy_setup setup;
  setup.rate = 22050;
  auto s = make_psy_state(setup);
  const partition_layout& p = s->psy_table.short_part;
  for (int i = 0; i < p.partition_count; ++i) {
    float m = 1e30f;
    for (int k = p.first_line[i]; k < p.first_line[i] + p.line_count[i]; ++k) {
      m = std::min(m, std::pow(10.0f, (ath_curve_db(s.get(), k * 22050.0f / 256) - 20) / 10));
    }
    EXPECT_NEAR(s->ath.partition_short[i] / (m * p.line_count[i]), 1.0f, 1e-4f) << i;
  }
  float sum = 0.0f;
  for (float w : s->ath.loudness_weight) sum += w;
  EXPECT_NEAR(sum, 1.0f, 1e-4f);
  // The most sensitive region (3-4 kHz) weighs most.
  EXPECT_GT(s->ath.loudness_weight[3500 * 1024 / 22050], s->ath.loudness_weight[5]);

  setup.ath_formula = -1;
  auto n = make_psy_state(setup);
  for (float w : n->ath.loudness_weight) EXPECT_EQ(w, 0.0f);
}

// Lowering factors follow the VBR quality (with the T[q] - T[q+1] interpolation), attack
// thresholds take their defaults when negative, and the mid/side fix gets its effective value.
TEST(PsyTables, ConstantsFromTheConfiguration) {
  struct row { int quality; float fraction; float sk; };
  for (const row& r : {row{0, 0.0f, -7.4f}, row{3, 0.9f, -7.4f}, row{4, 0.5f, -8.05f},
                       row{5, 0.0f, -6.1f}, row{9, 0.5f, -4.7f}}) {
    psy_setup setup;
    setup.options.vbr_quality = r.quality;
    setup.options.vbr_quality_fraction = r.fraction;
    auto s = make_psy_state(setup);
    for (const partition_layout* p : {&s->psy_table.long_part, &s->psy_table.short_part}) {
      const int count = p->partition_count;
      EXPECT_NEAR(p->lower_factor[0], std::pow(10.0f, r.sk / 10), 1e-5f) << r.quality;
      EXPECT_NEAR(p->lower_factor[count / 2],
                  std::pow(10.0f, float(count - count / 2) / count * r.sk / 10), 1e-5f);
    }
  }

  psy_setup setup;
  auto s = make_psy_state(setup);
  EXPECT_FLOAT_EQ(s->psy_table.attack_threshold[0], 4.4f);
  EXPECT_FLOAT_EQ(s->psy_table.attack_threshold[2], 4.4f);
  EXPECT_FLOAT_EQ(s->psy_table.attack_threshold[3], 25.0f);
  EXPECT_FLOAT_EQ(s->ms_mask_fix, 3.5f);
  EXPECT_NEAR(s->psy_table.temporal_decay, std::exp(-std::log(10.0) / (0.01 * 44100 / 192)), 1e-6);
  EXPECT_FLOAT_EQ(s->ath.adjust_factor, 0.01f);
  EXPECT_FLOAT_EQ(s->ath.adjust_limit, 1.0f);
  EXPECT_FLOAT_EQ(s->psy_table.combine_limit_near, std::pow(10.0f, 0.5625f));
  EXPECT_FLOAT_EQ(s->psy_table.combine_limit_far, std::pow(10.0f, 1.5f));
  EXPECT_NEAR(s->psy_table.long_window[512], 1.0f, 1e-4f);
  EXPECT_NEAR(s->psy_table.short_window[0], 0.5f * (1 - std::cos(2 * M_PI * 0.5 / 256)), 1e-7);

  setup.options.attack_threshold_long = 3.0f;
  setup.options.attack_threshold_short = 10.0f;
  setup.safe_joint = 1;
  auto t = make_psy_state(setup);
  EXPECT_FLOAT_EQ(t->psy_table.attack_threshold[1], 3.0f);
  EXPECT_FLOAT_EQ(t->psy_table.attack_threshold[3], 10.0f);
  EXPECT_FLOAT_EQ(t->ms_mask_fix, 1.0f);
  setup.ms_mask_fix = 2.25f;
  auto u = make_psy_state(setup);
  EXPECT_FLOAT_EQ(u->ms_mask_fix, 2.25f);
}

// The initial state holds 1e20 thresholds and energies, peaks of 10, no attack and normal blocks;
// a second initialization leaves the built tables and state alone.
TEST(PsyTables, InitialStateAndSecondCall) {
  psy_setup setup;
  auto s = make_psy_state(setup);
  const psy_state& ps = s->psy;
  for (int c = 0; c < 4; ++c) {
    for (int b = 0; b < 64; ++b) {
      EXPECT_EQ(ps.prev_threshold_1[c][b], 1e20f);
      EXPECT_EQ(ps.prev_threshold_2[c][b], 1e20f);
    }
    for (int sfb = 0; sfb < 22; ++sfb) EXPECT_EQ(ps.stored_threshold[c].long_band[sfb], 1e20f);
    for (int sfb = 0; sfb < 13; ++sfb) EXPECT_EQ(ps.stored_energy[c].short_band[sfb][2], 1e20f);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(ps.subblock_peak[c][k], 10.0f);
    EXPECT_EQ(ps.last_attack[c], 0);
  }
  EXPECT_EQ(ps.pending_block_type[0], 0);
  EXPECT_EQ(ps.pending_block_type[1], 0);

  s->psy.last_attack[0] = 2;
  s->ms_mask_fix = 0.0f;
  EXPECT_EQ(init_psy_tables_with(s.get(), &setup.options), 0);
  EXPECT_EQ(s->psy.last_attack[0], 2);
  EXPECT_EQ(s->ms_mask_fix, 0.0f);
  EXPECT_EQ(init_psy_tables(nullptr), -1);
}

// Through the real parameter initialization the model's tables are built from the derived band
// tables and match those of a directly configured state; the mid/side fix gets its effective
// value and a silent granule analyses to the base PE.
TEST(PsyTables, BuiltByParameterInitialization) {
  for (int rate : {44100, 22050, 8000}) {
    SCOPED_TRACE(rate);
    encoder_params* p = encoder_create();
    ASSERT_NE(p, nullptr);
    set_input_rate_hz(p, rate);
    set_input_channels(p, 2);
    set_output_rate_hz(p, rate);
    ASSERT_EQ(encoder_init_params(p), 0);
    encoder_state* s = p->state;
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->psy_table.built, 1);
    psy_setup setup;
    setup.rate = rate;
    auto ref = make_psy_state(setup);
    EXPECT_EQ(s->psy_table.long_part.partition_count, ref->psy_table.long_part.partition_count);
    EXPECT_EQ(s->psy_table.short_part.partition_count, ref->psy_table.short_part.partition_count);
    for (int sfb = 0; sfb < 22; ++sfb) {
      EXPECT_EQ(s->psy_table.long_part.edge_partition[sfb], ref->psy_table.long_part.edge_partition[sfb]);
    }
    EXPECT_GT(s->ms_mask_fix, 0.0f);
    std::vector<float> silence(2048, 0.0f);
    const float* inputs[2] = {silence.data(), silence.data()};
    psy_ratio ratio[2][2], ms_ratio[2][2];
    float pe[2], ms_pe[2], energy[4];
    int types[2];
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(psy_analyze_granule(s, inputs, 0, ratio, ms_ratio, pe, ms_pe, energy, types), 0);
    }
    EXPECT_FLOAT_EQ(pe[0], 281.0575f);
    EXPECT_EQ(ratio[0][1].threshold.long_band[10], 0.0f);
    encoder_close(p);
  }
}

}  // namespace
