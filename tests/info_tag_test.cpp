// Xing/Info tag frame: layout, encoder-info block, both CRCs, seek-table thinning, the rewrite behind
// an ID3v2 tag, the reader, and how mutagen, mediainfo and libmpg123 take the finished file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "encoder/bit_writer.h"
#include "encoder/info_tag.h"
#include "util/bitstream_util.h"
#include "util/test_util.h"

namespace {

bt::stream_format vbr_stereo() {
  bt::stream_format f;
  f.bitrate_mode = RATE_VBR_NEW;
  return f;
}

uint32_t be(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Encodes frames of silence behind the blank tag frame; returns everything handed out.
std::vector<uint8_t> encode_silence(bt::writer_fixture& fx, int frames) {
  EXPECT_EQ(init_info_tag(&fx.params), 0);
  fx.copy_out(0);
  for (int i = 0; i < frames; ++i) bt::write_silent_frame(fx);
  flush_final_frame(fx.state.get());
  fx.copy_out(1);
  return fx.bytes;
}

// MPEG-1 stereo VBR: a 417-byte frame, "Xing" at byte 36, the encoder-info block at 152, the tag CRC
// over bytes 0-189 and the music CRC over the audio bytes, both equal to an independent CRC-16.
TEST(InfoTag, LayoutAndCrcs) {
  bt::writer_fixture fx(vbr_stereo());
  encoder_state& s = *fx.state;
  s.bitrate_index = 9;  // the frames themselves are 128 kbps
  s.encoder_padding = 1152;
  s.lowpass_hz = 17000;
  s.find_peak = 1;
  s.peak_sample = 16384.0f;
  s.find_loudness = 1;
  s.track_gain_tenths = -65;
  s.preset_code = 1003;
  s.input_rate_hz = 44100;
  s.channel_mode = MODE_JOINT_STEREO;
  const std::vector<uint8_t> stream = encode_silence(fx, 20);
  ASSERT_EQ(s.seek_table.tag_frame_size, 417);
  ASSERT_EQ(stream.size(), 21u * 417u);
  // The blank frame has a valid header and a zero body.
  EXPECT_EQ(stream[0], 0xFF);
  EXPECT_EQ(stream[36], 0);

  std::vector<uint8_t> tag(TAG_FRAME_MAX);
  ASSERT_EQ(build_tag_frame(&fx.params, tag.data(), 100), 417);  // too small: size only
  ASSERT_EQ(build_tag_frame(&fx.params, tag.data(), TAG_FRAME_MAX), 417);
  EXPECT_EQ(std::string(tag.begin() + 36, tag.begin() + 40), "Xing");
  EXPECT_EQ(be(tag, 40, 4), 15u);
  EXPECT_EQ(be(tag, 44, 4), 20u);
  EXPECT_EQ(be(tag, 48, 4), 21u * 417u);
  EXPECT_EQ(tag[52], 0);                                      // first table entry
  EXPECT_EQ(tag[52 + 50], 11 * 256 / 20);                     // constant frames: a straight line
  const size_t info = 152;
  EXPECT_EQ(be(tag, info, 4), static_cast<uint32_t>((10 - 4) * 10 - 3));
  EXPECT_EQ(std::string(tag.begin() + info + 4, tag.begin() + info + 13), "ZEKO3.99r");
  EXPECT_EQ(tag[info + 13], 5);                               // method of the new VBR
  EXPECT_EQ(tag[info + 14], 170);                             // lowpass / 100
  EXPECT_EQ(be(tag, info + 15, 4), static_cast<uint32_t>(16384.0 / 32767 * 8388608 + 0.5));
  EXPECT_EQ(be(tag, info + 19, 2), 0x2E00u + 65);             // radio gain, negative
  EXPECT_EQ(be(tag, info + 21, 2), 0u);
  EXPECT_EQ(tag[info + 23], 0x10 | 4);                        // ATH formula 4, bit 4 always set
  EXPECT_EQ(tag[info + 24], 32);                              // kbps of vbr_min_index 1
  EXPECT_EQ(tag[info + 25], 0x24);                            // delay 576, padding 1152
  EXPECT_EQ(tag[info + 26], 0x04);
  EXPECT_EQ(tag[info + 27], 0x80);
  EXPECT_EQ(tag[info + 28], (3 << 2) | (1 << 6));             // joint stereo, source 44.1 kHz
  EXPECT_EQ(be(tag, info + 30, 2), 1003u);
  EXPECT_EQ(be(tag, info + 32, 4), 21u * 417u);
  const std::vector<uint8_t> audio(stream.begin() + 417, stream.end());
  EXPECT_EQ(be(tag, info + 36, 2), bt::crc16_arc(audio.data(), audio.size()));
  EXPECT_EQ(be(tag, 190, 2), bt::crc16_arc(tag.data(), 190));
  for (int i = 192; i < 417; ++i) ASSERT_EQ(tag[i], 0) << i;
}

// The misc byte of the encoder-info block: shaping mode, stereo mode (4 for forced mid/side), the
// non-optimal flag and the source rate class; and the method nibble by bitrate mode.
TEST(InfoTag, MiscByteAndMethod) {
  struct misc_case {
    int channel_mode, force_ms, input_rate, short_policy, ath_formula, shaping, bitrate_mode;
    int misc, method;
  };
  const misc_case cases[] = {
      {MODE_STEREO, 0, 44100, 0, 4, 1, RATE_CBR, 1 | (1 << 2) | (1 << 6), 1},
      {MODE_JOINT_STEREO, 1, 48000, 0, 4, 0, RATE_ABR, (4 << 2) | (2 << 6), 2},
      {MODE_DUAL_CHANNEL, 0, 96000, 0, 4, 2, RATE_VBR_OLD, 2 | (2 << 2) | (3 << 6), 3},
      {MODE_MONO, 0, 32000, 0, 4, 0, RATE_VBR_MTRH, 0x20, 4},          // 32 kHz input: non-optimal, class 0
      {MODE_STEREO, 0, 44100, 2, 4, 0, RATE_VBR_NEW, (1 << 2) | 0x20 | (1 << 6), 5},  // short-block policy 2
      {MODE_STEREO, 0, 44100, 0, 0, 0, RATE_VBR_NEW, (1 << 2) | 0x20 | (1 << 6), 5},  // ATH formula 0
  };
  for (const misc_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.channel_mode << " rate " << c.input_rate);
    bt::stream_format f;
    f.bitrate_mode = c.bitrate_mode;
    f.channels = c.channel_mode == MODE_MONO ? 1 : 2;
    f.channel_mode = c.channel_mode;
    bt::writer_fixture fx(f);
    encoder_state& s = *fx.state;
    s.force_mid_side = c.force_ms;
    s.input_rate_hz = c.input_rate;
    s.short_block_policy = c.short_policy;
    s.ath_formula = c.ath_formula;
    s.shaping_mode = c.shaping;
    s.abr_target_kbps = 300;
    encode_silence(fx, 2);
    std::vector<uint8_t> tag(TAG_FRAME_MAX);
    ASSERT_GT(build_tag_frame(&fx.params, tag.data(), TAG_FRAME_MAX), 0);
    const size_t info = s.sideinfo_len + 116;
    EXPECT_EQ(tag[info + 28], c.misc);
    EXPECT_EQ(tag[info + 13], c.method);
    if (c.bitrate_mode == RATE_ABR) {
      EXPECT_EQ(tag[info + 24], 255);  // 300 kbps is stored as 255
    }
  }

  // The other non-optimal conditions, the safe-joint flag and the gapless flags, one at a time on a
  // 44.1 kHz stereo CBR stream (misc byte 0x44 and flags byte 0x14 when nothing is set).
  struct flag_case {
    const char* name;
    void (*setup)(encoder_state&, encoder_params&);
    int misc, flags;
  };
  const flag_case flag_cases[] = {
      {"nothing", [](encoder_state&, encoder_params&) {}, 0x44, 0x14},
      {"no filters", [](encoder_state& s, encoder_params&) { s.lowpass_hz = s.highpass_hz = -1; }, 0x64, 0x14},
      {"only lowpass off", [](encoder_state& s, encoder_params&) { s.lowpass_hz = -1; }, 0x44, 0x14},
      {"nores 128", [](encoder_state& s, encoder_params&) { s.reservoir_disabled = 1; }, 0x64, 0x14},
      {"ignore ath", [](encoder_state& s, encoder_params&) { s.ignore_ath = 1; }, 0x64, 0x14},
      {"ath only", [](encoder_state& s, encoder_params&) { s.use_ath_only = 1; }, 0x64, 0x14},
      {"policy 3", [](encoder_state& s, encoder_params&) { s.short_block_policy = 3; }, 0x64, 0x14},
      {"safe joint", [](encoder_state& s, encoder_params&) { s.safe_joint = 2; }, 0x44, 0x34},
      {"gapless first of 3", [](encoder_state&, encoder_params& p) { p.gapless_total = 3, p.gapless_index = 0; }, 0x44, 0x54},
      {"gapless middle", [](encoder_state&, encoder_params& p) { p.gapless_total = 3, p.gapless_index = 1; }, 0x44, 0xD4},
      {"gapless last", [](encoder_state&, encoder_params& p) { p.gapless_total = 3, p.gapless_index = 2; }, 0x44, 0x94},
  };
  for (const flag_case& c : flag_cases) {
    SCOPED_TRACE(c.name);
    bt::writer_fixture fx(bt::stream_format{});
    encoder_state& s = *fx.state;
    s.input_rate_hz = 44100;
    s.ath_formula = 4;
    s.lowpass_hz = 17000;
    fx.params.gapless_total = -1;
    c.setup(s, fx.params);
    encode_silence(fx, 2);
    std::vector<uint8_t> tag(TAG_FRAME_MAX);
    ASSERT_GT(build_tag_frame(&fx.params, tag.data(), TAG_FRAME_MAX), 0);
    EXPECT_EQ(tag[152 + 28], c.misc);
    EXPECT_EQ(tag[152 + 23], c.flags);
  }
}

// Constant bitrate writes "Info" with the stream's bitrate; with CRC protection the frame CRC covers
// the side-information area (whose last two bytes are the first two of the magic).
TEST(InfoTag, ConstantBitrateAndCrcProtection) {
  bt::stream_format f;
  f.crc = true;
  bt::writer_fixture fx(f);
  const std::vector<uint8_t> stream = encode_silence(fx, 3);
  // The blank frame carries a valid CRC too.
  std::vector<uint8_t> blank = {stream[2], stream[3]};
  blank.insert(blank.end(), stream.begin() + 6, stream.begin() + 38);
  EXPECT_EQ(be(stream, 4, 2), bt::crc16_msb(blank.data(), blank.size()));
  std::vector<uint8_t> tag(TAG_FRAME_MAX);
  ASSERT_EQ(build_tag_frame(&fx.params, tag.data(), TAG_FRAME_MAX), 417);
  EXPECT_EQ(tag[2] >> 4, 9);                                  // 128 kbps
  EXPECT_EQ(tag[1] & 1, 0);                                   // protected
  EXPECT_EQ(std::string(tag.begin() + 36, tag.begin() + 40), "Info");
  EXPECT_EQ(tag[152 + 24], 128);
  EXPECT_EQ(tag[152 + 13], 1);
  std::vector<uint8_t> covered = {tag[2], tag[3]};
  covered.insert(covered.end(), tag.begin() + 6, tag.begin() + 38);
  EXPECT_EQ(be(tag, 4, 2), bt::crc16_msb(covered.data(), covered.size()));
  EXPECT_EQ(be(tag, 190, 2), bt::crc16_arc(tag.data(), 190));
  info_tag_data d{};
  ASSERT_EQ(parse_info_tag(&d, tag.data(), 417), 1);
  EXPECT_EQ(d.frames, 3);
}

// A tag frame that cannot hold the tag (8 kbps at 8000 Hz mono: 72 bytes) switches the tag off:
// nothing is written and the rewrite has nothing to do.
TEST(InfoTag, TooSmallFrameSwitchesTagOff) {
  bt::stream_format f;
  f.rate = 8000;
  f.channels = 1;
  f.kbps = 8;
  bt::writer_fixture fx(f);
  EXPECT_EQ(init_info_tag(&fx.params), 0);
  EXPECT_EQ(fx.state->seek_table.tag_frame_size, 72);
  EXPECT_EQ(fx.state->write_info_tag, 0);
  EXPECT_EQ(fx.state->writer.byte_index, -1);
  uint8_t buf[TAG_FRAME_MAX];
  EXPECT_EQ(build_tag_frame(&fx.params, buf, sizeof buf), 0);
}

// The seek store keeps at most 400 samples: at 400 it halves to 200 and samples every second frame,
// at 800 frames it halves again; the kept values are the running sums of the kept frames.
TEST(InfoTag, SeekSampleThinning) {
  bt::writer_fixture fx(vbr_stereo());
  encoder_state& s = *fx.state;
  ASSERT_EQ(init_info_tag(&fx.params), 0);
  std::mt19937 rng(4);
  std::vector<int> sums;
  int sum = 0;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) {
      s.bitrate_index = 1 + static_cast<int>(rng() % 14);
      sum += layer3_bitrate_kbps(1, s.bitrate_index);
      sums.push_back(sum);
      add_seek_frame(&s);
    }
  };
  add(399);
  EXPECT_EQ(s.seek_table.sample_count, 399);
  add(1);
  EXPECT_EQ(s.seek_table.sample_count, 200);
  EXPECT_EQ(s.seek_table.sample_every, 2);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(s.seek_table.VbrFrames[i], sums[2 * i + 1]);
  add(400);
  EXPECT_EQ(s.seek_table.sample_count, 200);
  EXPECT_EQ(s.seek_table.sample_every, 4);
  add(400);
  EXPECT_EQ(s.seek_table.sample_count, 300);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(s.seek_table.VbrFrames[i], sums[4 * i + 3]);
  EXPECT_EQ(s.seek_table.frame_count, 1200);
  EXPECT_EQ(s.seek_table.kbps_sum, sum);

  // The table of contents is the running share of bytes at each percent of the frames.
  uint8_t toc[TOC_ENTRIES];
  build_toc(&s, toc);
  EXPECT_EQ(toc[0], 0);
  for (int i = 1; i < TOC_ENTRIES; ++i) {
    const int k = static_cast<int>(static_cast<float>(i) / 100.0f * 300);
    EXPECT_EQ(toc[i], std::min<long long>(255, static_cast<long long>(sums[4 * k + 3]) * 256 / sum));
    EXPECT_GE(toc[i], toc[i - 1]);
  }
}

// parse_info_tag reads back every field of a finished frame, delay and padding included, in every
// version and channel count; frames without a tag are refused.
TEST(InfoTag, ParseReadsBackEveryField) {
  for (int rate : {44100, 22050, 11025}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz " << channels << " ch");
      bt::stream_format f = vbr_stereo();
      f.rate = rate;
      f.channels = channels;
      f.kbps = rate >= 32000 ? 128 : 64;
      bt::writer_fixture fx(f);
      fx.state->bitrate_index = bt::bitrate_index_of(rate, f.kbps);
      fx.state->encoder_padding = 1000 + channels;
      encode_silence(fx, 7);
      std::vector<uint8_t> tag(TAG_FRAME_MAX);
      const int size = build_tag_frame(&fx.params, tag.data(), TAG_FRAME_MAX);
      ASSERT_GT(size, 0);
      uint8_t toc[TOC_ENTRIES];
      build_toc(fx.state.get(), toc);
      info_tag_data d{};
      ASSERT_EQ(parse_info_tag(&d, tag.data(), size), 1);
      EXPECT_EQ(d.is_mpeg1, rate == 44100 ? 1 : 0);
      EXPECT_EQ(d.sample_rate, rate);
      EXPECT_EQ(d.flags, 15);
      EXPECT_EQ(d.frames, 7);
      EXPECT_EQ(d.bytes, fx.state->seek_table.music_length + size);
      EXPECT_EQ(d.quality, 57);
      EXPECT_EQ(0, std::memcmp(d.toc, toc, TOC_ENTRIES));
      EXPECT_EQ(d.frame_size, size);
      EXPECT_EQ(d.delay, 576);
      EXPECT_EQ(d.padding, 1000 + channels);
      // A frame that is cut short, or an audio frame, carries no tag.
      EXPECT_EQ(parse_info_tag(&d, tag.data(), 40), 0);
      EXPECT_EQ(parse_info_tag(&d, fx.bytes.data() + size, size), 0);
    }
  }
}

// The rewrite skips an ID3v2 tag whose size field says 1000 and lands at byte 1010; the file keeps
// its length, and a file that cannot be read back gives -3.
TEST(InfoTag, RewriteBehindId3v2) {
  zt::temp_dir dir;
  bt::writer_fixture fx(vbr_stereo());
  std::vector<uint8_t> id3 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x07, 0x68};  // 1000 = 7 * 128 + 104
  id3.resize(1010, 0);
  for (uint8_t b : id3) put_raw_bytes(fx.state.get(), b, 1);
  const std::vector<uint8_t> stream = encode_silence(fx, 5);
  ASSERT_EQ(stream.size(), 1010u + 6u * 417u);
  int result = 1;
  const std::vector<uint8_t> file = bt::rewrite_in_file(fx, stream, dir.file("a.mp3"), &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(file.size(), stream.size());
  EXPECT_EQ(0, std::memcmp(file.data(), stream.data(), 1010));
  EXPECT_EQ(std::string(file.begin() + 1010 + 36, file.begin() + 1010 + 40), "Xing");
  EXPECT_EQ(0, std::memcmp(file.data() + 1427, stream.data() + 1427, stream.size() - 1427));

  FILE* write_only = std::fopen(dir.file("b.mp3").c_str(), "wb");
  std::fwrite(stream.data(), 1, stream.size(), write_only);
  EXPECT_EQ(rewrite_info_tag(&fx.params, write_only), -3);
  std::fclose(write_only);

  bt::writer_fixture empty(vbr_stereo());
  ASSERT_EQ(init_info_tag(&empty.params), 0);
  FILE* f = std::fopen(dir.file("a.mp3").c_str(), "r+b");
  EXPECT_EQ(rewrite_info_tag(&empty.params, f), -1);  // no frame counted yet
  std::fclose(f);
}

// In a finished file mutagen and mediainfo read our frame and byte counts (so the duration), and
// libmpg123 skips the tag frame instead of playing it.
TEST(InfoTag, JudgesReadTheFinishedFile) {
  for (int rate : {44100, 22050, 8000}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    zt::temp_dir dir;
    bt::stream_format f = vbr_stereo();
    f.rate = rate;
    f.kbps = rate == 8000 ? 32 : (rate >= 32000 ? 128 : 64);
    bt::writer_fixture fx(f);
    fx.state->bitrate_index = bt::bitrate_index_of(rate, f.kbps);
    const int frames = 400;
    const std::vector<uint8_t> stream = encode_silence(fx, frames);
    const std::string path = dir.file("t.mp3");
    const std::vector<uint8_t> file = bt::rewrite_in_file(fx, stream, path);
    const int spf = rate >= 32000 ? 1152 : 576;
    const double seconds = static_cast<double>(frames) * spf / rate;

    const std::string script =
        "import sys\nfrom mutagen.mp3 import MP3\ni = MP3(sys.argv[1]).info\n"
        "print('%.6f %d %d' % (i.length, i.sample_rate, int(i.sketchy)))\n";
    const zt::run_result m = zt::run({"/usr/bin/python3", "-c", script, path});
    ASSERT_EQ(m.exit_code, 0) << m.err;
    double length = 0;
    int mrate = 0, sketchy = 1;
    ASSERT_EQ(std::sscanf(m.out.c_str(), "%lf %d %d", &length, &mrate, &sketchy), 3) << m.out;
    EXPECT_NEAR(length, seconds, 1e-6);
    EXPECT_EQ(mrate, rate);
    EXPECT_EQ(sketchy, 0);  // the length came from our tag

    const zt::run_result mi =
        zt::run({"mediainfo", "--Inform=Audio;%FrameCount%|%Duration%|%StreamSize%|%BitRate_Mode%", path});
    ASSERT_EQ(mi.exit_code, 0) << mi.err;
    long long frame_count = 0, duration_ms = 0, stream_size = 0;
    char mode[32] = {};
    ASSERT_EQ(std::sscanf(mi.out.c_str(), "%lld|%lld|%lld|%31s", &frame_count, &duration_ms, &stream_size, mode), 4)
        << mi.out;
    EXPECT_EQ(frame_count, frames);
    EXPECT_NEAR(static_cast<double>(duration_ms), seconds * 1000, 1.0);
    EXPECT_EQ(stream_size, fx.state->seek_table.music_length);  // the audio behind the tag frame
    EXPECT_STREQ(mode, "VBR");

    // Without gapless trimming libmpg123 plays exactly the audio frames.
    const bt::decoded d = bt::decode_mpg123(file);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.pcm.size(), static_cast<size_t>(frames) * spf * 2);
  }
}

}  // namespace
