// Test helpers for the streaming front end: a UDP receiver, capture of the console streams, a
// pcap writer for handing received datagrams to tshark, and a private network namespace runner.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

namespace zt {

// A UDP socket bound to an IPv4 address (default 127.0.0.1) and a free or given port.
struct udp_receiver {
  int socket = -1;
  uint16_t port = 0;
  explicit udp_receiver(const char* address = "127.0.0.1", uint16_t wanted_port = 0);
  ~udp_receiver();
  udp_receiver(const udp_receiver&) = delete;
  udp_receiver& operator=(const udp_receiver&) = delete;
  // Joins a multicast group on the loopback interface.
  bool join_group(const char* group);
  // One datagram, or false after timeout_ms without one.
  bool receive(std::vector<uint8_t>* packet, int timeout_ms = 2000);
  // Every datagram that arrives until the socket stays quiet for quiet_ms.
  std::vector<std::vector<uint8_t>> receive_all(int quiet_ms = 100);
};

// Collects every datagram arriving at a receiver on a thread of its own while the test runs a
// program; stop() waits until the socket has been quiet for a moment and returns the packets.
struct udp_collector {
  udp_receiver& receiver;
  std::vector<std::vector<uint8_t>> packets;
  std::atomic<bool> stopping{false};
  std::thread worker;
  explicit udp_collector(udp_receiver& r);
  ~udp_collector();
  std::vector<std::vector<uint8_t>> stop();
};

// Redirects both console streams (message and error) into a temporary file while alive.
struct console_capture {
  FILE* file;
  FILE* saved_message;
  FILE* saved_error;
  console_capture();
  ~console_capture();
  console_capture(const console_capture&) = delete;
  console_capture& operator=(const console_capture&) = delete;
  std::string text();  // everything printed so far
};

// Writes a pcap file (link type raw IPv4) with one 127.0.0.1 -> 127.0.0.1 UDP datagram per payload.
void write_udp_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& payloads,
                    uint16_t source_port, uint16_t destination_port);

// Result of running a shell command.
struct shell_result {
  int exit_code = -1;
  std::string output;  // standard output and error
};
shell_result run_shell(const std::string& command);

// Runs this test program again inside a private network namespace with loopback up and routes for
// 224.0.0.0/4 and 255.255.255.255 on lo, restricted to one test by gtest_filter. The child sees the
// environment variable ZEKO_IN_NETNS=1. When no namespace can be made, returns false and sets
// why_not.
bool run_in_private_netns(const std::string& gtest_filter, shell_result* result, std::string* why_not);

// True inside the namespace made by run_in_private_netns.
bool in_private_netns();

}  // namespace zt
