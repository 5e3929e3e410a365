/*
 * Converts text by way of single code points: next_utf16 or the UTF-8 loop decodes one, and
 * put_utf16 or put_utf8 encodes it. Each decoder moves past at least one unit even on malformed
 * input, so the loops end. Errors are collected in an ok flag while conversion goes on, and the
 * output is cleared first rather than appended to.
 */
#include "platform/text_convert.h"

#include <cstdint>

namespace {

// Appends one code point as UTF-16 units.
void put_utf16(std::u16string* out, uint32_t cp) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    // U+1F600 leaves 0xF600: the upper ten bits 0x3D give 0xD83D, the lower ten 0x200 give 0xDE00.
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void put_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 splits into 3 and 0x29, giving the bytes C3 A9.
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads the code point of a UTF-16 string at *i and advances; lone surrogates give U+FFFD.
uint32_t next_utf16(std::u16string_view s, size_t* i, bool* ok) {
  uint32_t u = s[(*i)++];
  if (u >= 0xD800 && u <= 0xDBFF) {
    // A unit that does not complete the pair is not consumed, so the next call decodes it as a
    // character of its own.
    if (*i < s.size() && s[*i] >= 0xDC00 && s[*i] <= 0xDFFF) {
      uint32_t lo = s[(*i)++];
      return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
    }
    *ok = false;
    return UTF16_REPLACEMENT;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) {
    *ok = false;
    return UTF16_REPLACEMENT;
  }
  return u;
}

}  // namespace

bool utf8_to_utf16(std::string_view utf8, std::u16string* out) {
  out->clear();
  bool ok = true;
  size_t i = 0, n = utf8.size();
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(utf8[i]);
    int extra;
    // min is the smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and
    // is therefore rejected as overlong.
    uint32_t cp, min;
    if (b < 0x80) { cp = b; extra = 0; min = 0; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; min = 0x10000; }
    else {
      // A continuation byte without a lead, or a byte never used in UTF-8.
      out->push_back(UTF16_REPLACEMENT);
      ok = false;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int k = 0;
    // Stops at the first byte that is no continuation, and j stays on it. E2 82 41 thus gives one
    // U+FFFD and then 'A'.
    for (; k < extra && j < n && (static_cast<uint8_t>(utf8[j]) & 0xC0) == 0x80; ++k, ++j)
      cp = (cp << 6) | (static_cast<uint8_t>(utf8[j]) & 0x3F);
    if (k < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Truncated, overlong, out of range or an encoded surrogate: one replacement for the bytes seen.
      out->push_back(UTF16_REPLACEMENT);
      ok = false;
      i = j;
      continue;
    }
    put_utf16(out, cp);
    i = j;
  }
  return ok;
}

bool utf16_to_utf8(std::u16string_view utf16, std::string* out) {
  out->clear();
  bool ok = true;
  size_t i = 0;
  while (i < utf16.size()) put_utf8(out, next_utf16(utf16, &i, &ok));
  return ok;
}

bool utf16_to_latin1(std::u16string_view utf16, std::string* out, char replacement) {
  out->clear();
  bool ok = true;
  size_t i = 0;
  while (i < utf16.size()) {
    uint32_t cp = next_utf16(utf16, &i, &ok);
    if (cp <= 0xFF) {
      out->push_back(static_cast<char>(cp));
    } else {
      out->push_back(replacement);
      ok = false;
    }
  }
  return ok;
}

bool utf8_to_latin1(std::string_view utf8, std::string* out, char replacement) {
  std::u16string wide;
  bool ok = utf8_to_utf16(utf8, &wide);
  // The conversion stands left of &&, so it runs even when the UTF-8 was malformed. U+FFFD lies
  // above 0xFF and comes out as the replacement character.
  return utf16_to_latin1(wide, out, replacement) && ok;
}

std::u16string latin1_to_utf16(std::string_view latin1) {
  std::u16string out;
  out.reserve(latin1.size());
  // Without the cast a signed char 0xE9 would widen to 0xFFE9 instead of 0x00E9.
  for (char c : latin1) out.push_back(static_cast<uint8_t>(c));
  return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  for (char c : latin1) put_utf8(&out, static_cast<uint8_t>(c));
  return out;
}
