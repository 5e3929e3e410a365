#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/bitstream_util.h"
#include "util/spine_util.h"
#include "util/test_util.h"

namespace {

// A short stereo 44.1 kHz WAV file of music-like test signal.
std::string make_input(const zt::temp_dir& dir, int frames = 44100) {
  const std::string path = dir.file("in.wav");
  zt::write_file(path, zt::make_wav16(zt::music16(frames, 2, 44100), 2, 44100));
  return path;
}

std::vector<uint8_t> payloads(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> all;
  for (const auto& p : packets) all.insert(all.end(), p.begin() + 16, p.end());
  return all;
}

// Every packet is RTP version 2 with payload type 14, one SSRC and consecutive sequence numbers
// and timestamps 5 apart.
void expect_rtp_stream(const std::vector<std::vector<uint8_t>>& packets) {
  ASSERT_FALSE(packets.empty());
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    ASSERT_GE(p.size(), 16u);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], 0x0E);
    EXPECT_EQ(p[12] | p[13] | p[14] | p[15], 0);
    if (i == 0) continue;
    const auto& q = packets[i - 1];
    EXPECT_EQ(static_cast<uint16_t>((p[2] << 8 | p[3]) - (q[2] << 8 | q[3])), 1u) << "packet " << i;
    const uint32_t tp = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
    const uint32_t tq = static_cast<uint32_t>(q[4]) << 24 | q[5] << 16 | q[6] << 8 | q[7];
    EXPECT_EQ(tp - tq, 5u);
    EXPECT_TRUE(std::equal(p.begin() + 8, p.begin() + 12, q.begin() + 8));
  }
}

}  // namespace

// A whole run to 127.0.0.1: exit 0, one packet per block plus the flush, and the file holds the
// streamed bytes except for the Xing/Info frame at its head, which is rewritten in the file only.
TEST(StreamProgram, StreamsToLocalReceiverAndWritesFile) {
  zt::temp_dir dir;
  const std::string in = make_input(dir);
  const std::string out = dir.file("out.mp3");
  zt::udp_receiver receiver;
  ASSERT_GE(receiver.socket, 0);
  zt::udp_collector collector(receiver);
  const auto r = zt::run({zt::program_path(), "127.0.0.1:" + std::to_string(receiver.port), in, out});
  const auto packets = collector.stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 44100 samples: 39 blocks of 1152 (the last one short), then the flush.
  EXPECT_EQ(packets.size(), 39u + 1u);
  expect_rtp_stream(packets);

  const std::vector<uint8_t> streamed = payloads(packets);
  const std::vector<uint8_t> file = zt::read_file(out);
  ASSERT_EQ(file.size(), streamed.size());
  size_t first = 0, last = 0;
  bool differs = false;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != streamed[i]) {
      if (!differs) first = i;
      differs = true;
      last = i;
    }
  }
  // Only the Info frame (at most one frame of 1441 bytes) may differ.
  if (differs) EXPECT_LT(last - first, 1441u) << first << ".." << last;
  // What a receiver reassembles from the packets is a stream libmpg123 decodes cleanly.
  const bt::decoded d = bt::decode_mpg123(streamed);
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.rate, 44100);
  EXPECT_GE(d.pcm.size() / 2, 44100u);
  // The meter line was drawn for every block.
  size_t meters = 0;
  for (size_t pos = 0; (pos = r.err.find("\r", pos)) != std::string::npos; ++pos) ++meters;
  EXPECT_GE(meters, 39u);
}

// With output "-" standard output carries exactly the bytes that went out as packets.
TEST(StreamProgram, StandardOutputCarriesTheStreamedBytes) {
  zt::temp_dir dir;
  const std::string in = make_input(dir, 20000);
  zt::udp_receiver receiver;
  zt::udp_collector collector(receiver);
  const auto r = zt::run({zt::program_path(), "127.0.0.1:" + std::to_string(receiver.port), in, "-"});
  const auto packets = collector.stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_rtp_stream(packets);
  // 20000 samples: 18 blocks (the last one short), then the flush.
  EXPECT_EQ(packets.size(), 18u + 1u);
  const std::vector<uint8_t> streamed = payloads(packets);
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), streamed);
  EXPECT_GT(streamed.size(), 5000u);  // 20000 samples at 128 kbps are about 7250 bytes
}

// A cover picture larger than the usual output room of one encode call still opens the file: the
// whole version 2 tag comes out with the first block and libmpg123 decodes the audio behind it.
TEST(StreamProgram, LargePictureTagFitsTheFirstBlock) {
  zt::temp_dir dir;
  const std::string in = make_input(dir, 20000);
  std::vector<uint8_t> picture = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  picture.resize(300000, 0x5a);
  zt::write_file(dir.file("cover.png"), picture);
  const auto r = zt::run({zt::program_path(), "127.0.0.1:5004", "--ti", dir.file("cover.png"), in,
                          dir.file("out.mp3")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<uint8_t> file = zt::read_file(dir.file("out.mp3"));
  ASSERT_GT(file.size(), picture.size());
  ASSERT_EQ(std::memcmp(file.data(), "ID3", 3), 0);
  const size_t tag_size = 10 + ((file[6] << 21) | (file[7] << 14) | (file[8] << 7) | file[9]);
  EXPECT_GT(tag_size, picture.size());
  const std::vector<uint8_t> audio(file.begin() + static_cast<long>(tag_size), file.end());
  const bt::decoded d = bt::decode_mpg123(audio);
  EXPECT_EQ(d.errors, 0);
  ASSERT_EQ(d.channels, 2);
  EXPECT_GT(d.pcm.size() / 2, 20000u);
}

// Exits after the parser: screens end with 0, usage errors with 1 and no output file, an output
// that cannot be created, an input that cannot be opened or an output that fails while streaming
// (a full disk) with 1.
TEST(StreamProgram, ExitTableAfterTheParser) {
  zt::temp_dir dir;
  const std::string in = make_input(dir, 2000);
  zt::udp_receiver receiver;
  const std::string dest = "127.0.0.1:" + std::to_string(receiver.port);
  struct row {
    std::vector<std::string> args;
    std::string err_contains;
    int exit_code;
  };
  const std::string missing_dir = dir.file("no/such/dir/out.mp3");
  const std::string not_mpeg = dir.file("zeros.mp3");  // no frame to sync to: the MPEG road gives up
  zt::write_file(not_mpeg, std::vector<uint8_t>(3000, 0));
  const row rows[] = {
      {{"--version"}, "", 0},
      {{"--no-such-option", in, dir.file("x.mp3")}, "", 1},
      {{in, missing_dir}, "Could not create \"" + missing_dir + "\".\n", 1},
      {{in, "/dev/full"}, "Could not write to \"/dev/full\": " + std::string(strerror(ENOSPC)) + "\n", 1},
      {{not_mpeg, dir.file("w.mp3")}, "Can't init infile '" + not_mpeg + "'\n", 1},
      {{dir.file("absent.wav"), dir.file("y.mp3")}, "Could not find \"" + dir.file("absent.wav") + "\".\n", 1},
  };
  for (const row& rw : rows) {
    std::vector<std::string> argv = {zt::program_path(), dest};
    argv.insert(argv.end(), rw.args.begin(), rw.args.end());
    const auto r = zt::run(argv);
    EXPECT_EQ(r.exit_code, rw.exit_code) << rw.args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(rw.err_contains), std::string::npos) << rw.args[0] << "\n" << r.err;
  }
  EXPECT_FALSE(zt::file_exists(dir.file("x.mp3")));
  EXPECT_FALSE(zt::file_exists(""));
}

// Inside a private network namespace: a multicast selector with a TTL streams the whole run to the
// group, printing the multicast line first.
TEST(StreamProgramNetns, MulticastRun) {
  if (!zt::in_private_netns()) {
    zt::shell_result child;
    std::string why_not;
    if (!zt::run_in_private_netns("StreamProgramNetns.*", &child, &why_not)) GTEST_SKIP() << why_not;
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    return;
  }
  zt::temp_dir dir;
  const std::string in = make_input(dir, 5000);
  zt::udp_receiver receiver("0.0.0.0", 5004);
  ASSERT_TRUE(receiver.join_group("224.17.23.42"));
  zt::udp_collector collector(receiver);
  const auto r = zt::run({zt::program_path(), "224.17.23.42:5004:3", in, dir.file("out.mp3")});
  const auto packets = collector.stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("multicast 224.17.23.42:5004 class D\r\n", 0), 0u) << r.err;
  EXPECT_EQ(packets.size(), 5u + 1u);  // five blocks, then the flush
  expect_rtp_stream(packets);
}
