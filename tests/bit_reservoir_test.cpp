// Bit reservoir: frame and granule budgets, draining, and the books that the writer checks through
// main_data_begin.
#include <gtest/gtest.h>

#include <random>

#include "encoder/bit_reservoir.h"
#include "encoder/bit_writer.h"
#include "util/bitstream_util.h"

namespace {

bt::stream_format format(int rate, int kbps, bool reservoir = true) {
  bt::stream_format f;
  f.rate = rate;
  f.kbps = kbps;
  f.reservoir = reservoir;
  return f;
}

// At 320 kbps and 48 kHz the default constraint allows 15360 bits and a frame is 7680, so the
// reservoir is held to the 4088 bits that a 9-bit main_data_begin can address.
TEST(ReservoirBudget, LimitsOfTheFrameBudget) {
  bt::writer_fixture fx(format(48000, 320));
  encoder_state& s = *fx.state;
  s.max_frame_bits = 15360;
  int mean = 0;
  EXPECT_EQ(frame_bits(&s), 7680);
  EXPECT_EQ(begin_frame_budget(&s, &mean), 7392);  // empty reservoir: both granules' mean
  EXPECT_EQ(mean, (7680 - 8 * 36) / 2);
  EXPECT_EQ(s.reservoir.reservoir_max, 4088);
  s.reservoir.ResvSize = 3000;
  EXPECT_EQ(begin_frame_budget(&s, &mean), 7392 + 3000);
  s.reservoir.ResvSize = 6000;
  EXPECT_EQ(begin_frame_budget(&s, &mean), 7392 + 4088);
  s.max_frame_bits = 9000;  // a tighter constraint shrinks the reservoir: 9000 - 7680 bits
  EXPECT_EQ(begin_frame_budget(&s, &mean), 7392 + 1320);

  // One granule per frame: 2040 bits (255 bytes, the 8-bit field).
  bt::writer_fixture lsf(format(22050, 160));
  lsf.state->max_frame_bits = 15360;
  begin_frame_budget(lsf.state.get(), &mean);
  EXPECT_EQ(lsf.state->reservoir.reservoir_max, 2040);

  // A frame larger than the constraint leaves no reservoir at all.
  s.max_frame_bits = 7000;
  begin_frame_budget(&s, &mean);
  EXPECT_EQ(s.reservoir.reservoir_max, 0);
}

// Granule targets: about 10 % kept back normally, the mean with the reservoir off, and above 90 %
// fill the target rises by the excess while the extra shrinks by the same amount.
TEST(ReservoirBudget, GranuleTargets) {
  struct target_case {
    int resv_size;
    int cbr;
    int substep;
    bool reservoir;
    int target, extra;
    bool truncation_stopped;
  };
  // 128 kbps at 44100 Hz: 3336-bit frames, mean 1524 bits per granule, reservoir_max 4088.
  const target_case cases[] = {
      {0, 0, 0, true, 1371, 0, false},
      {2000, 0, 0, true, 1371, 2000, false},
      {4000, 0, 0, true, 1524 + 321, 2452 - 321, true},
      {0, 1, 0, true, 1371, 1524, false},
      {3400, 0, 1, true, 1524 + 89, 2452 - 89, true},
      {0, 0, 0, false, 1524, 0, false},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ResvSize " << c.resv_size << " cbr " << c.cbr << " substep " << c.substep);
    bt::writer_fixture fx(format(44100, 128, c.reservoir));
    encoder_state& s = *fx.state;
    int mean = 0, target = 0, extra = 0;
    s.substep_method = c.substep;
    begin_frame_budget(&s, &mean);
    ASSERT_EQ(mean, 1524);
    ASSERT_EQ(s.reservoir.reservoir_max, c.reservoir ? 4088 : 0);
    s.reservoir.ResvSize = c.resv_size;
    granule_budget(&s, mean, &target, &extra, c.cbr);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(extra, c.extra);
    EXPECT_EQ((s.substep_method & 0x80) != 0, c.truncation_stopped);
    EXPECT_EQ(s.substep_method & 1, c.substep);
  }
}

// The end of a frame leaves a whole number of bytes within reservoir_max: a remainder goes out after
// the main data, an excess first into the space of the previous frames (moving main_data_begin).
TEST(ReservoirBudget, EndOfFrameDrain) {
  struct drain_case {
    bool reservoir;
    int resv_size, main_data_begin, used;
    int drain_pre, drain_post, resv_after, begin_after;
  };
  const drain_case cases[] = {
      {true, 0, 0, 2002, 0, 6, 1040, 0},          // remainder of 6 bits after the data
      {true, 4000, 500, 1000, 1960, 0, 4088, 255},  // excess drained into the earlier frames
      {true, 4000, 100, 1000, 800, 1160, 4088, 0},  // more excess than earlier space
      {false, 0, 0, 2000, 0, 1048, 0, 0},         // reservoir off: every spare bit drained
  };
  for (const drain_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ResvSize " << c.resv_size << " used " << c.used);
    bt::writer_fixture fx(format(44100, 128, c.reservoir));
    encoder_state& s = *fx.state;
    int mean = 0;
    begin_frame_budget(&s, &mean);
    s.reservoir.ResvSize = c.resv_size;
    s.l3_side.main_data_begin = c.main_data_begin;
    granule_info g{};
    g.part2_3_length = c.used - c.used / 3;
    g.part2_bits = c.used / 3;
    charge_granule(&s, &g);
    end_frame_budget(&s, mean);
    EXPECT_EQ(s.l3_side.resv_drain_pre, c.drain_pre);
    EXPECT_EQ(s.l3_side.resv_drain_post, c.drain_post);
    EXPECT_EQ(s.reservoir.ResvSize, c.resv_after);
    EXPECT_EQ(s.reservoir.ResvSize % 8, 0);
    EXPECT_EQ(s.l3_side.main_data_begin, c.begin_after);
  }
}

}  // namespace
