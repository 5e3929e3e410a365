// Destination selector scan on arbitrary text: never reads past the text, and whatever it accepts
// is an address of at most 15 digits and dots with a port that fits a UDP port.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first zero
  destination d = {{0}, DEFAULT_RTP_PORT, DEFAULT_MULTICAST_TTL};
  const int items = scan_destination_selector(text.c_str(), &d);
  if (items < 0 || items > 4) std::abort();
  if (items == 0) return 0;
  const size_t length = std::strlen(d.address);
  if (length == 0 || length > 15) std::abort();
  for (size_t i = 0; i < length; ++i) {
    if (d.address[i] != '.' && (d.address[i] < '0' || d.address[i] > '9')) std::abort();
  }
  if (d.port > MAX_RTP_PORT) std::abort();
  return 0;
}
