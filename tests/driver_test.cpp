#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder_params.h"
#include "frontend/console.h"
#include "frontend/driver.h"
#include "frontend/rtp_sender.h"
#include "util/spine_util.h"
#include "util/test_util.h"

namespace {

struct selector_row {
  const char* text;
  int items;
  const char* address;
  unsigned port, ttl;
};

}  // namespace

// The selector scan converts address, port and TTL as given, keeps the defaults for the rest, and
// counts a character after the TTL as a fourth item.
TEST(DestinationSelector, Table) {
  const selector_row rows[] = {
      {"224.17.23.42:5004:2", 3, "224.17.23.42", 5004, 2},
      {"255.255.255.255", 1, "255.255.255.255", 5004, 2},     // fifteen characters, taken whole
      {"1234567890123456", 1, "123456789012345", 5004, 2},    // a sixteenth character ends the address
      {"10.1.1.42", 1, "10.1.1.42", 5004, 2},
      {"10.1.1.42:6000", 2, "10.1.1.42", 6000, 2},
      {"10.1.1.42:6000:8", 3, "10.1.1.42", 6000, 8},
      {"10.1.1.42:6000:8x", 4, "10.1.1.42", 6000, 8},         // a fourth item: rejected
      {"10.1.1.42:6000:8:", 4, "10.1.1.42", 6000, 8},
      {"10.1.1.42x", 1, "10.1.1.42", 5004, 2},                // the rest is ignored
      {"10.1.1.42:", 1, "10.1.1.42", 5004, 2},
      {"10.1.1.42:abc", 1, "10.1.1.42", 5004, 2},
      {"10.1.1.42:6000:", 2, "10.1.1.42", 6000, 2},
      {"10.1.1.42:6000x", 2, "10.1.1.42", 6000, 2},
      {".5", 1, ".5", 5004, 2},
      {"10.1.1.42:65535", 2, "10.1.1.42", 65535, 2},
      {"10.1.1.42:65536", 4, "10.1.1.42", 5004, 2},           // no such port: refused
      {"10.1.1.42:1:99999999999", 4, "10.1.1.42", 1, 2},      // beyond 32 bits: refused
      {"gateway:5004", 0, "", 5004, 2},
      {"", 0, "", 5004, 2},
      {":5004", 0, "", 5004, 2},
  };
  for (const auto& r : rows) {
    destination d = {{0}, DEFAULT_RTP_PORT, DEFAULT_MULTICAST_TTL};
    EXPECT_EQ(scan_destination_selector(r.text, &d), r.items) << r.text;
    EXPECT_STREQ(d.address, r.address) << r.text;
    EXPECT_EQ(d.port, r.port) << r.text;
    EXPECT_EQ(d.ttl, r.ttl) << r.text;
    EXPECT_EQ(destination_selector_accepted(r.items), r.items >= 1 && r.items <= 3) << r.text;
  }
  destination d = {{0}, DEFAULT_RTP_PORT, DEFAULT_MULTICAST_TTL};
  EXPECT_EQ(scan_destination_selector(nullptr, &d), 0);
}

namespace {

struct exit_row {
  std::vector<std::string> args;
  std::string err;   // the whole standard error
  int exit_code;
};

}  // namespace

// The program's early exits print exactly their message and end with their code (-1 is 255).
TEST(Driver, ExitTable) {
  const std::string usage = USAGE_TEXT;
  EXPECT_EQ(usage,
            "Encode (via ZEKO) to mp3 with RTP streaming of the output\n\n"
            "    zekocast ip[:port[:ttl]] [zeko encoding options] infile outfile\n\n"
            "    examples:\n"
            "      arecord -b 16 -s 22050 -w | ./zekocast 224.17.23.42:5004:2 -b 56 - /dev/null\n"
            "      arecord -b 16 -s 44100 -w | ./zekocast 10.1.1.42 -V2 -b128 -B256 - my_mp3file.mp3\n\n");
  const std::string fatal = "fatal error during initialization\n";
  const exit_row rows[] = {
      {{}, usage, 1},
      {{"10.1.1.42"}, usage, 1},
      {{"gateway:5004", "in.wav", "out.mp3"}, "Illegal destination selector 'gateway:5004', must be ip[:port[:ttl]]\n", 255},
      {{"10.1.1.42:6000:8x", "in.wav", "out.mp3"},
       "Illegal destination selector '10.1.1.42:6000:8x', must be ip[:port[:ttl]]\n", 255},
      {{"", "in.wav", "out.mp3"}, "Illegal destination selector '', must be ip[:port[:ttl]]\n", 255},
      {{"10.1.1.42:70000", "in.wav", "out.mp3"},
       "Illegal destination selector '10.1.1.42:70000', must be ip[:port[:ttl]]\n", 255},
      {{"999.1.1.1", "in.wav", "out.mp3"}, "Unknown host 999.1.1.1\r\n" + fatal, 1},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {zt::program_path()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const zt::run_result got = zt::run(argv);
    std::string joined;
    for (const auto& a : r.args) joined += "'" + a + "' ";
    EXPECT_EQ(got.exit_code, r.exit_code) << joined;
    EXPECT_EQ(got.err, r.err) << joined;
    EXPECT_EQ(got.out, "") << joined;
  }
}

namespace {

// A scripted input and encoder: blocks of given sizes, each encoded into a given number of bytes.
struct script {
  std::vector<int> block_sizes;     // n per read; a negative entry is a read error
  std::vector<int> encoded_bytes;   // bytes per encode call; negative = encoder failure
  int flush_bytes = 0;
  size_t reads = 0, encodes = 0;
  int flushes = 0;
  uint8_t next_byte = 0;            // payload bytes count up across calls
  int loud_block = -1;              // this block gets a full-scale sample
};

void fill(script* s, uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = s->next_byte++;
}

int scripted_read(void* context, int32_t pcm[2][SAMPLES_PER_READ]) {
  auto* s = static_cast<script*>(context);
  if (s->reads >= s->block_sizes.size()) return 0;
  const int block = static_cast<int>(s->reads);
  std::memset(pcm, 0, sizeof(int32_t) * 2 * SAMPLES_PER_READ);
  if (block == s->loud_block) pcm[1][SAMPLES_PER_READ - 1] = INT32_MAX;  // beyond n: still metered
  return s->block_sizes[s->reads++];
}

int scripted_encode(void* context, const int32_t*, const int32_t*, int, uint8_t* out, int out_size) {
  auto* s = static_cast<script*>(context);
  const int n = s->encoded_bytes[s->encodes++];
  if (n > 0 && n <= out_size) fill(s, out, n);
  return n;
}

int scripted_flush(void* context, uint8_t* out, int) {
  auto* s = static_cast<script*>(context);
  ++s->flushes;
  if (s->flush_bytes > 0) fill(s, out, s->flush_bytes);
  return s->flush_bytes;
}

struct loop_run {
  stream_result result;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> file;
  std::string console;
};

// Runs the loop with a script, sending to a local receiver and writing to a file (or to the given
// stream when one is passed).
loop_run run_loop(script* s, FILE* output = nullptr) {
  loop_run r;
  zt::udp_receiver receiver;
  zt::temp_dir dir;
  const std::string path = dir.file("out.mp3");
  FILE* file = output != nullptr ? output : fopen(path.c_str(), "wb+");
  auto buffers = std::make_unique<stream_buffers>();
  {
    zt::console_capture cap;
    rtp_startup();
    if (rtp_open("127.0.0.1", receiver.port, 2) != 0) return r;
    const stream_source source = {s, scripted_read, scripted_encode, scripted_flush};
    r.result = stream_loop(&source, buffers.get(), file, "out.mp3");
    rtp_cleanup();
    r.console = cap.text();
  }
  if (output == nullptr) {
    fclose(file);
    r.file = zt::read_file(path);
  }
  r.packets = receiver.receive_all();
  return r;
}

std::vector<uint8_t> payload_of(const std::vector<uint8_t>& packet) {
  return std::vector<uint8_t>(packet.begin() + 16, packet.end());
}

std::vector<uint8_t> counting(int from, int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

}  // namespace

// One packet per encode call (also for zero bytes) and one for the flush, with consecutive sequence
// numbers; the file holds exactly the bytes sent, in order; the meter is drawn once per block, also
// for the last short one, over all 1152 positions.
TEST(StreamLoop, OnePacketPerCallAndSameBytesInFile) {
  script s;
  s.block_sizes = {1152, 1152, 1152, 100};
  s.encoded_bytes = {0, 417, 0, 835};
  s.flush_bytes = 300;
  s.loud_block = 1;
  const loop_run r = run_loop(&s);
  EXPECT_EQ(r.result, STREAM_OK);
  EXPECT_EQ(s.flushes, 1);
  ASSERT_EQ(r.packets.size(), 5u);
  const int sizes[] = {0, 417, 0, 835, 300};
  std::vector<uint8_t> all;
  for (size_t i = 0; i < r.packets.size(); ++i) {
    EXPECT_EQ(r.packets[i].size(), 16u + sizes[i]) << "packet " << i;
    const auto p = payload_of(r.packets[i]);
    all.insert(all.end(), p.begin(), p.end());
    if (i > 0) {
      const unsigned a = r.packets[i - 1][2] << 8 | r.packets[i - 1][3];
      const unsigned b = r.packets[i][2] << 8 | r.packets[i][3];
      EXPECT_EQ(b, (a + 1) & 0xFFFFu);
    }
  }
  EXPECT_EQ(all, counting(0, 417 + 835 + 300));
  EXPECT_EQ(r.file, all);

  // Four meter lines: silence, the loud block, then "+" trailing and "x" held at 61.
  std::string expect;
  int held = 0, previous = 0;
  const int peaks[] = {0, 32767, 0, 0};
  for (int peak : peaks) {
    char line[LEVEL_METER_WIDTH + 1];
    level_meter_format(line, peak, &held, &previous);
    expect += line;
  }
  EXPECT_EQ(r.console, expect);
}

// An input that yields nothing still produces the flush's packet, even when the flush is empty.
TEST(StreamLoop, EmptyInputSendsTheFlush) {
  script s;
  s.flush_bytes = 0;
  const loop_run r = run_loop(&s);
  EXPECT_EQ(r.result, STREAM_OK);
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0].size(), 16u);
  EXPECT_TRUE(r.file.empty());
  EXPECT_EQ(r.console, "");
}

// A read error ends the reading, but what was read is still encoded, flushed, sent and written; the
// run reports the error.
TEST(StreamLoop, ReadErrorFlushesAndFails) {
  script s;
  s.block_sizes = {1152, -1, 1152};
  s.encoded_bytes = {10};
  s.flush_bytes = 5;
  const loop_run r = run_loop(&s);
  EXPECT_EQ(r.result, STREAM_READ_ERROR);
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.file, counting(0, 15));
  EXPECT_NE(r.console.find("read error"), std::string::npos) << r.console;
}

// A negative byte count from the encoder is neither sent nor written and ends the run at once.
TEST(StreamLoop, EncoderFailureStopsWithoutSending) {
  script s;
  s.block_sizes = {1152, 1152, 1152};
  s.encoded_bytes = {7, -3, 9};
  s.flush_bytes = 4;
  const loop_run r = run_loop(&s);
  EXPECT_EQ(r.result, STREAM_ENCODE_ERROR);
  EXPECT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(s.flushes, 0);
  EXPECT_EQ(r.file, counting(0, 7));
  EXPECT_NE(r.console.find("Encoding failed with error code -3\n"), std::string::npos) << r.console;
}

// A negative byte count from the flush is neither sent nor written.
TEST(StreamLoop, FlushFailureIsNotSent) {
  script s;
  s.block_sizes = {1152};
  s.encoded_bytes = {7};
  s.flush_bytes = -1;
  const loop_run r = run_loop(&s);
  EXPECT_EQ(r.result, STREAM_ENCODE_ERROR);
  EXPECT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.file, counting(0, 7));
}

// A failing output (a full disk) stops the reading, still flushes and streams the flush, reports
// the failure with the system's text, and fails the run; the stream itself is never interrupted
// by the file.
TEST(StreamLoop, WriteFailureFlushesStreamAndFails) {
  FILE* full = fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  setvbuf(full, nullptr, _IONBF, 0);  // every write reaches the device at once
  script s;
  s.block_sizes = {1152, 1152, 1152};
  s.encoded_bytes = {0, 20, 30};
  s.flush_bytes = 6;
  const loop_run r = run_loop(&s, full);
  fclose(full);
  EXPECT_EQ(r.result, STREAM_WRITE_ERROR);
  EXPECT_EQ(s.reads, 2u);
  EXPECT_EQ(s.flushes, 1);
  ASSERT_EQ(r.packets.size(), 3u);  // empty block, the failed block, the flush
  EXPECT_EQ(payload_of(r.packets[2]), counting(20, 6));
  EXPECT_NE(r.console.find("Could not write to \"out.mp3\": " + std::string(strerror(ENOSPC)) + "\n"),
            std::string::npos)
      << r.console;
}

// With a buffered output the failure shows only when the last bytes are flushed; the run still fails.
TEST(StreamLoop, BufferedWriteFailureFails) {
  FILE* full = fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  script s;
  s.block_sizes = {1152};
  s.encoded_bytes = {20};
  s.flush_bytes = 6;
  const loop_run r = run_loop(&s, full);
  fclose(full);
  EXPECT_EQ(r.result, STREAM_WRITE_ERROR);
  EXPECT_EQ(r.packets.size(), 2u);
}

// Packets that cannot be sent (here the session has no socket at all) are lost without stopping
// the stream: every block is still encoded and written, and the run ends well.
TEST(StreamLoop, LostPacketsDoNotStopTheStream) {
  script s;
  s.block_sizes = {1152, 1152, 500};
  s.encoded_bytes = {100, 200, 300};
  s.flush_bytes = 50;
  zt::temp_dir dir;
  const std::string path = dir.file("out.mp3");
  FILE* file = fopen(path.c_str(), "wb+");
  ASSERT_NE(file, nullptr);
  auto buffers = std::make_unique<stream_buffers>();
  stream_result result;
  {
    zt::console_capture cap;
    rtp_startup();  // no rtp_open: every send fails
    const stream_source source = {&s, scripted_read, scripted_encode, scripted_flush};
    result = stream_loop(&source, buffers.get(), file, "out.mp3");
    rtp_cleanup();
  }
  fclose(file);
  EXPECT_EQ(result, STREAM_OK);
  EXPECT_EQ(s.flushes, 1);
  EXPECT_EQ(zt::read_file(path), counting(0, 650));
}

// When parameter initialization fails with -1 (here an output rate that no MPEG version has; the
// loudness analysis is off, so that it does not refuse the rate first with -6), the
// table of valid bitrates and the fatal message go to standard error and the routine returns -1.
TEST(Driver, InitializationFailureShowsBitrateTable) {
  zt::temp_dir dir;
  const std::string in = dir.file("in.wav");
  zt::write_file(in, zt::make_wav16(zt::music16(2000, 2, 44100), 2, 44100));
  const std::string out = dir.file("out.mp3");
  zt::udp_receiver receiver;
  const std::string dest = "127.0.0.1:" + std::to_string(receiver.port);
  std::vector<std::string> args = {"zekocast", dest, "--silent", "--noreplaygain", in, out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  encoder_params* p = encoder_create();
  ASSERT_NE(p, nullptr);
  set_output_rate_hz(p, 12345);
  testing::internal::CaptureStderr();
  const int code = stream_main(p, static_cast<int>(argv.size()), argv.data());
  const std::string err = testing::internal::GetCapturedStderr();
  encoder_close(p);
  EXPECT_EQ(code, -1);
  const size_t table = err.find("\nMPEG-1   layer III sample frequencies (kHz):  32  48  44.1\n");
  ASSERT_NE(table, std::string::npos) << err;
  EXPECT_NE(err.find("\nbitrates (kbps):  8 16 24 32 40 48 56 64\n\nfatal error during initialization\n", table),
            std::string::npos)
      << err;
  EXPECT_TRUE(receiver.receive_all().empty());  // nothing was streamed
}
