/*
 * Gives streaming tests their surroundings: UDP sockets to receive on, captured console output,
 * pcap files and a private network namespace. A collector reads its receiver from a worker thread,
 * so the receiver must outlive it and should not be read elsewhere meanwhile. Console capture
 * swaps the global stream pointers for its lifetime. The namespace runner starts the test program
 * again through the shell helper, with an environment variable that the new process checks to
 * learn where it runs.
 */
#include "util/spine_util.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frontend/console.h"

namespace zt {

// If the socket cannot be opened or bound, the object still exists, with socket at -1 and port at
// 0; callers check those.
udp_receiver::udp_receiver(const char* address, uint16_t wanted_port) {
  socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (socket < 0) return;
  int one = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Asks for 4 MiB so that bursts can queue until the test reads them; the kernel may grant less.
  int big = 4 << 20;
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(wanted_port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(socket);
    // Keeps the destructor from closing the descriptor a second time.
    socket = -1;
    return;
  }
  // Reads the port back, since with wanted_port 0 the kernel chooses one during bind.
  socklen_t len = sizeof a;
  getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

udp_receiver::~udp_receiver() {
  if (socket >= 0) ::close(socket);
}

bool udp_receiver::join_group(const char* group) {
  ip_mreq m{};
  inet_pton(AF_INET, group, &m.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  return setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

// The packet is meaningful only when this returns true. An empty datagram also counts as received
// and leaves an empty vector.
bool udp_receiver::receive(std::vector<uint8_t>* packet, int timeout_ms) {
  pollfd p{socket, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
  packet->resize(65536);
  ssize_t n = recv(socket, packet->data(), packet->size(), 0);
  if (n < 0) return false;
  packet->resize(static_cast<size_t>(n));
  return true;
}

// The quiet time starts afresh after each datagram, so a sender that never pauses that long keeps
// this running.
std::vector<std::vector<uint8_t>> udp_receiver::receive_all(int quiet_ms) {
  std::vector<std::vector<uint8_t>> all;
  std::vector<uint8_t> p;
  while (receive(&p, quiet_ms)) all.push_back(p);
  return all;
}

// The worker appends to packets without a lock, so read them through stop(), which joins the
// thread first.
udp_collector::udp_collector(udp_receiver& r) : receiver(r) {
  worker = std::thread([this] {
    std::vector<uint8_t> p;
    for (;;) {
      if (receiver.receive(&p, 50)) {
        // The stop flag is looked at only after 50 ms without a datagram, so those already queued
        // are still collected.
        packets.push_back(p);
      } else if (stopping) {
        break;
      }
    }
  });
}

udp_collector::~udp_collector() { stop(); }

// Calling this again is fine: the thread is joined once and a copy of the same packets is
// returned.
std::vector<std::vector<uint8_t>> udp_collector::stop() {
  stopping = true;
  if (worker.joinable()) worker.join();
  return packets;
}

console_capture::console_capture() {
  file = tmpfile();
  saved_message = console.message_stream;
  saved_error = console.error_stream;
  console.message_stream = file;
  console.error_stream = file;
}

// Puts the old streams back before closing the file, so the console does not point at a closed
// one. Nested captures must end in reverse order.
console_capture::~console_capture() {
  console.message_stream = saved_message;
  console.error_stream = saved_error;
  if (file != nullptr) fclose(file);
}

// The write position is the length, because each call leaves it at the end. The final seek makes
// later output append, and C requires a reposition between reading and writing.
std::string console_capture::text() {
  if (file == nullptr) return "";
  fflush(file);
  long end = ftell(file);
  std::string s(static_cast<size_t>(end), '\0');
  rewind(file);
  size_t got = fread(s.data(), 1, s.size(), file);
  s.resize(got);
  fseek(file, 0, SEEK_END);
  return s;
}

namespace {

void le32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void le16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v));
  b.push_back(static_cast<char>(v >> 8));
}
void be16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}

}  // namespace

// Builds the whole file in memory. File and record headers are little-endian, while the IP and UDP
// headers are big-endian. A path that cannot be opened is skipped without telling the caller.
void write_udp_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& payloads,
                    uint16_t source_port, uint16_t destination_port) {
  std::string b;
  le32(b, 0xA1B2C3D4u);  // pcap magic, microsecond timestamps
  // Format version 2.4, then zone offset, timestamp accuracy and the longest captured packet.
  le16(b, 2);
  le16(b, 4);
  le32(b, 0);
  le32(b, 0);
  le32(b, 65535);
  le32(b, 101);          // LINKTYPE_RAW: the packet starts with the IPv4 header
  uint32_t t = 0;
  for (const auto& payload : payloads) {
    std::string ip;
    // IP header, UDP header and payload; the sum must fit in 16 bits. A payload of 100 bytes gives
    // 128.
    const uint32_t total = 20 + 8 + static_cast<uint32_t>(payload.size());
    const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0x40, 0,
                                64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    // Ones' complement sum of the header with its checksum bytes still zero. For a total of 128
    // the words add up to 0x1C393, the carry folds in to give 0xC394, and the inverted result is
    // 0x3C6B.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (header[i] << 8) | header[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The computed checksum replaces bytes 10 and 11.
    ip.append(reinterpret_cast<const char*>(header), 10);
    be16(ip, ~sum & 0xFFFF);
    ip.append(reinterpret_cast<const char*>(header) + 12, 8);
    be16(ip, source_port);
    be16(ip, destination_port);
    be16(ip, 8 + static_cast<uint32_t>(payload.size()));
    be16(ip, 0);  // no UDP checksum
    ip.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    // Packets are stamped one second apart from zero, which keeps their order visible.
    le32(b, t++);
    le32(b, 0);
    le32(b, static_cast<uint32_t>(ip.size()));
    le32(b, static_cast<uint32_t>(ip.size()));
    b += ip;
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(b.data(), 1, b.size(), f);
  fclose(f);
}

// The redirection is added to the end of the text, so in a list such as "a; b" it covers only b.
// The exit code stays -1 when the shell cannot be started.
shell_result run_shell(const std::string& command) {
  shell_result r;
  std::string full = command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  // A shell killed by signal 9 gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return r;
}

bool in_private_netns() {
  const char* v = getenv("ZEKO_IN_NETNS");
  if (v == nullptr || std::strcmp(v, "1") != 0) return false;
  // Never trust the variable alone: a private namespace has no interface but loopback.
  FILE* f = fopen("/proc/self/net/dev", "r");
  if (f == nullptr) return false;
  bool only_loopback = true;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    const char* colon = strchr(line, ':');
    if (colon == nullptr) continue;  // the two heading lines
    const char* name = line;
    while (*name == ' ') ++name;
    // The text between the leading spaces and the colon is the interface name; a single one other
    // than lo settles the answer.
    if (std::string(name, colon) != "lo") only_loopback = false;
  }
  fclose(f);
  return only_loopback;
}

// Returning true means only that the child was started; whether its test passed is in the result's
// exit code.
bool run_in_private_netns(const std::string& gtest_filter, shell_result* result, std::string* why_not) {
  const std::string setup =
      "ip link set lo up && ip route add 224.0.0.0/4 dev lo && ip route add 255.255.255.255/32 dev lo";
  // Tries the namespace setup alone first, so a machine that forbids it is not mistaken for a
  // failing test.
  shell_result probe = run_shell("unshare --net sh -c '" + setup + "'");
  if (probe.exit_code != 0) {
    *why_not = "cannot set up a private network namespace (unshare --net, ip): " + probe.output;
    return false;
  }
  // readlink adds no terminator, so one byte is kept free for it.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *why_not = "cannot find the test program";
    return false;
  }
  self[n] = 0;
  // The program path follows the script and becomes $0, and exec makes the test's exit status the
  // shell's own. Neither path nor filter may contain a single quote, and the filter should be a
  // plain test name because the inner shell reads it unquoted.
  const std::string command = "ZEKO_IN_NETNS=1 unshare --net sh -c '" + setup + " && exec \"$0\" --gtest_filter=" +
                              gtest_filter + "' '" + self + "'";
  *result = run_shell(command);
  return true;
}

}  // namespace zt
