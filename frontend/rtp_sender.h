// RTP sender: every chunk of encoded bytes becomes one RTP packet (version 2, payload type 14 = MPEG
// audio, RFC 2250 header of zeros) sent as one UDP datagram to a unicast, multicast or broadcast
// destination.
//
// Calling order: rtp_startup, rtp_open, any number of rtp_send, then rtp_cleanup.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int RTP_HEADER_SIZE = 16;          // bytes: 12 of RTP, 4 of the MPEG audio header
constexpr uint32_t RTP_VERSION_PT = 0x800Eu; // upper half of first_word: V=2, P=X=CC=M=0, PT=14
constexpr uint32_t RTP_TIMESTAMP_STEP = 5;   // per packet, independent of contents and rate
constexpr size_t UDP_MAX_PAYLOAD = 65507;    // bytes: the largest datagram IPv4 UDP can carry

struct rtp_session {
  int socket;                 // the UDP socket, valid after a successful rtp_open, else -1
  uint32_t first_word;        // host order: 0x800E in the upper half, sequence number in the lower
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t mpeg_header_word;  // always 0
};

// The one session of the run.
extern rtp_session rtp;

// Chooses random start values for sequence number, timestamp and SSRC and starts the socket layer.
void rtp_startup();

// Resolves the address (dotted IPv4 or a host name), creates, configures and connects the socket.
// Returns 0 on success, 1 when the address cannot be resolved, else the error code of the failed step.
// Prints "broadcast ..." or "multicast ..." for those destinations.
int rtp_open(const char* address, unsigned port, unsigned ttl);

// Sends header + n payload bytes as one datagram. Returns 0 when all n + 16 bytes went out, else 1.
// The counters advance in every case (sequence +1 mod 2^16, timestamp +5 mod 2^32).
int rtp_send(const uint8_t* bytes, size_t n);

// Prints "error %d\n%s\n" with the code and the system's text for it; returns the code.
int rtp_report_error(int code);

// Releases the socket layer (closes the session's socket).
void rtp_cleanup();

// Writes the 16-byte header of the session's next packet (network order) into out.
void rtp_write_header(const rtp_session* session, uint8_t out[RTP_HEADER_SIZE]);
