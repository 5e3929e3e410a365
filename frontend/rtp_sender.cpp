/*
 * Sends blocks of bytes as RTP packets over UDP on IPv4, with a single global session holding the
 * socket and header counters. rtp_startup comes first, as it chooses the start values and resets
 * the socket; rtp_open then resolves the address, sets up and connects a socket, and stores it
 * only on success. Each rtp_send builds one packet from the session and advances the counters, and
 * rtp_cleanup closes the socket and the network layer.
 */
#include "frontend/rtp_sender.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "frontend/console.h"
#include "platform/net.h"
#include "platform/system.h"

rtp_session rtp = {NET_INVALID_SOCKET, RTP_VERSION_PT << 16, 0, 0, 0};

namespace {

constexpr uint32_t BROADCAST_ADDRESS = 0xFFFFFFFFu;  // 255.255.255.255

// Writes the most significant byte first whatever the host's byte order, as network headers
// require.
void put_u32be(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// Start values when the system has no random source: time and process id, mixed.
void fallback_start_values(uint32_t values[3]) {
  uint64_t x = static_cast<uint64_t>(std::time(nullptr)) * 0x9E3779B97F4A7C15ull ^
               static_cast<uint64_t>(getpid()) << 17 ^ reinterpret_cast<uintptr_t>(values);
  // Each round goes on from the previous x, so one seed yields three successive values.
  for (int i = 0; i < 3; ++i) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 29;
    values[i] = static_cast<uint32_t>(x);
  }
}

// A step's error code is never 0, so that the caller cannot mistake a failure for success.
int nonzero(int code) { return code != 0 ? code : -1; }

// Ends rtp_open after its socket exists: reports the code, closes the socket and returns the code.
// The session has not taken the socket over at that point, so nobody else would close it.
int fail_step(int socket, int code) {
  code = nonzero(code);
  rtp_report_error(code);
  net_close(socket);
  return code;
}

}  // namespace

void rtp_startup() {
  uint32_t start[3];
  if (!platform_random_bytes(start, sizeof start)) fallback_start_values(start);
  // Only 16 random bits are used: the low half is the sequence number, and the high half must keep
  // the version and payload type.
  rtp.first_word = (RTP_VERSION_PT << 16) | (start[0] & 0xFFFFu);
  rtp.timestamp = start[1];
  rtp.ssrc = start[2];
  rtp.mpeg_header_word = 0;
  net_close(rtp.socket);  // a session started again leaves nothing open behind
  rtp.socket = NET_INVALID_SOCKET;
  const int error = net_startup();
  if (error != 0) rtp_report_error(error);
}

// Returns 0 on success, 1 for an unknown host, and otherwise the non-zero network error code that
// was reported.
int rtp_open(const char* address, unsigned port, unsigned ttl) {
  if (address == nullptr) address = "";
  uint32_t remote = 0;
  if (std::strcmp(address, "255.255.255.255") == 0) {
    remote = BROADCAST_ADDRESS;
  } else if (!net_parse_ipv4(address, &remote) && !net_resolve_ipv4(address, &remote)) {
    console_error("Unknown host %s\r\n", address);
    return 1;
  }

  const bool broadcast = remote == BROADCAST_ADDRESS;
  const bool multicast = (remote >> 28) == 0xEu;
  const char* label = broadcast ? "broadcast" : "class D";

  const int s = net_udp_socket();
  if (s == NET_INVALID_SOCKET) {
    console_error("socket () ");
    return rtp_report_error(nonzero(net_last_error()));
  }
  net_enable_reuse_address(s);  // the result does not matter
  if (net_bind_any(s) != 0) {
    console_error("bind () ");
    return fail_step(s, net_last_error());
  }

  // Fits the longest dotted address, 15 characters, plus the terminator.
  char dotted[16];
  net_format_ipv4(remote, dotted);
  if (broadcast) {
    console_error("broadcast %s:%u %s\r\n", dotted, port, label);
    if (net_enable_broadcast(s) != 0) {
      console_error("setsockopt (%u, SOL_SOCKET, SO_BROADCAST, ...) ", static_cast<unsigned>(s));
      return fail_step(s, net_last_error());
    }
  }
  if (multicast) {
    console_error("multicast %s:%u %s\r\n", dotted, port, label);
    if (net_set_multicast_ttl(s, static_cast<int>(ttl)) != 0) {
      console_error("setsockopt (%u, IPPROTO_IP, IP_MULTICAST_TTL, ...) ", static_cast<unsigned>(s));
      return fail_step(s, net_last_error());
    }
  }
  // Connecting a UDP socket fixes its destination, so rtp_send needs no address.
  if (net_connect_ipv4(s, remote, static_cast<uint16_t>(port)) != 0) {
    console_error("connect: ");
    return fail_step(s, net_last_error());
  }
  rtp.socket = s;
  return 0;
}

void rtp_write_header(const rtp_session* session, uint8_t out[RTP_HEADER_SIZE]) {
  put_u32be(out, session->first_word);
  put_u32be(out + 4, session->timestamp);
  put_u32be(out + 8, session->ssrc);
  // This word follows the 12 bytes of the fixed RTP header, so the payload starts at byte 16.
  put_u32be(out + 12, session->mpeg_header_word);
}

int rtp_send(const uint8_t* bytes, size_t n) {
  int result = 1;
  // Header and payload share one buffer so that a single send puts them in the same datagram. A
  // failed allocation, a failed send or a short send all return 1.
  auto* packet = static_cast<uint8_t*>(std::malloc(n + RTP_HEADER_SIZE));
  if (packet != nullptr) {
    rtp_write_header(&rtp, packet);
    if (n > 0) {
      if (bytes != nullptr) std::memcpy(packet + RTP_HEADER_SIZE, bytes, n);
      else std::memset(packet + RTP_HEADER_SIZE, 0, n);
    }
    const long sent = net_send(rtp.socket, packet, n + RTP_HEADER_SIZE);
    if (sent >= 0 && static_cast<size_t>(sent) == n + RTP_HEADER_SIZE) result = 0;
    std::free(packet);
  }
  // The counters advance whether or not the packet went out.
  rtp.timestamp += RTP_TIMESTAMP_STEP;
  // Masking keeps the carry out of the upper half: sequence number 0xFFFF is followed by 0 with
  // version and payload type unchanged.
  rtp.first_word = (rtp.first_word & 0xFFFF0000u) | ((rtp.first_word + 1) & 0xFFFFu);
  return result;
}

// Returns the code unchanged, so a caller can report and return in one statement.
int rtp_report_error(int code) {
  const std::string text = platform_error_text(code);
  console_error("error %d\n%s\n", code, text.c_str());
  return code;
}

void rtp_cleanup() {
  net_close(rtp.socket);
  // Forgetting the closed socket keeps a later rtp_startup or rtp_cleanup from closing a
  // descriptor that may have been reused.
  rtp.socket = NET_INVALID_SOCKET;
  net_cleanup();
}
