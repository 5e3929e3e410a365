// Frame writer: header and side information of every version, CRC protection, raw bytes, ancillary
// fill, main data placed through main_data_begin, copy-out and the failure messages. The frames here
// carry scalefactors but no Huffman data, so they decode to silence in any decoder.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "encoder/bit_reservoir.h"
#include "encoder/bit_writer.h"
#include "util/bitstream_util.h"

namespace {

constexpr int ALL_RATES[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
constexpr int MPEG2_PARTITIONS_LONG[4] = {6, 5, 5, 5};

// Zero spectrum in every granule; scalefactors chosen at random within the remaining budget.
int fill_granules(encoder_state& s, std::mt19937& rng, int budget, bool random_fields) {
  int used = 0;
  for (int gr = 0; gr < s.granules_per_frame; ++gr) {
    for (int ch = 0; ch < s.output_channels; ++ch) {
      granule_info& g = s.l3_side.granules[gr][ch];
      g = granule_info{};
      g.global_gain = random_fields ? static_cast<int>(rng() % 256) : 210;
      g.block_type = 0;
      if (random_fields) {
        g.block_type = static_cast<int>(rng() % 4);
        g.mixed_block_flag = 0;
        for (int& t : g.table_select) t = static_cast<int>(rng() % 32);
        if (g.table_select[1] == 4 || g.table_select[1] == 0) g.table_select[1] = 14;
        for (int i = 0; i < 3; ++i) g.subblock_gain[i] = static_cast<int>(rng() % 8);
        g.region0_count = static_cast<int>(rng() % 16);
        g.region1_count = static_cast<int>(rng() % 8);
        g.preflag = s.mpeg_version == 1 ? static_cast<int>(rng() % 2) : 0;
        g.scalefac_scale = static_cast<int>(rng() % 2);
        g.count1table_select = static_cast<int>(rng() % 2);
        g.big_values = 2 * static_cast<int>(rng() % 289);
        g.part2_3_length = static_cast<int>(rng() % 1000);
      }
      int bits = 0;
      if (s.mpeg_version == 1) {
        const int slen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
        const int slen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
        int k = static_cast<int>(rng() % 16);
        if (11 * slen1[k] + 10 * slen2[k] > budget - used) k = 0;
        g.scalefac_compress = k;
        g.sfb_count = 21;
        g.slen1_sfb_count = 11;
        for (int sfb = 0; sfb < 21; ++sfb) {
          const int slen = sfb < 11 ? slen1[k] : slen2[k];
          g.scalefacs[sfb] = static_cast<int>(rng() % (1u << slen));
          bits += slen;
        }
      } else {
        int sl[4] = {static_cast<int>(rng() % 5), static_cast<int>(rng() % 5), static_cast<int>(rng() % 4),
                     static_cast<int>(rng() % 4)};
        if (6 * sl[0] + 5 * (sl[1] + sl[2] + sl[3]) > budget - used) sl[0] = sl[1] = sl[2] = sl[3] = 0;
        g.scalefac_compress = 16 * (5 * sl[0] + sl[1]) + 4 * sl[2] + sl[3];
        g.partition_sizes = MPEG2_PARTITIONS_LONG;
        int slot = 0;
        for (int p = 0; p < 4; ++p) {
          g.slen[p] = sl[p];
          for (int i = 0; i < MPEG2_PARTITIONS_LONG[p]; ++i, ++slot) {
            g.scalefacs[slot] = static_cast<int>(rng() % (1u << sl[p]));
            bits += sl[p];
          }
        }
        g.sfb_count = 21;
      }
      g.part2_bits = bits;
      if (!random_fields) g.part2_3_length = 0;
      used += bits;
    }
  }
  return used;
}

// Runs the reservoir steps around one frame and writes it; returns the scalefactor bits used.
int encode_frame(bt::writer_fixture& fx, std::mt19937& rng, bool random_fields = false) {
  encoder_state& s = *fx.state;
  int mean = 0;
  const int budget = begin_frame_budget(&s, &mean);
  const int used = fill_granules(s, rng, budget, random_fields);
  for (int gr = 0; gr < s.granules_per_frame; ++gr) {
    for (int ch = 0; ch < s.output_channels; ++ch) {
      granule_info g = s.l3_side.granules[gr][ch];
      g.part2_3_length = 0;  // the random field values stand for no Huffman bits
      charge_granule(&s, &g);
    }
  }
  end_frame_budget(&s, mean);
  write_frame(&s);
  fx.copy_out(1);
  return used;
}

struct format_case {
  int rate;
  int channels;
  bool crc;
};

std::vector<format_case> all_formats() {
  std::vector<format_case> v;
  for (int rate : ALL_RATES) {
    for (int ch : {1, 2}) {
      for (bool crc : {false, true}) v.push_back({rate, ch, crc});
    }
  }
  return v;
}

class WriterFormats : public ::testing::TestWithParam<format_case> {};

// Every header and side-information field the writer composes is read back unchanged by an
// independent reader, for every sample rate, channel count and CRC setting.
TEST_P(WriterFormats, HeaderAndSideInfoReadBack) {
  const format_case c = GetParam();
  bt::stream_format f;
  f.rate = c.rate;
  f.channels = c.channels;
  f.crc = c.crc;
  f.kbps = c.rate >= 32000 ? 128 : 64;
  bt::writer_fixture fx(f);
  encoder_state& s = *fx.state;
  s.private_bit = 1;
  s.copyright_bit = 1;
  s.original_bit = 0;
  s.emphasis = 1;
  s.mode_extension = c.channels == 2 ? 2 : 0;
  s.channel_mode = c.channels == 2 ? MODE_JOINT_STEREO : MODE_MONO;
  std::mt19937 rng(c.rate * 4 + c.channels * 2 + c.crc);
  bt::errors().clear();

  // Each composed header and side information, padded to its frame length, forms one frame.
  std::vector<side_info> written;
  for (int frame = 0; frame < 4; ++frame) {
    fill_granules(s, rng, 1000, true);
    for (int ch = 0; ch < 2; ++ch) {
      for (int b = 0; b < 4; ++b) s.l3_side.scfsi[ch][b] = s.mpeg_version == 1 ? static_cast<int>(rng() % 2) : 0;
    }
    s.l3_side.main_data_begin = static_cast<int>(rng() % (s.mpeg_version == 1 ? 512 : 256));
    written.push_back(s.l3_side);
    const int slot = s.writer.ring_head;
    compose_header(&s, frame_bits(&s));
    const pending_header& h = s.writer.header_ring[slot];
    EXPECT_EQ(h.fill_bits, 8 * s.sideinfo_len);
    const size_t at = fx.bytes.size();
    fx.bytes.insert(fx.bytes.end(), h.bytes, h.bytes + s.sideinfo_len);
    fx.bytes.resize(at + frame_bits(&s) / 8, 0);
  }

  const auto frames = bt::read_frames(fx.bytes, 0);
  ASSERT_EQ(frames.size(), written.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const bt::read_frame& r = frames[i];
    const side_info& w = written[i];
    EXPECT_EQ(r.sync, c.rate >= 16000 ? 0xFFF : 0xFFE);
    EXPECT_EQ(r.id, c.rate >= 32000 ? 1 : 0);
    EXPECT_EQ(r.rate, c.rate);
    EXPECT_EQ(r.layer, 1);
    EXPECT_EQ(r.protection, c.crc ? 0 : 1);
    EXPECT_EQ(r.bitrate_index, s.bitrate_index);
    EXPECT_EQ(r.private_bit, 1);
    EXPECT_EQ(r.mode, c.channels == 2 ? 1 : 3);
    EXPECT_EQ(r.mode_ext, c.channels == 2 ? 2 : 0);
    EXPECT_EQ(r.copyright, 1);
    EXPECT_EQ(r.original, 0);
    EXPECT_EQ(r.emphasis, 1);
    EXPECT_EQ(r.sideinfo_len, s.sideinfo_len);
    EXPECT_EQ(r.main_data_begin, w.main_data_begin);
    EXPECT_EQ(r.private_bits, 0);
    for (int gr = 0; gr < r.granules; ++gr) {
      for (int ch = 0; ch < r.channels; ++ch) {
        const granule_info& g = w.granules[gr][ch];
        const bt::read_granule& q = r.gr[gr][ch];
        SCOPED_TRACE(testing::Message() << "frame " << i << " gr " << gr << " ch " << ch);
        if (s.mpeg_version == 1 && gr == 0) {
          for (int b = 0; b < 4; ++b) EXPECT_EQ(r.scfsi[ch][b], w.scfsi[ch][b]);
        }
        EXPECT_EQ(q.part2_3_length, g.part2_3_length + g.part2_bits);
        EXPECT_EQ(q.big_values, g.big_values / 2);
        EXPECT_EQ(q.global_gain, g.global_gain);
        EXPECT_EQ(q.scalefac_compress, g.scalefac_compress);
        EXPECT_EQ(q.window_switching, g.block_type != 0 ? 1 : 0);
        const int tables = g.block_type != 0 ? 2 : 3;
        for (int t = 0; t < tables; ++t) EXPECT_EQ(q.table_select[t], g.table_select[t] == 14 ? 16 : g.table_select[t]);
        if (g.block_type != 0) {
          EXPECT_EQ(q.block_type, g.block_type);
          EXPECT_EQ(q.mixed_block, 0);
          for (int t = 0; t < 3; ++t) EXPECT_EQ(q.subblock_gain[t], g.subblock_gain[t]);
        } else {
          EXPECT_EQ(q.region0_count, g.region0_count);
          EXPECT_EQ(q.region1_count, g.region1_count);
        }
        EXPECT_EQ(q.preflag, g.preflag);
        EXPECT_EQ(q.scalefac_scale, g.scalefac_scale);
        EXPECT_EQ(q.count1table, g.count1table_select);
        // The writer replaces an undefined table 14 by 16 in the granule itself.
        for (int t = 0; t < 3; ++t) EXPECT_NE(s.l3_side.granules[gr][ch].table_select[t], 14);
      }
    }
    if (c.crc) {
      std::vector<uint8_t> covered = {fx.bytes[r.offset + 2], fx.bytes[r.offset + 3]};
      covered.insert(covered.end(), fx.bytes.begin() + r.offset + 6, fx.bytes.begin() + r.offset + r.sideinfo_len);
      EXPECT_EQ(r.crc_word, bt::crc16_msb(covered.data(), covered.size()));
    }
  }
  EXPECT_TRUE(bt::errors().empty()) << bt::errors().front();
}

// Frames whose main data is placed through the reservoir (borrowing from earlier frames at low
// bitrates, draining at high ones) give back exactly the scalefactor bits written, and libmpg123 and
// libmad decode them without a single error to the right number of silent samples.
TEST_P(WriterFormats, ReservoirPlacedMainDataDecodes) {
  const format_case c = GetParam();
  for (int kbps : {8, 32, 160}) {
    for (bool reservoir : {true, false}) {
      bt::stream_format f;
      f.rate = c.rate;
      f.channels = c.channels;
      f.crc = c.crc;
      f.kbps = kbps;
      f.reservoir = reservoir;
      if (bt::bitrate_index_of(c.rate, kbps) < 0) continue;
      SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << kbps << " kbps, crc "
                                      << c.crc << ", reservoir " << reservoir);
      bt::writer_fixture fx(f);
      encoder_state& s = *fx.state;
      if (8 * s.sideinfo_len >= frame_bits(&s)) continue;  // no room for side information
      std::mt19937 rng(kbps + c.rate);
      bt::errors().clear();
      std::vector<std::vector<int>> values;  // scalefactor values of each frame in writing order
      std::vector<std::vector<int>> widths;
      int max_begin = 0;
      const int frame_count = 30;
      for (int i = 0; i < frame_count; ++i) {
        encode_frame(fx, rng);
        std::vector<int> v, w;
        for (int gr = 0; gr < s.granules_per_frame; ++gr) {
          for (int ch = 0; ch < s.output_channels; ++ch) {
            const granule_info& g = s.l3_side.granules[gr][ch];
            for (int slot = 0; slot < 21; ++slot) {
              int slen;
              if (s.mpeg_version == 1) {
                const int slen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
                const int slen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
                slen = slot < 11 ? slen1[g.scalefac_compress] : slen2[g.scalefac_compress];
              } else {
                slen = g.slen[slot < 6 ? 0 : 1 + (slot - 6) / 5];
              }
              v.push_back(g.scalefacs[slot]);
              w.push_back(slen);
            }
          }
        }
        values.push_back(v);
        widths.push_back(w);
      }
      flush_final_frame(&s);
      fx.copy_out(1);
      EXPECT_TRUE(bt::errors().empty()) << bt::errors().front();

      int bad_begin = 0;
      const auto frames = bt::read_frames(fx.bytes, 0, &bad_begin);
      ASSERT_EQ(static_cast<int>(frames.size()), frame_count);
      EXPECT_EQ(bad_begin, 0);
      EXPECT_EQ(frames[0].main_data_begin, 0);
      for (int i = 0; i < frame_count; ++i) {
        max_begin = std::max(max_begin, frames[i].main_data_begin);
        if (!reservoir) {
          EXPECT_EQ(frames[i].main_data_begin, 0);
        }
        // The gathered main data starts with this frame's scalefactors.
        size_t bit = 0;
        for (size_t k = 0; k < values[i].size(); ++k) {
          int v = 0;
          for (int b = 0; b < widths[i][k]; ++b, ++bit) {
            v = (v << 1) | ((frames[i].main_data[bit >> 3] >> (7 - (bit & 7))) & 1);
          }
          ASSERT_EQ(v, values[i][k]) << "frame " << i << " slot " << k;
        }
      }
      if (reservoir && kbps == 8) {
        EXPECT_GT(max_begin, 0);
      }

      const int per_frame = s.granules_per_frame * 576;
      for (const bt::decoded& d : {bt::decode_mpg123(fx.bytes), bt::decode_mad(fx.bytes)}) {
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.pcm.size(), static_cast<size_t>(frame_count * per_frame * c.channels));
        int peak = 0;
        for (int16_t v : d.pcm) peak = std::max(peak, std::abs(static_cast<int>(v)));
        EXPECT_EQ(peak, 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllVersions, WriterFormats, ::testing::ValuesIn(all_formats()),
                         [](const testing::TestParamInfo<format_case>& i) {
                           return std::to_string(i.param.rate) + (i.param.channels == 2 ? "_stereo" : "_mono") +
                                  (i.param.crc ? "_crc" : "");
                         });

// Reads n bits from bytes at a bit position, most significant first.
uint32_t bits_at(const std::vector<uint8_t>& bytes, size_t bit, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((bytes[bit >> 3] >> (7 - (bit & 7))) & 1u);
  return v;
}

// The ancillary fill is "ZEKO", then the version text when at least 32 bits remain, then single
// bits that alternate across fills (all 0 with the reservoir off).
TEST(WriterAncillary, FillPatterns) {
  struct fill_case {
    int bits;
    const char* text;
    int single_bits;
  };
  const fill_case cases[] = {{7, "", 7}, {40, "ZEKO", 8}, {64, "ZEKO3.99", 0}, {100, "ZEKO3.99.5", 20}};
  for (bool reservoir : {true, false}) {
    bt::stream_format f;
    f.reservoir = reservoir;
    bt::writer_fixture fx(f);
    encoder_state& s = *fx.state;
    compose_header(&s, frame_bits(&s));
    int expected_bit = 0;
    size_t bit = 8 * s.sideinfo_len;
    int total = 0;
    for (const fill_case& c : cases) total += c.bits;
    for (const fill_case& c : cases) write_ancillary(&s, c.bits);
    write_ancillary(&s, (8 - total % 8) % 8);
    fx.copy_out(0);
    for (const fill_case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.bits << " bits, reservoir " << reservoir);
      for (const char* p = c.text; *p; ++p, bit += 8) EXPECT_EQ(bits_at(fx.bytes, bit, 8), static_cast<uint8_t>(*p));
      for (int i = 0; i < c.single_bits; ++i, ++bit) {
        EXPECT_EQ(static_cast<int>(bits_at(fx.bytes, bit, 1)), reservoir ? expected_bit : 0);
        expected_bit ^= 1;
      }
    }
  }
}

// Raw bytes written before the first frame push its header behind them: after a 1000-byte tag and a
// 417-byte block the first frame starts at byte 1417 with main_data_begin 0.
TEST(WriterRawBytes, FirstFrameFollowsRawBytes) {
  bt::writer_fixture fx(bt::stream_format{});
  encoder_state& s = *fx.state;
  put_raw_bytes(&s, 'A', 1000);
  put_raw_bytes(&s, 0, 417);
  std::mt19937 rng(5);
  for (int i = 0; i < 3; ++i) encode_frame(fx, rng);
  flush_final_frame(&s);
  fx.copy_out(1);
  ASSERT_GE(fx.bytes.size(), 1417u + 4);
  EXPECT_EQ(fx.bytes[999], 'A');
  EXPECT_EQ(fx.bytes[1416], 0);
  const auto frames = bt::read_frames(fx.bytes, 1417);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].main_data_begin, 0);
  EXPECT_EQ(fx.bytes.size(), 1417u + 3 * 417u);
}

// Copy-out hands out nothing when nothing is pending, refuses a buffer that is too small without
// losing anything, and folds only audio bytes into music_crc and music_length.
TEST(WriterCopyOut, LimitsAndMusicCrc) {
  bt::writer_fixture fx(bt::stream_format{});
  encoder_state& s = *fx.state;
  uint8_t out[4096];
  EXPECT_EQ(copy_finished_bytes(&s, out, 0, 1), 0);
  put_raw_bytes(&s, 0x55, 100);
  EXPECT_EQ(copy_finished_bytes(&s, out, 99, 0), -1);
  EXPECT_EQ(copy_finished_bytes(&s, out, 100, 0), 100);
  EXPECT_EQ(out[99], 0x55);
  EXPECT_EQ(s.writer.music_crc, 0);
  EXPECT_EQ(s.seek_table.music_length, 0);

  std::mt19937 rng(9);
  std::vector<uint8_t> audio;
  for (int i = 0; i < 5; ++i) {
    int mean = 0;
    begin_frame_budget(&s, &mean);
    fill_granules(s, rng, 0, false);
    end_frame_budget(&s, mean);
    write_frame(&s);
    const int n = copy_finished_bytes(&s, out, sizeof out, 1);
    ASSERT_GE(n, 0);
    audio.insert(audio.end(), out, out + n);
  }
  flush_final_frame(&s);
  const int n = copy_finished_bytes(&s, out, sizeof out, 1);
  audio.insert(audio.end(), out, out + n);
  EXPECT_EQ(audio.size(), 5u * 417u);
  EXPECT_EQ(s.seek_table.music_length, static_cast<int>(audio.size()));
  EXPECT_EQ(s.writer.music_crc, bt::crc16_arc(audio.data(), audio.size()));
}

// A frame whose main data ends exactly where the next header is due leaves that header pending:
// the bytes handed out end at the frame boundary, and the header leads the next copy-out.
TEST(WriterPendingHeader, HeaderDueAtFrameEndStaysPending) {
  bt::stream_format f;
  f.reservoir = false;
  bt::writer_fixture fx(f);
  encoder_state& s = *fx.state;
  std::mt19937 rng(3);
  encode_frame(fx, rng);
  EXPECT_EQ(fx.bytes.size(), 417u);
  EXPECT_EQ(s.writer.ring_tail, s.writer.ring_head);  // the next header is not composed yet
  // Fill the next frame to the last bit: its own header was inserted, the one after it is pending.
  int mean = 0;
  begin_frame_budget(&s, &mean);
  fill_granules(s, rng, 0, false);
  end_frame_budget(&s, mean);
  compose_header(&s, frame_bits(&s));
  write_ancillary(&s, frame_bits(&s) - 8 * s.sideinfo_len);
  fx.copy_out(1);
  EXPECT_EQ(fx.bytes.size(), 2 * 417u);
  EXPECT_EQ(s.writer.bits_written, s.writer.header_ring[s.writer.ring_head].due_bit);
}

// The failure list: a full header ring, a reservoir that disagrees with main_data_begin, and more
// bits written than the frames hold, each reported with its exact message.
TEST(WriterFailures, MessagesOfTheFailureList) {
  {
    bt::writer_fixture fx(bt::stream_format{});
    bt::errors().clear();
    for (int i = 0; i < MAX_HEADER_BUF; ++i) compose_header(fx.state.get(), frame_bits(fx.state.get()));
    ASSERT_EQ(bt::errors().size(), 1u);
    EXPECT_EQ(bt::errors()[0], "Error: MAX_HEADER_BUF too small in bitstream.c \n");
  }
  {
    bt::writer_fixture fx(bt::stream_format{});
    encoder_state& s = *fx.state;
    std::mt19937 rng(1);
    int mean = 0;
    begin_frame_budget(&s, &mean);
    fill_granules(s, rng, 0, false);
    end_frame_budget(&s, mean);
    s.reservoir.ResvSize += 8;  // books that disagree with the frame
    const int books = s.reservoir.ResvSize;
    bt::errors().clear();
    EXPECT_EQ(write_frame(&s), -1);  // the frame just written is broken
    ASSERT_EQ(bt::errors().size(), 6u);
    EXPECT_EQ(bt::errors()[0], "Internal buffer inconsistency. flushbits <> ResvSize");
    // The whole report, line by line, with values that fit together.
    std::smatch m;
    const std::regex report(
        "bit reservoir error: \nl3_side->main_data_begin: (-?\\d+) \nResvoir size:             (-?\\d+) \n"
        "resv drain \\(post\\)         (-?\\d+) \nresv drain \\(pre\\)          (-?\\d+) \n"
        "header and sideinfo:      288 \ndata bits:                (-?\\d+) \n"
        "total bits:               (-?\\d+) \\(remainder: (-?\\d+)\\) \nbitsperframe:             3336 \n");
    ASSERT_TRUE(std::regex_match(bt::errors()[1], m, report)) << bt::errors()[1];
    EXPECT_EQ(std::stoi(m[1]), 8 * s.l3_side.main_data_begin);
    EXPECT_EQ(std::stoi(m[2]), books);
    EXPECT_EQ(std::stoi(m[3]), s.l3_side.resv_drain_post);
    EXPECT_EQ(std::stoi(m[4]), s.l3_side.resv_drain_pre);
    EXPECT_EQ(std::stoi(m[5]) + 288 + s.l3_side.resv_drain_post, std::stoi(m[6]));
    EXPECT_EQ(std::stoi(m[7]), std::stoi(m[6]) % 8);
    EXPECT_EQ(bt::errors()[2], "This is a fatal error.  It has several possible causes:");
    EXPECT_EQ(bt::errors()[3], "90%  ZEKO compiled with buggy version of gcc using advanced optimizations");
    EXPECT_EQ(bt::errors()[4], " 9%  Your system is overclocked");
    EXPECT_EQ(bt::errors()[5], " 1%  bug in ZEKO encoding library");
    EXPECT_EQ(s.reservoir.ResvSize, 8 * s.l3_side.main_data_begin);  // repaired
  }
  {
    bt::writer_fixture fx(bt::stream_format{});
    encoder_state& s = *fx.state;
    compose_header(&s, frame_bits(&s));
    write_ancillary(&s, 2 * frame_bits(&s));
    bt::errors().clear();
    const size_t before = s.writer.byte_index;
    flush_final_frame(&s);
    ASSERT_EQ(bt::errors().size(), 1u);
    EXPECT_EQ(bt::errors()[0], "strange error flushing buffer ... \n");
    EXPECT_EQ(static_cast<size_t>(s.writer.byte_index), before);  // no fill written
  }
}

// A flush before any frame (only raw bytes so far) has no frame to complete: no message, no fill.
TEST(WriterFailures, FlushWithoutFramesWritesNothing) {
  bt::writer_fixture fx(bt::stream_format{});
  put_raw_bytes(fx.state.get(), 0x49, 417);
  bt::errors().clear();
  flush_final_frame(fx.state.get());
  fx.copy_out(0);
  EXPECT_TRUE(bt::errors().empty());
  EXPECT_EQ(fx.bytes.size(), 417u);
}

// The bit count is rebased after a frame once it passes 10^9, and the stream goes on unchanged.
TEST(WriterRebase, BitCountRebasedOnLongStreams) {
  bt::writer_fixture fx(bt::stream_format{});
  encoder_state& s = *fx.state;
  const int start = BITS_WRITTEN_REBASE - 5000;
  s.writer.bits_written = start;
  for (pending_header& h : s.writer.header_ring) h.due_bit = start;
  std::mt19937 rng(2);
  bt::errors().clear();
  for (int i = 0; i < 4; ++i) encode_frame(fx, rng);
  flush_final_frame(&s);
  fx.copy_out(1);
  EXPECT_LT(s.writer.bits_written, 10000);
  EXPECT_TRUE(bt::errors().empty());
  EXPECT_EQ(bt::read_frames(fx.bytes, 0).size(), 4u);
  EXPECT_EQ(bt::decode_mad(fx.bytes).errors, 0);
}

}  // namespace

namespace {

// The judges are not blind: a first frame that reaches back before the stream makes libmad report an
// error and the independent reader flag it, and an impossible big_values makes libmpg123 report one.
TEST(WriterJudges, DamagedStreamsAreCaught) {
  bt::writer_fixture fx(bt::stream_format{});
  for (int i = 0; i < 10; ++i) bt::write_silent_frame(fx);
  flush_final_frame(fx.state.get());
  fx.copy_out(1);
  ASSERT_EQ(bt::decode_mad(fx.bytes).errors, 0);
  ASSERT_EQ(bt::decode_mpg123(fx.bytes).errors, 0);

  std::vector<uint8_t> early = fx.bytes;
  early[4] = 0x7F;  // main_data_begin of the first frame
  int bad_begin = 0;
  bt::read_frames(early, 0, &bad_begin);
  EXPECT_EQ(bad_begin, 1);
  EXPECT_GT(bt::decode_mad(early).errors, 0);

  std::vector<uint8_t> overrun = fx.bytes;
  overrun[4 * 417 + 8] = 0xFF;  // part2_3_length and big_values of a granule
  overrun[4 * 417 + 9] = 0xF0;
  EXPECT_GT(bt::decode_mpg123(overrun).errors, 0);
}

}  // namespace
