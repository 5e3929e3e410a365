// Thin IPv4/UDP socket layer over POSIX sockets.
//
// Every call that can fail returns -1 (or false) and leaves the cause in net_last_error(); the cause
// is an errno value whose text platform_error_text gives.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int NET_INVALID_SOCKET = -1;

// Start-up and release of the socket layer. POSIX needs neither; start-up always returns 0.
int net_startup();
void net_cleanup();

// The error code of the last failed call (errno).
int net_last_error();

// A datagram socket (IPv4, UDP), or NET_INVALID_SOCKET.
int net_udp_socket();
void net_close(int socket);

// Socket options, each passed as a full int as POSIX requires. 0 on success, -1 on failure.
int net_enable_reuse_address(int socket);
int net_enable_broadcast(int socket);
int net_set_multicast_ttl(int socket, int ttl);

// Binds to 0.0.0.0 port 0 (any interface, any free port). 0 or -1.
int net_bind_any(int socket);

// Fixes the destination of later sends. Address and port in host order. 0 or -1.
int net_connect_ipv4(int socket, uint32_t address, uint16_t port);

// Sends one datagram on a connected socket; the count sent, or -1.
long net_send(int socket, const void* bytes, size_t count);

// Parses an IPv4 address in the classic numbers-and-dots forms (as inet_addr and inet_aton accept
// them) into host order. False when the text is not such an address.
bool net_parse_ipv4(const char* text, uint32_t* address);

// Resolves a host name to its first IPv4 address (host order). False when there is none.
bool net_resolve_ipv4(const char* name, uint32_t* address);

// Writes the dotted form of a host-order address (at most 15 characters and a zero).
void net_format_ipv4(uint32_t address, char out[16]);
