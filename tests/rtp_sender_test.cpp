#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "frontend/console.h"
#include "frontend/rtp_sender.h"
#include "util/test_util.h"
#include "util/spine_util.h"

namespace {

uint16_t seq_of(const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint32_t u32_at(const std::vector<uint8_t>& p, size_t i) {
  return static_cast<uint32_t>(p[i]) << 24 | p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3];
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

int int_option(int socket, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(socket, level, name, &v, &len) != 0) return -1;
  return v;
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Opens the session towards a local receiver; nothing is printed for a unicast destination.
void open_to(const zt::udp_receiver& r) {
  zt::console_capture cap;
  rtp_startup();
  ASSERT_EQ(rtp_open("127.0.0.1", r.port, 7), 0);
  EXPECT_EQ(cap.text(), "");
}

}  // namespace

// Every header byte on the wire is as laid out, consecutive packets differ only by +1 in the sequence
// number and +5 in the timestamp, and the payload arrives exactly as handed over (also when empty).
TEST(RtpSender, PacketsOnTheWire) {
  zt::udp_receiver r;
  ASSERT_GE(r.socket, 0);
  open_to(r);
  EXPECT_EQ(int_option(rtp.socket, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(rtp.socket, SOL_SOCKET, SO_BROADCAST), 0);

  const uint16_t seq0 = static_cast<uint16_t>(rtp.first_word);
  const uint32_t ts0 = rtp.timestamp;
  const std::vector<std::vector<uint8_t>> payloads = {pattern(417, 1), {}, pattern(1, 9), pattern(4000, 3)};
  for (const auto& p : payloads) EXPECT_EQ(rtp_send(p.data(), p.size()), 0);

  for (size_t k = 0; k < payloads.size(); ++k) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(r.receive(&got)) << "packet " << k;
    ASSERT_EQ(got.size(), payloads[k].size() + 16);
    EXPECT_EQ(got[0], 0x80);
    EXPECT_EQ(got[1], 0x0E);
    EXPECT_EQ(seq_of(got), static_cast<uint16_t>(seq0 + k));
    EXPECT_EQ(u32_at(got, 4), ts0 + 5u * static_cast<uint32_t>(k));
    EXPECT_EQ(u32_at(got, 8), rtp.ssrc);
    EXPECT_EQ(u32_at(got, 12), 0u);
    EXPECT_TRUE(std::equal(got.begin() + 16, got.end(), payloads[k].begin()));
  }
  rtp_cleanup();
}

// The sequence number wraps from 65535 to 0 without touching the version and payload-type bytes,
// and the timestamp wraps modulo 2^32.
TEST(RtpSender, SequenceAndTimestampWrap) {
  zt::udp_receiver r;
  open_to(r);
  rtp.first_word = (rtp.first_word & 0xFFFF0000u) | 0xFFFFu;
  rtp.timestamp = 0xFFFFFFFDu;
  const uint8_t byte = 0x42;
  rtp_send(&byte, 1);
  rtp_send(&byte, 1);
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(r.receive(&a));
  ASSERT_TRUE(r.receive(&b));
  EXPECT_EQ(seq_of(a), 0xFFFF);
  EXPECT_EQ(seq_of(b), 0x0000);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[1], 0x0E);
  EXPECT_EQ(u32_at(a, 4), 0xFFFFFFFDu);
  EXPECT_EQ(u32_at(b, 4), 2u);
  rtp_cleanup();
}

// Failed sends still advance the counters; after 65536 packets the sequence number is back at its
// start value with the fixed upper half intact.
TEST(RtpSender, CountersAdvanceOnFailedSends) {
  rtp_startup();  // no socket: every send fails
  const uint32_t first = rtp.first_word;
  const uint32_t ts = rtp.timestamp;
  int failures = 0;
  for (int i = 0; i < 65536; ++i) failures += rtp_send(nullptr, 0);
  EXPECT_EQ(failures, 65536);
  EXPECT_EQ(rtp.first_word, first);
  EXPECT_EQ(first >> 16, 0x800Eu);
  EXPECT_EQ(rtp.timestamp, ts + 5u * 65536u);
  rtp_send(nullptr, 0);
  EXPECT_EQ(rtp.first_word & 0xFFFFu, (first + 1) & 0xFFFFu);
}

// Each start-up draws fresh random sequence number, timestamp and SSRC.
TEST(RtpSender, RandomStartValues) {
  rtp_startup();
  const rtp_session a = rtp;
  rtp_startup();
  const rtp_session b = rtp;
  EXPECT_EQ(a.first_word >> 16, 0x800Eu);
  EXPECT_EQ(a.mpeg_header_word, 0u);
  // Three 32-bit draws that all repeat would mean the source is not random (chance 2^-80).
  EXPECT_FALSE(a.first_word == b.first_word && a.timestamp == b.timestamp && a.ssrc == b.ssrc);
}

// tshark, an independent dissector, reads our packets as RTP version 2, payload type 14 (MPA) with
// consecutive sequence numbers.
TEST(RtpSender, TsharkDissectsPacketsAsRtpMpa) {
  if (!zt::have_command("tshark")) GTEST_SKIP() << "tshark is not installed";
  zt::udp_receiver r;
  open_to(r);
  rtp.first_word = (rtp.first_word & 0xFFFF0000u) | 0xFFFEu;  // cross the wrap as well
  // A real frame header (MPEG-1 Layer III, 128 kbps, 44.1 kHz) in front of zeros.
  std::vector<uint8_t> frame(417, 0);
  frame[0] = 0xFF; frame[1] = 0xFB; frame[2] = 0x90; frame[3] = 0x00;
  for (int i = 0; i < 4; ++i) rtp_send(frame.data(), frame.size());
  auto packets = r.receive_all();
  ASSERT_EQ(packets.size(), 4u);
  rtp_cleanup();

  zt::temp_dir dir;
  const std::string pcap = dir.file("rtp.pcap");
  zt::write_udp_pcap(pcap, packets, 40000, 5004);
  auto out = zt::run_shell("tshark -r " + pcap +
                           " -d udp.port==5004,rtp -T fields -e rtp.version -e rtp.p_type -e rtp.seq -e rtp.marker");
  ASSERT_EQ(out.exit_code, 0) << out.output;
  std::istringstream lines(out.output);
  std::string line;
  std::vector<unsigned> seqs;
  while (std::getline(lines, line)) {
    unsigned version, type, seq;
    std::string marker;
    std::istringstream f(line);
    if (!(f >> version >> type >> seq >> marker)) continue;  // tshark's own notes
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(type, 14u);
    EXPECT_TRUE(marker == "0" || marker == "False") << marker;
    seqs.push_back(seq);
  }
  ASSERT_EQ(seqs.size(), 4u) << out.output;
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], (seqs[i - 1] + 1) & 0xFFFFu);
  EXPECT_EQ(seqs[0], 0xFFFEu);
}

// A host name is resolved to its IPv4 address: "localhost" reaches the receiver on 127.0.0.1.
TEST(RtpSender, ResolvesHostNames) {
  zt::udp_receiver r;
  zt::console_capture cap;
  rtp_startup();
  ASSERT_EQ(rtp_open("localhost", r.port, 2), 0);
  EXPECT_EQ(cap.text(), "");
  const uint8_t byte = 7;
  EXPECT_EQ(rtp_send(&byte, 1), 0);
  std::vector<uint8_t> got;
  ASSERT_TRUE(r.receive(&got));
  EXPECT_EQ(got.size(), 17u);
  rtp_cleanup();
}

// An address that neither parses nor resolves prints "Unknown host ...\r\n" and gives 1.
TEST(RtpSender, UnknownHost) {
  zt::console_capture cap;
  rtp_startup();
  EXPECT_EQ(rtp_open("999.1.1.1", 5004, 2), 1);
  EXPECT_EQ(cap.text(), "Unknown host 999.1.1.1\r\n");
  EXPECT_EQ(rtp.socket, -1);
}

// A refused multicast TTL prints the multicast line, the step text and the system's error, closes
// the socket and returns the error code.
TEST(RtpSender, MulticastTtlFailureClosesSocket) {
  zt::console_capture cap;
  rtp_startup();
  const int expected_fd = dup(0);  // the next free descriptor, which the sender's socket will take
  close(expected_fd);
  const int code = rtp_open("224.17.23.42", 5004, 300);  // no packet is sent: the TTL is refused
  if (code == 0) {
    // Never leave a socket towards a group on the machine's real interfaces behind.
    rtp_cleanup();
    FAIL() << "a TTL of 300 was accepted";
  }
  EXPECT_EQ(code, EINVAL);
  EXPECT_EQ(cap.text(), "multicast 224.17.23.42:5004 class D\r\nsetsockopt (" + std::to_string(expected_fd) +
                            ", IPPROTO_IP, IP_MULTICAST_TTL, ...) error 22\n" + strerror(EINVAL) + "\n");
  EXPECT_FALSE(fd_is_open(expected_fd));
  EXPECT_EQ(rtp.socket, -1);
}

// When no socket can be created the step text and the error line appear and the error code comes back.
TEST(RtpSender, SocketCreationFailure) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    FILE* out = fdopen(pipe_fds[1], "w");
    console.error_stream = out;
    rtp_startup();
    rlimit none = {0, 0};  // no new descriptors at all
    setrlimit(RLIMIT_NOFILE, &none);
    int code = rtp_open("127.0.0.1", 5004, 2);
    fflush(out);
    _exit(code == EMFILE ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "socket () error 24\n" + std::string(strerror(EMFILE)) + "\n");
}

// Inside a private network namespace: broadcast and multicast destinations print their lines, set
// their socket options (read back with getsockopt) and their packets arrive; an unreachable unicast
// destination fails at connect with the system's text, leaving no socket open.
TEST(RtpSenderNetns, BroadcastMulticastAndConnectFailure) {
  if (!zt::in_private_netns()) {
    zt::shell_result child;
    std::string why_not;
    if (!zt::run_in_private_netns("RtpSenderNetns.*", &child, &why_not)) GTEST_SKIP() << why_not;
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    return;
  }

  zt::udp_receiver r("0.0.0.0", 5004);
  ASSERT_GE(r.socket, 0);
  ASSERT_TRUE(r.join_group("224.17.23.42"));
  const uint8_t payload[3] = {1, 2, 3};
  std::vector<uint8_t> got;
  {
    zt::console_capture cap;
    rtp_startup();
    ASSERT_EQ(rtp_open("224.17.23.42", 5004, 2), 0);
    EXPECT_EQ(cap.text(), "multicast 224.17.23.42:5004 class D\r\n");
    EXPECT_EQ(int_option(rtp.socket, IPPROTO_IP, IP_MULTICAST_TTL), 2);
    EXPECT_EQ(int_option(rtp.socket, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(rtp_send(payload, 3), 0);
    ASSERT_TRUE(r.receive(&got));
    EXPECT_EQ(got.size(), 19u);
    EXPECT_EQ(got[18], 3);
    rtp_cleanup();
  }
  {
    zt::console_capture cap;
    rtp_startup();
    ASSERT_EQ(rtp_open("255.255.255.255", 5004, 9), 0);
    EXPECT_EQ(cap.text(), "broadcast 255.255.255.255:5004 broadcast\r\n");
    EXPECT_EQ(int_option(rtp.socket, SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_EQ(rtp_send(payload, 3), 0);
    ASSERT_TRUE(r.receive(&got));
    EXPECT_EQ(got.size(), 19u);
    rtp_cleanup();
  }
  {
    zt::console_capture cap;
    rtp_startup();
    const int next_fd = dup(0);
    close(next_fd);
    EXPECT_EQ(rtp_open("10.1.1.42", 5004, 2), ENETUNREACH);
    EXPECT_EQ(cap.text(), "connect: error " + std::to_string(ENETUNREACH) + "\n" + strerror(ENETUNREACH) + "\n");
    EXPECT_FALSE(fd_is_open(next_fd));
  }
}
