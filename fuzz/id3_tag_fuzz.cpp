// Feeds arbitrary text to the ID3 setters in both text modes and builds both tags; every built tag
// must have the size it reports and a well-formed header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/id3_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  id3_tag_spec tag;
  id3_init(&tag);
  // Records separated by zero bytes: first byte the option letter, second the text mode, the rest text.
  size_t pos = 0;
  while (pos < size) {
    size_t end = pos;
    while (end < size && data[end] != 0) ++end;
    if (end - pos >= 2) {
      const char letters[] = "taylcngvpix";
      char letter = letters[data[pos] % (sizeof letters - 1)];
      int mode = (data[pos + 1] & 1) ? ID3_TEXT_UTF16 : ID3_TEXT_LATIN1;
      std::string text(reinterpret_cast<const char*>(data + pos + 2), end - pos - 2);
      if (letter == 'p') {
        id3_set_album_art(&tag, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      } else if (letter == 'i') {
        std::u16string wide;
        for (size_t i = 0; i + 1 < text.size(); i += 2) wide.push_back(char16_t(uint8_t(text[i]) | (uint8_t(text[i + 1]) << 8)));
        id3_set_user_frame_utf16(&tag, wide.c_str());
      } else if (letter == 'x') {
        id3_set_pad_size(&tag, unsigned(text.size()) * 31u);
      } else {
        id3_set_field_from_option(&tag, letter, mode, text.c_str());
      }
    }
    pos = end + 1;
  }
  uint8_t v1[128];
  size_t n1 = id3_build_v1(&tag, v1, sizeof v1);
  if (n1 != 0 && n1 != 128) std::abort();
  size_t n2 = id3_build_v2(&tag, uint32_t(size * 1000), 44100, nullptr, 0);
  if (n2) {
    std::vector<uint8_t> v2(n2);
    if (id3_build_v2(&tag, uint32_t(size * 1000), 44100, v2.data(), v2.size()) != n2) std::abort();
    if (v2[0] != 'I' || v2[1] != 'D' || v2[2] != '3') std::abort();
    size_t body = (size_t(v2[6]) << 21) | (size_t(v2[7]) << 14) | (size_t(v2[8]) << 7) | v2[9];
    if (body + 10 != n2) std::abort();
  }
  return 0;
}
