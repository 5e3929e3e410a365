/*
 * Wraps the POSIX socket and resolver calls behind plain int and bool results. A socket or send
 * failure goes through fail(), which stores errno in the shared last_error; a later success does
 * not clear it, so it has meaning only right after a failure. Addresses and ports are swapped to
 * network order only where a sockaddr_in is filled. Options are set on a fresh socket, and
 * net_connect_ipv4 has to come before net_send, which passes no destination.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int last_error = 0;

// Copies errno at once, because a later library call may overwrite it.
int fail() {
  last_error = errno;
  return -1;
}

int set_int_option(int socket, int level, int name, int value) {
  if (setsockopt(socket, level, name, &value, sizeof value) != 0) return fail();
  return 0;
}

}  // namespace

int net_startup() { return 0; }
void net_cleanup() {}
int net_last_error() { return last_error; }

int net_udp_socket() {
  // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) return fail();
  return s;
}

void net_close(int socket) {
  if (socket >= 0) ::close(socket);
}

int net_enable_reuse_address(int socket) { return set_int_option(socket, SOL_SOCKET, SO_REUSEADDR, 1); }
int net_enable_broadcast(int socket) { return set_int_option(socket, SOL_SOCKET, SO_BROADCAST, 1); }
int net_set_multicast_ttl(int socket, int ttl) {
  return set_int_option(socket, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

int net_bind_any(int socket) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(0);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail();
  return 0;
}

// Connecting a UDP socket sends nothing; it only records the peer, so success does not show that a
// receiver exists.
int net_connect_ipv4(int socket, uint32_t address, uint16_t port) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(address);
  remote.sin_port = htons(port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return fail();
  return 0;
}

long net_send(int socket, const void* bytes, size_t count) {
  // MSG_NOSIGNAL: a send error is a result code, never a signal.
  ssize_t sent = ::send(socket, bytes, count, MSG_NOSIGNAL);
  if (sent < 0) return fail();
  return static_cast<long>(sent);
}

bool net_parse_ipv4(const char* text, uint32_t* address) {
  in_addr a{};
  if (text == nullptr || inet_aton(text, &a) == 0) return false;
  *address = ntohl(a.s_addr);
  return true;
}

bool net_resolve_ipv4(const char* name, uint32_t* address) {
  if (name == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool found = false;
  for (addrinfo* r = result; r != nullptr; r = r->ai_next) {
    if (r->ai_family == AF_INET && r->ai_addr != nullptr) {
      *address = ntohl(reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr);
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

void net_format_ipv4(uint32_t address, char out[16]) {
  std::snprintf(out, 16, "%u.%u.%u.%u", (address >> 24) & 255u, (address >> 16) & 255u,
                (address >> 8) & 255u, address & 255u);
}
