// The program's own output judged at the bitstream level: frames that libmpg123 and libmad decode
// without errors, and a rewritten Xing/Info frame whose counts match the file.
#include <gtest/gtest.h>

#include "encoder/info_tag.h"
#include "util/bitstream_util.h"
#include "util/test_util.h"

namespace {

// Encoding a short WAV file gives a file whose tag frame counts exactly the audio frames and bytes
// behind it, which both decoders play without an error.
TEST(BitstreamProgram, FileFramesAndTagAgree) {
  zt::temp_dir dir;
  const std::string wav = dir.file("in.wav"), mp3 = dir.file("out.mp3");
  zt::write_file(wav, zt::make_wav16(zt::music16(44100, 2, 44100, 2), 2, 44100));
  const zt::run_result r = zt::run({zt::program_path(), "127.0.0.1:45123", "--silent", wav, mp3});
  const std::vector<uint8_t> bytes = zt::file_exists(mp3) ? zt::read_file(mp3) : std::vector<uint8_t>{};
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_GT(bytes.size(), 417u);
  size_t start = 0;
  if (bytes.size() > 10 && bytes[0] == 'I' && bytes[1] == 'D' && bytes[2] == '3') {
    start = 10 + ((bytes[6] & 0x7F) << 21 | (bytes[7] & 0x7F) << 14 | (bytes[8] & 0x7F) << 7 | (bytes[9] & 0x7F));
  }
  info_tag_data tag{};
  ASSERT_EQ(parse_info_tag(&tag, bytes.data() + start, static_cast<int>(bytes.size() - start)), 1);
  int bad_begin = 0;
  const std::vector<bt::read_frame> frames = bt::read_frames(bytes, start, &bad_begin);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(bad_begin, 0);
  EXPECT_EQ(static_cast<size_t>(tag.frames), frames.size() - 1);  // the tag frame itself is not counted
  size_t audio_end = frames.back().offset + frames.back().frame_len;
  EXPECT_EQ(static_cast<size_t>(tag.bytes), audio_end - start);
  EXPECT_EQ(tag.delay, 576);
  const bt::decoded mpg = bt::decode_mpg123(std::vector<uint8_t>(bytes.begin(), bytes.begin() + audio_end));
  const bt::decoded mad = bt::decode_mad(std::vector<uint8_t>(bytes.begin(), bytes.begin() + audio_end));
  EXPECT_EQ(mpg.errors, 0);
  EXPECT_EQ(mad.errors, 0);
  EXPECT_EQ(mpg.pcm.size(), static_cast<size_t>(tag.frames) * 1152 * 2);
  EXPECT_EQ(mad.pcm.size(), frames.size() * 1152 * 2);
}

}  // namespace
