// Small operating-system services: random bytes, error texts, process priority, binary streams.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Fills buf with n bytes from the system's random source (getrandom, else /dev/urandom).
// Returns false when no random source could deliver them.
bool platform_random_bytes(void* buf, size_t n);

// The system's message text for an error code, without a trailing line break. A code the system
// has no text for gives "Unknown error <code>".
std::string platform_error_text(int code);

// Process priority classes, mapped to POSIX nice values.
enum priority_class : int {
  PRIORITY_IDLE = 0,
  PRIORITY_NORMAL = 1,
  PRIORITY_HIGH = 2,
};

// The nice value that stands for a class: idle 19, normal 0, high -10.
int platform_nice_value(priority_class c);

// Sets the priority of the current process; 0 on success, -1 on failure (for example raising the
// priority without the right to do so).
int platform_set_priority(priority_class c);

// Switches a standard stream to binary mode. POSIX streams are always binary: nothing to do.
void platform_set_binary_mode(FILE* stream);

// Makes sure descriptors 0, 1 and 2 are open, so that no file or socket opened later takes the
// place of a standard stream the program was started without: each closed one is opened on
// /dev/null. Returns a bit mask of the descriptors that were closed (bit 0 = standard input).
int platform_hold_standard_descriptors();

