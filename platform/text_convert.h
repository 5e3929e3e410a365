// Text conversion between UTF-8, UTF-16 and Latin-1 (ISO 8859-1), without any locale.
//
// UTF-16 text is held as char16_t units in the machine's order. Malformed input (a bad UTF-8
// sequence, an overlong form, a lone surrogate) is replaced by U+FFFD and makes the conversion
// report false; the output is always complete and terminated.
#pragma once

#include <string>
#include <string_view>

// Replacement used when a character has no Latin-1 form.
constexpr char LATIN1_REPLACEMENT = '?';
constexpr char16_t UTF16_REPLACEMENT = 0xFFFD;
constexpr char16_t UTF16_BOM = 0xFEFF;
constexpr char16_t UTF16_BOM_SWAPPED = 0xFFFE;

// UTF-8 bytes -> UTF-16 units (no byte-order mark added). True when the input was well formed.
bool utf8_to_utf16(std::string_view utf8, std::u16string* out);

// UTF-16 units -> UTF-8 bytes. True when the input held no lone surrogate.
bool utf16_to_utf8(std::u16string_view utf16, std::string* out);

// UTF-16 units -> Latin-1 bytes; characters above U+00FF (a surrogate pair counts as one character)
// become `replacement`. True when every character had a Latin-1 form.
bool utf16_to_latin1(std::u16string_view utf16, std::string* out, char replacement = LATIN1_REPLACEMENT);

// UTF-8 -> Latin-1 through UTF-16, with `replacement` for characters outside Latin-1.
bool utf8_to_latin1(std::string_view utf8, std::string* out, char replacement = LATIN1_REPLACEMENT);

// Latin-1 -> UTF-16 and UTF-8; every byte is a character, so these never fail.
std::u16string latin1_to_utf16(std::string_view latin1);
std::string latin1_to_utf8(std::string_view latin1);
