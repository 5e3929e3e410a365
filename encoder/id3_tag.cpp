/*
 * Keeps the tag as a list of version 2 frames beside the plain fields of version 1, and turns both
 * into ID3v1 and ID3v2.3 bytes. Setters for the common fields fill both stores from the same text;
 * the flags record whether anything was set and which versions are wanted, and the builders decide
 * from them what to produce. A builder given no buffer, or one too small, returns the size it
 * needs, so a caller measures first and builds second. Calls on the encoder handle forward to the
 * same functions on its tag. Setters called after a tag was written change only the stored state.
 */
#include "encoder/id3_tag.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "encoder/encoder_state.h"
#include "encoder/report.h"
#include "platform/text_convert.h"

namespace {

#include "encoder/tables/id3_genres.inc"

// The print order holds one byte for each genre, and id3_print_genre_list uses these bytes as
// indexes into the names, so both tables must have the same count.
static_assert(sizeof(ID3_GENRE_NAMES) / sizeof(ID3_GENRE_NAMES[0]) == ID3_GENRE_COUNT);
static_assert(sizeof(ID3_GENRE_PRINT_ORDER) == ID3_GENRE_COUNT);

// Ids are compared as 32-bit numbers with the first character in the top byte: "TIT2" is
// 0x54495432. parse_frame_id builds them in this order and be32 writes them back as text.
constexpr uint32_t ID_TIT2 = id3_frame_id("TIT2");
constexpr uint32_t ID_TPE1 = id3_frame_id("TPE1");
constexpr uint32_t ID_TALB = id3_frame_id("TALB");
constexpr uint32_t ID_TYER = id3_frame_id("TYER");
constexpr uint32_t ID_TRCK = id3_frame_id("TRCK");
constexpr uint32_t ID_TCON = id3_frame_id("TCON");
constexpr uint32_t ID_COMM = id3_frame_id("COMM");
constexpr uint32_t ID_TSSE = id3_frame_id("TSSE");
constexpr uint32_t ID_TLEN = id3_frame_id("TLEN");
constexpr uint32_t ID_TXXX = id3_frame_id("TXXX");
constexpr uint32_t ID_WXXX = id3_frame_id("WXXX");
constexpr uint32_t ID_PCST = id3_frame_id("PCST");
constexpr uint32_t ID_USER = id3_frame_id("USER");
constexpr uint32_t ID_WFED = id3_frame_id("WFED");
constexpr uint32_t ID_APIC = id3_frame_id("APIC");

// Ids that may occur more than once in a tag (told apart by language and description).
constexpr uint32_t REPEATABLE_IDS[] = {
    id3_frame_id("AENC"), id3_frame_id("APIC"), id3_frame_id("COMM"), id3_frame_id("ENCR"),
    id3_frame_id("GEOB"), id3_frame_id("GRID"), id3_frame_id("LINK"), id3_frame_id("PCNT"),
    id3_frame_id("PRIV"), id3_frame_id("SYLT"), id3_frame_id("TXXX"), id3_frame_id("WXXX"),
};

constexpr int ID3V1_FIELD = 30;           // title, artist, album, comment without track
// A track number takes the last two of the 30 comment bytes: a zero and the number itself.
constexpr int ID3V1_COMMENT_WITH_TRACK = 28;
constexpr int ID3V2_HEADER_SIZE = 10;
constexpr int ID3V2_FRAME_HEADER_SIZE = 10;
constexpr uint32_t ID3V2_MAX_BODY = 0x0FFFFFFF;  // four 7-bit size bytes
constexpr int MAX_GENRE_INDEX = ID3_GENRE_COUNT - 1;

bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// Lower-case letters are not accepted, so "tit2=x" is refused as an invalid id.
bool is_id_char(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char16_t swap16(char16_t u) { return static_cast<char16_t>((u >> 8) | (u << 8)); }

// An empty text is fine here: its first unit is the terminator, which is no mark.
bool has_bom(const char16_t* s) { return s && (s[0] == UTF16_BOM || s[0] == UTF16_BOM_SWAPPED); }

// A UTF-16 unit in machine order, whatever the byte-order mark of its text says.
char16_t unit_value(char16_t u, bool swapped) { return swapped ? swap16(u) : u; }

std::u16string to_units(const char* latin1) {
  return latin1 ? latin1_to_utf16(latin1) : std::u16string();
}

// Integer value at the start of the text (optional spaces and sign, then digits), saturated.
long parse_int_prefix(const char* s) {
  // Null and text without digits both give 0. Reading stops at the first character that is no
  // digit, so "3/12" gives 3 and "2024-05-01" gives 2024.
  if (!s) return 0;
  while (*s == ' ' || *s == '\t') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = std::min(v * 10 + (*s - '0'), 1000000000L);
  return negative ? -v : v;
}

bool is_repeatable(uint32_t id) {
  return std::find(std::begin(REPEATABLE_IDS), std::end(REPEATABLE_IDS), id) != std::end(REPEATABLE_IDS);
}

// Language as stored: up to three characters padded with spaces, "XXX" when none is given.
void normalize_language(const char* in, char out[4]) {
  if (!in || !*in) in = "XXX";
  size_t i = 0;
  for (; i < 3 && in[i]; ++i) out[i] = in[i];
  // "en" is stored as "en ". write_frame writes exactly three language bytes, so a shorter code
  // must be filled up.
  for (; i < 3; ++i) out[i] = ' ';
  out[3] = 0;
}

// Ignores ASCII case and treats control characters, the zero byte included, as spaces, so "ENG"
// and "eng" name the same frame.
bool same_language(const char* a, const char* b) {
  for (int i = 0; i < 3; ++i) {
    int x = static_cast<uint8_t>(a[i]) < 32 ? ' ' : lower(static_cast<uint8_t>(a[i]));
    int y = static_cast<uint8_t>(b[i]) < 32 ? ' ' : lower(static_cast<uint8_t>(b[i]));
    if (x != y) return false;
  }
  return true;
}

// The stored description matches a new one of the same encoding when it is its beginning.
bool same_description(const id3_frame& f, const std::u16string& desc, bool utf16) {
  // The encodings are compared only when a description is stored. An empty one is the beginning of
  // every text, so a Latin-1 comment without description can be replaced by its UTF-16 form.
  if (!f.description.empty() && f.description_utf16 != utf16) return false;
  // The size test must come first: std::equal reads as many units of desc as the stored
  // description has.
  return f.description.size() <= desc.size() && std::equal(f.description.begin(), f.description.end(), desc.begin());
}

// Replaces a matching frame in place, or appends a new one. For most ids the id alone decides, so
// a second title takes over the first; a repeatable id must also agree in language and
// description. Version 2 is requested on success, which callers whose text also fits version 1
// undo by restoring the flags.
int add_frame(id3_tag_spec* tag, uint32_t id, const char* language, const std::u16string& desc,
              const std::u16string& text, bool utf16) {
  if (!tag) return ID3_ERR_NO_TAG;
  char lang[4];
  normalize_language(language, lang);
  id3_frame* target = nullptr;
  const bool repeatable = is_repeatable(id);
  for (auto& f : tag->frames) {
    if (f.frame_id != id) continue;
    if (!repeatable || (same_language(f.language, lang) && same_description(f, desc, utf16))) {
      target = &f;
      break;
    }
  }
  if (!target) target = &tag->frames.emplace_back();
  target->frame_id = id;
  std::memcpy(target->language, lang, 4);
  target->description = desc;
  target->description_utf16 = utf16;
  target->text = text;
  target->text_utf16 = utf16;
  tag->flags |= ID3_CHANGED | ID3_ADD_V2;
  return 0;
}

// Adds a Latin-1 frame for a field that also fits version 1: the flags stay as they were.
int add_field_frame(id3_tag_spec* tag, uint32_t id, const char* text) {
  // The flags are read before add_frame makes its null check, so tag must not be null here.
  uint32_t saved = tag->flags;
  int r = add_frame(tag, id, nullptr, std::u16string(), to_units(text), false);
  tag->flags = saved;
  return r;
}

// Parses the id at the start of `units` (Latin-1 bytes or UTF-16 units after the byte-order mark).
// `require_equals`: the "id=value" form, where the id is exactly four characters followed by "=".
// Returns the id, or 0 when it is not valid; *consumed gets the units used including "=".
template <typename Unit>
uint32_t parse_frame_id(const Unit* units, size_t length, bool swapped, bool require_equals, size_t* consumed) {
  // A text that ends early gives a shorter id aligned to the low bytes: "TT2" gives 0x00545432,
  // which id_usable refuses later. Empty text gives 0.
  uint32_t id = 0;
  size_t i = 0;
  for (; i < 4 && i < length; ++i) {
    // A plain char may be negative and is masked back to its byte; a 16-bit unit is brought into
    // machine order before it is tested.
    uint32_t c = static_cast<uint32_t>(units[i]);
    if constexpr (sizeof(Unit) == 2) c = unit_value(static_cast<char16_t>(c), swapped);
    else c &= 0xFF;
    if (!is_id_char(c)) return 0;
    id = (id << 8) | c;
  }
  if (require_equals) {
    // Guards the read of units[4]. "TIT2=" passes with an empty value, "TIT2" does not.
    if (length <= 4) return 0;
    uint32_t eq = static_cast<uint32_t>(units[4]);
    if constexpr (sizeof(Unit) == 2) eq = unit_value(static_cast<char16_t>(eq), swapped);
    if (eq != '=') return 0;
    i = 5;
  }
  *consumed = i;
  return id;
}

// Frame ids shorter than four characters would start the frame with a zero byte, which readers take
// for padding (losing every frame after it); they are refused.
bool id_usable(uint32_t id) { return id >= 0x1000000u; }

// Declared ahead because set_frame_by_id hands UTF-16 genres to it.
int set_genre_utf16(id3_tag_spec* tag, const char16_t* value);

// Applies "id = value" by the id's rules. `value` holds Latin-1 units or UTF-16 units with the
// byte-order mark first.
int set_frame_by_id(id3_tag_spec* tag, uint32_t id, const std::u16string& value, bool utf16) {
  if (!id_usable(id)) return ID3_ERR_INVALID;
  const bool swapped = utf16 && !value.empty() && value[0] == UTF16_BOM_SWAPPED;
  if (id == ID_TXXX || id == ID_WXXX || id == ID_COMM) {
    const size_t start = utf16 ? 1 : 0;
    // The search runs over the units as stored, so for swapped text the sign is swapped instead of
    // the whole value: 0x003D becomes 0x3D00.
    const char16_t eq = swapped ? swap16(u'=') : u'=';
    size_t pos = value.find(eq, start);
    if (pos == std::u16string::npos) return ID3_ERR_NO_EQUALS;
    std::u16string desc = value.substr(0, pos);
    // Description and text are written as two separate strings, so each needs a byte-order mark.
    // The description keeps the one at the front of the value and the text gets a copy: mark +
    // "a=b" becomes mark + "a" and mark + "b".
    std::u16string text = utf16 ? value.substr(0, 1) + value.substr(pos + 1) : value.substr(pos + 1);
    return add_frame(tag, id, "XXX", desc, text, utf16);
  }
  // Genres take the way of the genre setters, so that the version 1 genre number follows the
  // frame.
  if (id == ID_TCON) {
    if (utf16) return set_genre_utf16(tag, value.c_str());
    std::string latin1;
    utf16_to_latin1(value, &latin1);
    return id3_set_genre(tag, latin1.c_str());
  }
  // PCST and USER must be handled before the test of the first letter below, which would refuse
  // them.
  if (id == ID_PCST) return add_frame(tag, id, nullptr, std::u16string(), value, utf16);
  // USER and WFED carry their value as the description and leave the text empty, which makes
  // write_frame put an encoding byte before it and a terminator after it.
  if (id == ID_USER) return add_frame(tag, id, "XXX", value, std::u16string(), utf16);
  if (id == ID_WFED) return add_frame(tag, id, nullptr, value, std::u16string(), utf16);
  // Of the remaining ids only those starting with T or W can be set from a single value; GEOB, for
  // instance, is refused.
  const char first = static_cast<char>(id >> 24);
  if (first != 'T' && first != 'W') return ID3_ERR_NO_TAG;
  return add_frame(tag, id, nullptr, std::u16string(), value, utf16);
}

// Tries the text as a genre number or name first. A hit is stored as the number and the listed
// name in Latin-1; any other text is kept in UTF-16 with the version 1 genre set to GENRE_OTHER.
// tag must not be null.
int set_genre_utf16(id3_tag_spec* tag, const char16_t* value) {
  if (!has_bom(value)) return ID3_ERR_NO_BOM;
  const bool swapped = value[0] == UTF16_BOM_SWAPPED;
  std::u16string text(value);
  bool latin1_only = true;
  std::string latin1;
  for (size_t i = 1; i < text.size(); ++i) {
    char16_t u = unit_value(text[i], swapped);
    // One unit above 254 rules out the lookup, and the partly filled latin1 is then not used.
    if (u > 254) {
      latin1_only = false;
      break;
    }
    latin1.push_back(u < 32 ? ' ' : static_cast<char>(u));
  }
  if (latin1_only) {
    int g = id3_parse_genre(latin1.c_str());
    // A number outside the genre list is an error and changes nothing, while an unknown name goes
    // on to be stored as text.
    if (g == ID3_ERR_INVALID) return ID3_ERR_INVALID;
    if (g >= 0) {
      tag->genre = g;
      tag->flags |= ID3_CHANGED;
      return add_field_frame(tag, ID_TCON, ID3_GENRE_NAMES[g]);
    }
  }
  // Free text does not fit the one genre byte of version 1, so the request for version 2 that
  // add_frame makes is left standing here.
  int r = add_frame(tag, ID_TCON, nullptr, std::u16string(), text, true);
  if (r == 0) {
    tag->flags |= ID3_CHANGED;
    tag->genre = GENRE_OTHER;
  }
  return r;
}

// A missing handle or state becomes a null tag. The setters answer that with ID3_ERR_NO_TAG, the
// flag functions do nothing and the builders return 0.
id3_tag_spec* tag_of(encoder_params* params) {
  return params && params->state ? &params->state->id3 : nullptr;
}
const id3_tag_spec* tag_of(const encoder_params* params) {
  return params && params->state ? &params->state->id3 : nullptr;
}

// --- Version 2 byte layout --------------------------------------------------------------------

struct byte_sink {
  // Next byte to write. No end is kept, so the room must be known beforehand; id3_build_v2
  // compares the summed size with the buffer before it creates the sink.
  uint8_t* p;
  void byte(uint8_t b) { *p++ = b; }
  void be32(uint32_t v) {
    byte(static_cast<uint8_t>(v >> 24));
    byte(static_cast<uint8_t>(v >> 16));
    byte(static_cast<uint8_t>(v >> 8));
    byte(static_cast<uint8_t>(v));
  }
  // Latin-1 units as bytes, UTF-16 units little-endian as stored.
  void units(const std::u16string& s, bool utf16) {
    // Swapped text needs no conversion: its mark is written the same way as its units and so still
    // describes their order.
    for (char16_t u : s) {
      if (utf16) {
        byte(static_cast<uint8_t>(u));
        byte(static_cast<uint8_t>(u >> 8));
      } else {
        byte(static_cast<uint8_t>(u));
      }
    }
  }
};

// The sizes here and in term_bytes must match what units() and the terminator loop of write_frame
// put out, because the total is summed before a byte is written.
size_t units_bytes(const std::u16string& s, bool utf16) { return s.size() * (utf16 ? 2 : 1); }
size_t term_bytes(bool utf16) { return utf16 ? 2 : 1; }

// The three body layouts. COMMENT is encoding, language, description, terminator, text; URL is the
// bare Latin-1 address, with encoding and description before it when there is one; TEXT is
// encoding, optional description, text.
enum class frame_kind { COMMENT, URL, TEXT };

frame_kind kind_of(uint32_t id) {
  if (id == ID_COMM || id == ID_USER) return frame_kind::COMMENT;
  if ((id >> 24) == 'W' || id < 0x1000000u) return frame_kind::URL;
  // Whatever is left is laid out as text, PCST included.
  return frame_kind::TEXT;
}

// User-defined text and link frames always carry their description (the layout requires it).
bool writes_description(const id3_frame& f) {
  // With an empty Latin-1 description the terminator is still written as one zero byte; without it
  // a reader would take the value for the description.
  return !f.description.empty() || f.frame_id == ID_TXXX || f.frame_id == ID_WXXX;
}

// A URL is Latin-1: UTF-16 text loses its byte-order mark and characters outside 32..255.
std::u16string url_text(const id3_frame& f) {
  if (!f.text_utf16) return f.text;
  std::u16string out;
  const bool swapped = !f.text.empty() && f.text[0] == UTF16_BOM_SWAPPED;
  size_t start = has_bom(f.text.c_str()) ? 1 : 0;
  for (size_t i = start; i < f.text.size(); ++i) {
    char16_t u = unit_value(f.text[i], swapped);
    // Each unit gives exactly one output byte, a space if it cannot be kept, so the length is the
    // number of units without the mark.
    out.push_back(u < 32 || u > 255 ? u' ' : u);
  }
  return out;
}

// Has to mirror write_frame case by case, since the result is both the size field of the frame and
// part of the tag size. A Latin-1 comment "Hi" without description takes 1 + 3 + 0 + 1 + 2 = 7
// bytes; a UTF-16 title of three letters and its mark takes 1 + 8 = 9.
size_t frame_body_size(const id3_frame& f) {
  switch (kind_of(f.frame_id)) {
    case frame_kind::COMMENT:
      return 1 + 3 + units_bytes(f.description, f.description_utf16) + term_bytes(f.description_utf16) +
             units_bytes(f.text, f.text_utf16);
    case frame_kind::URL: {
      size_t n = url_text(f).size();
      if (writes_description(f))
        n += 1 + units_bytes(f.description, f.description_utf16) + term_bytes(f.description_utf16);
      return n;
    }
    case frame_kind::TEXT:
    default: {
      size_t n = 1 + units_bytes(f.text, f.text_utf16);
      if (writes_description(f)) n += units_bytes(f.description, f.description_utf16) + term_bytes(f.description_utf16);
      return n;
    }
  }
}

void write_frame(byte_sink& out, const id3_frame& f) {
  out.be32(f.frame_id);
  // In version 2.3 a frame size is a plain 32-bit number, unlike the tag size with its 7-bit
  // bytes.
  out.be32(static_cast<uint32_t>(frame_body_size(f)));
  out.byte(0);
  out.byte(0);
  auto term = [&](bool utf16) {
    for (size_t i = 0; i < term_bytes(utf16); ++i) out.byte(0);
  };
  switch (kind_of(f.frame_id)) {
    case frame_kind::COMMENT:
      // One encoding byte covers description and text, which works because add_frame sets both
      // encodings from the same argument.
      out.byte(f.text_utf16 ? 1 : 0);
      for (int i = 0; i < 3; ++i) out.byte(static_cast<uint8_t>(f.language[i]));
      out.units(f.description, f.description_utf16);
      term(f.description_utf16);
      out.units(f.text, f.text_utf16);
      break;
    case frame_kind::URL:
      if (writes_description(f)) {
        // This encoding byte speaks for the description only; the address after it is Latin-1
        // either way.
        out.byte(f.description_utf16 ? 1 : 0);
        out.units(f.description, f.description_utf16);
        term(f.description_utf16);
      }
      out.units(url_text(f), false);
      break;
    case frame_kind::TEXT:
      out.byte(f.text_utf16 ? 1 : 0);
      if (writes_description(f)) {
        out.units(f.description, f.description_utf16);
        term(f.description_utf16);
      }
      out.units(f.text, f.text_utf16);
      break;
  }
}

const char* mime_type(int type) {
  switch (type) {
    case ALBUM_ART_JPEG: return "image/jpeg";
    case ALBUM_ART_PNG: return "image/png";
    case ALBUM_ART_GIF: return "image/gif";
    default: return "";
  }
}

}  // namespace

// --- Genres -------------------------------------------------------------------------------------

const char* id3_genre_name(int index) {
  return index >= 0 && index < ID3_GENRE_COUNT ? ID3_GENRE_NAMES[index] : nullptr;
}

// Compares letters only, ignoring ASCII case, punctuation, digits and repeated letters, so
// "hiphop" matches "Hip-Hop". A letter followed by a dot stands for the rest of its word: for
// "Alt. Rock" against "Alternative Rock", the "t." skips the name to "Rock" and the comparison
// goes on there. Text without letters matches no name that has some.
bool genre_name_similar(const char* text, const char* name) {
  if (!text || !name) return false;
  const char* a = text;
  const char* b = name;
  while (*a && !is_letter(static_cast<uint8_t>(*a))) ++a;
  while (*b && !is_letter(static_cast<uint8_t>(*b))) ++b;
  for (;;) {
    const int ca = lower(static_cast<uint8_t>(*a));
    // Also catches one string ending before the other, as its terminator then meets a letter.
    if (ca != lower(static_cast<uint8_t>(*b))) return false;
    if (ca == 0) return true;
    // Reading a[1] is within the string because a[0] is not the terminator here.
    if (a[1] == '.') {
      // An abbreviation: the rest of the name's word is skipped.
      while (*b && *b != ' ') ++b;
      if (*b == ' ') ++b;
    }
    // Past the run of this letter and the non-letters after it, in both strings.
    while (*a && lower(static_cast<uint8_t>(*a)) == ca) ++a;
    while (*a && !is_letter(static_cast<uint8_t>(*a))) ++a;
    while (*b && lower(static_cast<uint8_t>(*b)) == ca) ++b;
    while (*b && !is_letter(static_cast<uint8_t>(*b))) ++b;
  }
}

// Tries a whole number first, then an exact name, then a similar one. ID3_ERR_INVALID means a
// number outside the list and ID3_ERR_NOT_FOUND a text that is no known genre; callers treat the
// two differently.
int id3_parse_genre(const char* text) {
  if (!text) return ID3_ERR_NOT_FOUND;
  const char* s = text;
  if (*s == '+' || *s == '-') ++s;
  if (*s) {
    const char* d = s;
    while (*d >= '0' && *d <= '9') ++d;
    // Only text made of digits after an optional sign counts as a number: "+5" is genre 5 and "-1"
    // is invalid, but "80s" goes on to the names, as does a sign alone.
    if (*d == 0) {
      long v = parse_int_prefix(text);
      return v < 0 || v > MAX_GENRE_INDEX ? ID3_ERR_INVALID : static_cast<int>(v);
    }
  }
  // The exact pass covers the whole list before similarity is tried, so an earlier, merely similar
  // name cannot take the place of the right one.
  for (int i = 0; i < ID3_GENRE_COUNT; ++i) {
    const char* n = ID3_GENRE_NAMES[i];
    size_t k = 0;
    while (text[k] && n[k] && lower(static_cast<uint8_t>(text[k])) == lower(static_cast<uint8_t>(n[k]))) ++k;
    if (!text[k] && !n[k]) return i;
  }
  for (int i = 0; i < ID3_GENRE_COUNT; ++i)
    if (genre_name_similar(text, ID3_GENRE_NAMES[i])) return i;
  return ID3_ERR_NOT_FOUND;
}

void id3_print_genre_list(id3_genre_callback callback, void* user) {
  if (!callback) return;
  // The callback receives the genre's own index, not its position in the print order.
  for (unsigned char i : ID3_GENRE_PRINT_ORDER) callback(i, ID3_GENRE_NAMES[i], user);
}

// --- Reset and flags ----------------------------------------------------------------------------

void id3_init(id3_tag_spec* tag) {
  if (!tag) return;
  *tag = id3_tag_spec{};
  char text[256];
  if (*get_build_word())
    std::snprintf(text, sizeof text, "ZEKO %s version %s (%s)", get_build_word(), get_version(), get_web_address());
  else
    std::snprintf(text, sizeof text, "ZEKO version %s (%s)", get_version(), get_web_address());
  // add_field_frame leaves the flags as the reset made them, so this frame alone does not request
  // a tag.
  add_field_frame(tag, ID_TSSE, text);
}

void id3_add_v2(id3_tag_spec* tag) {
  if (!tag) return;
  tag->flags = (tag->flags | ID3_ADD_V2) & ~ID3_V1_ONLY;
}

void id3_v1_only(id3_tag_spec* tag) {
  if (!tag) return;
  // ID3_V1_ONLY excludes both version 2 flags, and among these functions the later call wins. A
  // frame set afterwards may bring ID3_ADD_V2 back, but id3_build_v2 tests ID3_V1_ONLY first.
  tag->flags = (tag->flags | ID3_V1_ONLY) & ~(ID3_ADD_V2 | ID3_V2_ONLY);
}

void id3_v2_only(id3_tag_spec* tag) {
  if (!tag) return;
  tag->flags = (tag->flags | ID3_V2_ONLY) & ~ID3_V1_ONLY;
}

void id3_space_v1(id3_tag_spec* tag) {
  if (!tag) return;
  // Space filling concerns only the version 1 tag, so a request for version 2 alone is withdrawn.
  tag->flags = (tag->flags | ID3_SPACE_V1) & ~ID3_V2_ONLY;
}

void id3_pad_v2(id3_tag_spec* tag) { id3_set_pad_size(tag, ID3_DEFAULT_PADDING); }

void id3_set_pad_size(id3_tag_spec* tag, unsigned n) {
  if (!tag) return;
  // Padding exists only in version 2, so asking for it also asks for that tag, even when n is 0
  // and no byte is added.
  tag->flags = (tag->flags | ID3_PAD_V2 | ID3_ADD_V2) & ~ID3_V1_ONLY;
  tag->padding_size = n;
}

// --- Latin-1 setters ----------------------------------------------------------------------------

static int set_v1_field(id3_tag_spec* tag, std::string* field, uint32_t id, const char* text) {
  // This test has to precede any use of field, which the callers pass as null when the tag is
  // null.
  if (!tag) return ID3_ERR_NO_TAG;
  // Null or empty text keeps the earlier value and counts as success.
  if (!text || !*text) return 0;
  *field = text;
  // The field holds the text at full length; id3_build_v2 later finds from that length whether
  // version 1 would cut it.
  tag->flags |= ID3_CHANGED;
  return add_field_frame(tag, id, text);
}

int id3_set_title(id3_tag_spec* tag, const char* text) { return set_v1_field(tag, tag ? &tag->title : nullptr, ID_TIT2, text); }
int id3_set_artist(id3_tag_spec* tag, const char* text) { return set_v1_field(tag, tag ? &tag->artist : nullptr, ID_TPE1, text); }
int id3_set_album(id3_tag_spec* tag, const char* text) { return set_v1_field(tag, tag ? &tag->album : nullptr, ID_TALB, text); }

int id3_set_comment(id3_tag_spec* tag, const char* text) {
  if (!tag) return ID3_ERR_NO_TAG;
  if (!text || !*text) return 0;
  tag->comment = text;
  uint32_t saved = tag->flags;
  int r = add_frame(tag, ID_COMM, "XXX", std::u16string(), to_units(text), false);
  // Restores the flags as add_field_frame does, which cannot be used here because it passes no
  // language.
  tag->flags = saved | ID3_CHANGED;
  return r;
}

int id3_set_year(id3_tag_spec* tag, const char* text) {
  if (!tag) return ID3_ERR_NO_TAG;
  if (!text || !*text) return 0;
  // "12345" is limited to 9999, the most four digits can hold. Text without a positive number
  // leaves tag->year alone but is still kept in the frame below.
  long year = std::min(parse_int_prefix(text), 9999L);
  if (year > 0) {
    tag->year = static_cast<int>(year);
    tag->flags |= ID3_CHANGED;
  }
  return add_field_frame(tag, ID_TYER, text);
}

int id3_set_track(id3_tag_spec* tag, const char* text) {
  if (!tag) return ID3_ERR_NO_TAG;
  if (!text || !*text) return 0;
  int result = 0;
  long track = parse_int_prefix(text);
  // Version 1 stores the track in one byte and uses 0 for none. "300" is therefore kept only as
  // frame text, with version 2 requested, and the call still reports ID3_ERR_INVALID.
  if (track >= 1 && track <= 255) {
    tag->track = static_cast<int>(track);
    tag->flags |= ID3_CHANGED;
  } else {
    tag->flags |= ID3_CHANGED | ID3_ADD_V2;
    result = ID3_ERR_INVALID;
  }
  // "3/12" sets track 3, but the total has no place in version 1, so the version 2 tag is
  // requested as well.
  if (std::strchr(text, '/')) tag->flags |= ID3_CHANGED | ID3_ADD_V2;
  // Must follow the flag changes: add_field_frame restores the flags it finds on entry, which by
  // now include them.
  int r = add_field_frame(tag, ID_TRCK, text);
  return r != 0 ? r : result;
}

int id3_set_genre(id3_tag_spec* tag, const char* text) {
  if (!tag) return ID3_ERR_NO_TAG;
  if (!text || !*text) return 0;
  int g = id3_parse_genre(text);
  if (g == ID3_ERR_INVALID) return ID3_ERR_INVALID;
  if (g >= 0) {
    tag->genre = g;
    tag->flags |= ID3_CHANGED;
    // Stores the name from the list, not the caller's spelling or number.
    return add_field_frame(tag, ID_TCON, ID3_GENRE_NAMES[g]);
  }
  tag->genre = GENRE_OTHER;
  tag->flags |= ID3_CHANGED | ID3_ADD_V2;
  return add_field_frame(tag, ID_TCON, text);
}

int id3_set_frame_latin1(id3_tag_spec* tag, const char* text) {
  if (!tag) return ID3_ERR_NO_TAG;
  if (!text) return ID3_ERR_INVALID;
  size_t consumed = 0;
  uint32_t id = parse_frame_id(text, std::strlen(text), false, true, &consumed);
  if (id == 0) return ID3_ERR_INVALID;
  // An empty value is not skipped as in the field setters above: "TIT2=" replaces the title frame
  // with an empty text.
  return set_frame_by_id(tag, id, to_units(text + consumed), false);
}

// --- UTF-16 setters -----------------------------------------------------------------------------

int id3_set_frame_utf16(id3_tag_spec* tag, const char* id_text, const char16_t* value) {
  if (!tag) return ID3_ERR_NO_TAG;
  if (!has_bom(value)) return ID3_ERR_NO_BOM;
  if (!id_text) return ID3_ERR_INVALID;
  size_t consumed = 0;
  uint32_t id = parse_frame_id(id_text, std::strlen(id_text), false, false, &consumed);
  // The id must fill id_text completely, so "TIT2=" and "TIT22" are refused.
  if (id == 0 || id_text[consumed] != 0) return ID3_ERR_INVALID;
  return set_frame_by_id(tag, id, std::u16string(value), true);
}

int id3_set_user_frame_utf16(id3_tag_spec* tag, const char16_t* text) {
  if (!tag) return ID3_ERR_NO_TAG;
  if (!has_bom(text)) return ID3_ERR_NO_BOM;
  std::u16string all(text);
  const bool swapped = all[0] == UTF16_BOM_SWAPPED;
  size_t consumed = 0;
  uint32_t id = parse_frame_id(all.c_str() + 1, all.size() - 1, swapped, true, &consumed);
  if (id == 0) return ID3_ERR_INVALID;
  // The id is cut out from between the mark and the value, and the mark is put back in front: mark
  // + "TIT2=x" becomes mark + "x".
  return set_frame_by_id(tag, id, all.substr(0, 1) + all.substr(1 + consumed), true);
}

// Takes the id as given, without the checks of the "id=value" setters. A null description or text
// is stored as empty.
int id3_add_frame_latin1(id3_tag_spec* tag, uint32_t frame_id, const char* language, const char* description,
                         const char* text) {
  return add_frame(tag, frame_id, language, to_units(description), to_units(text), false);
}

int id3_add_frame_utf16(id3_tag_spec* tag, uint32_t frame_id, const char* language, const char16_t* description,
                        const char16_t* text) {
  // Both strings are stored unchanged, so a byte-order mark has to be part of them already.
  return add_frame(tag, frame_id, language, description ? std::u16string(description) : std::u16string(),
                   text ? std::u16string(text) : std::u16string(), true);
}

int id3_set_field_from_option(id3_tag_spec* tag, char letter, int text_mode, const char* utf8) {
  if (!tag) return ID3_ERR_NO_TAG;
  if (!utf8) utf8 = "";
  std::string latin1;
  // Needed in both modes, because the version 1 fields are filled from Latin-1 even when the
  // frames get UTF-16.
  utf8_to_latin1(utf8, &latin1);
  const char* l1 = latin1.c_str();
  if (text_mode != ID3_TEXT_UTF16) {
    switch (letter) {
      case 't': return id3_set_title(tag, l1);
      case 'a': return id3_set_artist(tag, l1);
      case 'l': return id3_set_album(tag, l1);
      case 'y': return id3_set_year(tag, l1);
      case 'c': return id3_set_comment(tag, l1);
      case 'n': return id3_set_track(tag, l1);
      case 'g': return id3_set_genre(tag, l1);
      case 'v': return id3_set_frame_latin1(tag, l1);
      default: return 0;
    }
  }
  std::u16string wide;
  utf8_to_utf16(utf8, &wide);
  const std::u16string value = std::u16string(1, UTF16_BOM) + wide;
  uint32_t id = 0;
  switch (letter) {
    // The Latin-1 setter runs first to fill the version 1 field. The add_frame call at the end
    // then replaces the frame it made with the UTF-16 one; in the other order the Latin-1 text
    // would win.
    case 't': id3_set_title(tag, l1); id = ID_TIT2; break;
    case 'a': id3_set_artist(tag, l1); id = ID_TPE1; break;
    case 'l': id3_set_album(tag, l1); id = ID_TALB; break;
    case 'y': id3_set_year(tag, l1); id = ID_TYER; break;
    case 'n': id3_set_track(tag, l1); id = ID_TRCK; break;
    case 'c':
      id3_set_comment(tag, l1);
      if (wide.empty()) return 0;
      // Same language and no description, so this takes the place of the frame id3_set_comment has
      // just stored.
      return add_frame(tag, ID_COMM, "XXX", std::u16string(), value, true);
    case 'g':
      id3_set_genre(tag, l1);
      if (wide.empty()) return 0;
      return set_genre_utf16(tag, value.c_str());
    case 'v': return id3_set_user_frame_utf16(tag, value.c_str());
    default: return 0;
  }
  // An empty text sets nothing, as in Latin-1 mode.
  if (wide.empty()) return 0;
  return add_frame(tag, id, nullptr, std::u16string(), value, true);
}

int id3_set_album_art(id3_tag_spec* tag, const uint8_t* data, size_t size) {
  if (!tag) return ID3_ERR_NO_TAG;
  if (!data) return ID3_ERR_INVALID;
  int type;
  // The type is told from the leading bytes, and each size test stands before the bytes are read.
  // Unrecognized data leaves an earlier picture in place.
  if (size > 2 && data[0] == 0xFF && data[1] == 0xD8) {
    type = ALBUM_ART_JPEG;
  } else if (size >= 5 && data[0] == 0x89 && std::memcmp(data + 1, "PNG", 3) == 0) {
    type = ALBUM_ART_PNG;
  } else if (size >= 5 && std::memcmp(data, "GIF8", 4) == 0) {
    type = ALBUM_ART_GIF;
  } else {
    return ID3_ERR_INVALID;
  }
  // The bytes are copied, so the caller may release its buffer after the call.
  tag->album_art.assign(data, data + size);
  tag->album_art_type = type;
  // A picture can only be stored in version 2, so this overrides an earlier request for version 1
  // alone.
  tag->flags = (tag->flags | ID3_CHANGED | ID3_ADD_V2) & ~ID3_V1_ONLY;
  return 0;
}

// --- Builders -----------------------------------------------------------------------------------

size_t id3_build_v1(const id3_tag_spec* tag, uint8_t* buffer, size_t size) {
  if (!tag || (tag->flags & ID3_V2_ONLY) || !(tag->flags & ID3_CHANGED)) return 0;
  // Nothing is written in this case. The result equals that of a successful build, so the caller
  // has to compare it with its buffer size.
  if (!buffer || size < static_cast<size_t>(ID3V1_SIZE)) return ID3V1_SIZE;
  const uint8_t pad = (tag->flags & ID3_SPACE_V1) ? 0x20 : 0x00;
  // Filling everything first leaves the unused end of each field padded, as the fields copy only
  // their own characters.
  std::memset(buffer, pad, ID3V1_SIZE);
  auto field = [&](size_t offset, size_t width, const std::string& s) {
    // Longer text is cut at the field width, and a text of full width has no terminator.
    std::memcpy(buffer + offset, s.data(), std::min(width, s.size()));
  };
  std::memcpy(buffer, "TAG", 3);
  field(3, ID3V1_FIELD, tag->title);
  field(33, ID3V1_FIELD, tag->artist);
  field(63, ID3V1_FIELD, tag->album);
  if (tag->year > 0) {
    char year[16];
    int n = std::snprintf(year, sizeof year, "%d", tag->year);
    std::memcpy(buffer + 93, year, static_cast<size_t>(std::min(n, 4)));
  }
  if (tag->track > 0) {
    field(97, ID3V1_COMMENT_WITH_TRACK, tag->comment);
    // Written explicitly because the padding may be spaces: a zero before the last comment byte is
    // what marks that byte as a track number.
    buffer[125] = 0;
    buffer[126] = static_cast<uint8_t>(tag->track);
  } else {
    field(97, ID3V1_FIELD, tag->comment);
  }
  buffer[127] = static_cast<uint8_t>(tag->genre);
  return ID3V1_SIZE;
}

size_t id3_build_v2(id3_tag_spec* tag, uint32_t expected_samples, int input_rate_hz, uint8_t* buffer, size_t size) {
  if (!tag || (tag->flags & ID3_V1_ONLY)) return 0;
  // True when version 1 can hold the four texts uncut. A comment of 29 characters fits while there
  // is no track, but not with one, which leaves 28.
  const bool fits_v1 = tag->title.size() <= ID3V1_FIELD && tag->artist.size() <= ID3V1_FIELD &&
                       tag->album.size() <= ID3V1_FIELD && tag->comment.size() <= ID3V1_FIELD &&
                       !(tag->track > 0 && tag->comment.size() > ID3V1_COMMENT_WITH_TRACK);
  if (fits_v1 && !(tag->flags & (ID3_ADD_V2 | ID3_V2_ONLY))) return 0;

  // The play length in milliseconds, when the input length is known.
  if (expected_samples != 0xFFFFFFFFu && input_rate_hz > 0) {
    // 441000 samples at 44100 Hz give 10000 ms. The product is formed in 64 bits, since a 32-bit
    // sample count times 1000 can exceed 32 bits.
    uint64_t ms = static_cast<uint64_t>(expected_samples) * 1000u / static_cast<uint64_t>(input_rate_hz);
    char text[32];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(std::min<uint64_t>(ms, 4294967295u)));
    // TLEN is not repeatable, so a second build replaces the frame instead of adding another, and
    // the size measured by the first call still holds.
    add_field_frame(tag, ID_TLEN, text);
  }

  uint64_t total = ID3V2_HEADER_SIZE;
  for (const auto& f : tag->frames) total += ID3V2_FRAME_HEADER_SIZE + frame_body_size(f);
  const char* mime = mime_type(tag->album_art_type);
  const bool picture = !tag->album_art.empty();
  // The 4 counts the encoding byte, the terminator of the MIME type, the picture type and the
  // terminator of the empty description.
  if (picture) total += ID3V2_FRAME_HEADER_SIZE + 4 + std::strlen(mime) + tag->album_art.size();
  if (tag->flags & ID3_PAD_V2) total += tag->padding_size;
  // The tag size field holds 28 bits; a larger tag cannot be written.
  if (total - ID3V2_HEADER_SIZE > ID3V2_MAX_BODY) return 0;
  // Returns the needed size without writing; the result exceeds size exactly when the buffer was
  // too small.
  if (!buffer || size < total) return static_cast<size_t>(total);

  byte_sink out{buffer};
  const uint32_t body = static_cast<uint32_t>(total - ID3V2_HEADER_SIZE);
  out.byte('I');
  out.byte('D');
  out.byte('3');
  // Version 3, revision 0 and no header flags.
  out.byte(3);
  out.byte(0);
  out.byte(0);
  // The size leaves out the ten header bytes and uses seven bits of each byte, the highest part
  // first. A body of 1000 bytes is 7 * 128 + 104 and is written as 0, 0, 7, 104.
  out.byte(static_cast<uint8_t>((body >> 21) & 0x7F));
  out.byte(static_cast<uint8_t>((body >> 14) & 0x7F));
  out.byte(static_cast<uint8_t>((body >> 7) & 0x7F));
  out.byte(static_cast<uint8_t>(body & 0x7F));
  for (const auto& f : tag->frames) write_frame(out, f);
  if (picture) {
    out.be32(ID_APIC);
    out.be32(static_cast<uint32_t>(4 + std::strlen(mime) + tag->album_art.size()));
    out.byte(0);
    out.byte(0);
    out.byte(0);  // Latin-1
    for (const char* m = mime; *m; ++m) out.byte(static_cast<uint8_t>(*m));
    out.byte(0);
    out.byte(0);  // picture type "other"
    out.byte(0);  // empty description
    std::memcpy(out.p, tag->album_art.data(), tag->album_art.size());
    out.p += tag->album_art.size();
  }
  // What remains is exactly the padding, because the frames took the bytes summed above; without
  // padding the length is 0.
  std::memset(out.p, 0, static_cast<size_t>(buffer + total - out.p));
  return static_cast<size_t>(total);
}

// --- On the encoder handle ----------------------------------------------------------------------

void id3_init(encoder_params* p) { id3_init(tag_of(p)); }
void id3_add_v2(encoder_params* p) { id3_add_v2(tag_of(p)); }
void id3_v1_only(encoder_params* p) { id3_v1_only(tag_of(p)); }
void id3_v2_only(encoder_params* p) { id3_v2_only(tag_of(p)); }
void id3_space_v1(encoder_params* p) { id3_space_v1(tag_of(p)); }
void id3_pad_v2(encoder_params* p) { id3_pad_v2(tag_of(p)); }
void id3_set_pad_size(encoder_params* p, unsigned n) { id3_set_pad_size(tag_of(p), n); }
int id3_set_title(encoder_params* p, const char* t) { return id3_set_title(tag_of(p), t); }
int id3_set_artist(encoder_params* p, const char* t) { return id3_set_artist(tag_of(p), t); }
int id3_set_album(encoder_params* p, const char* t) { return id3_set_album(tag_of(p), t); }
int id3_set_comment(encoder_params* p, const char* t) { return id3_set_comment(tag_of(p), t); }
int id3_set_year(encoder_params* p, const char* t) { return id3_set_year(tag_of(p), t); }
int id3_set_track(encoder_params* p, const char* t) { return id3_set_track(tag_of(p), t); }
int id3_set_genre(encoder_params* p, const char* t) { return id3_set_genre(tag_of(p), t); }
int id3_set_frame_latin1(encoder_params* p, const char* t) { return id3_set_frame_latin1(tag_of(p), t); }
int id3_set_frame_utf16(encoder_params* p, const char* id, const char16_t* v) {
  return id3_set_frame_utf16(tag_of(p), id, v);
}
int id3_set_user_frame_utf16(encoder_params* p, const char16_t* t) { return id3_set_user_frame_utf16(tag_of(p), t); }
int id3_set_field_from_option(encoder_params* p, char letter, int mode, const char* utf8) {
  return id3_set_field_from_option(tag_of(p), letter, mode, utf8);
}
int id3_set_album_art(encoder_params* p, const uint8_t* data, size_t size) {
  return id3_set_album_art(tag_of(p), data, size);
}

size_t id3_build_v1(const encoder_params* p, uint8_t* buffer, size_t size) { return id3_build_v1(tag_of(p), buffer, size); }

size_t id3_build_v2(encoder_params* p, uint8_t* buffer, size_t size) {
  // The handle's fields are read for the call below, so it is tested here and not left to tag_of.
  if (!p) return 0;
  return id3_build_v2(tag_of(p), p->expected_samples, p->input_rate_hz, buffer, size);
}

int id3_write_v1(encoder_params* p) {
  uint8_t tag[ID3V1_SIZE];
  // The array has exactly the size of the tag, so a non-zero result means that it was filled.
  if (!p || !p->state || id3_build_v1(p, tag, sizeof tag) == 0) return 0;
  for (uint8_t b : tag) put_raw_bytes(p->state, b, 1);
  return ID3V1_SIZE;
}

int id3_write_v2(encoder_params* p) {
  if (!p || !p->state) return 0;
  // Only measures; the call after the allocation writes the same number of bytes.
  size_t size = id3_build_v2(p, nullptr, 0);
  if (size == 0) return 0;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
  // Out of memory gives -1, which a caller can tell from 0 for no tag to write.
  if (!bytes) return -1;
  id3_build_v2(p, bytes.get(), size);
  for (size_t i = 0; i < size; ++i) put_raw_bytes(p->state, bytes[i], 1);
  return static_cast<int>(size);
}
