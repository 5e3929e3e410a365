// ID3 tag contents and their byte forms: an ID3 version 2.3 tag in front of the first frame and a
// 128-byte ID3 version 1.1 tag after the last.
//
// Every operation exists in two forms: on the tag record itself (used by tests and by the builders)
// and on the encoder handle, which works on the handle's state->id3 (an invalid handle gives -255,
// or does nothing for the void operations). Text arguments are null-terminated; Latin-1 text is one
// byte per character; UTF-16 text is char16_t units starting with a byte-order mark (0xFEFF, or
// 0xFFFE for byte-swapped text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct encoder_params;

// Flag bits of id3_tag_spec::flags.
constexpr uint32_t ID3_CHANGED = 0x01;   // some field was set; without it no tag is written
constexpr uint32_t ID3_ADD_V2 = 0x02;    // write a version 2 tag even if everything fits version 1
constexpr uint32_t ID3_V1_ONLY = 0x04;
constexpr uint32_t ID3_V2_ONLY = 0x08;
constexpr uint32_t ID3_SPACE_V1 = 0x10;  // pad version 1 fields with spaces
constexpr uint32_t ID3_PAD_V2 = 0x20;    // append padding_size zero bytes to the version 2 tag

constexpr int GENRE_NONE = 255;
constexpr int GENRE_OTHER = 12;
constexpr int ID3_GENRE_COUNT = 148;
constexpr unsigned ID3_DEFAULT_PADDING = 128;
constexpr int ID3V1_SIZE = 128;

enum album_art_type_value : int {
  ALBUM_ART_NONE = 0,
  ALBUM_ART_JPEG = 1,
  ALBUM_ART_PNG = 2,
  ALBUM_ART_GIF = 3,
};

// Text options: the text mode handed to id3_set_field_from_option.
constexpr int ID3_TEXT_LATIN1 = 1;
constexpr int ID3_TEXT_UTF16 = 2;

// Results (besides 0 and the parse results of id3_parse_genre).
constexpr int ID3_ERR_INVALID = -1;      // invalid track, genre number, id or image
constexpr int ID3_ERR_NOT_FOUND = -2;    // genre name not in the list (id3_parse_genre only)
constexpr int ID3_ERR_NO_BOM = -3;       // UTF-16 text without byte-order mark
constexpr int ID3_ERR_NO_EQUALS = -7;    // a "TXXX", "WXXX" or "COMM" value without "="
constexpr int ID3_ERR_NO_MEMORY = -254;
constexpr int ID3_ERR_NO_TAG = -255;     // no tag record, or an id not beginning with "T" or "W"

// One version 2 frame. Description and text are held as units: Latin-1 bytes (one unit each, 0..255)
// or UTF-16 units with the byte-order mark first.
struct id3_frame {
  uint32_t frame_id = 0;             // four characters, first in the top byte
  char language[4] = {'X', 'X', 'X', 0};
  std::u16string description;
  bool description_utf16 = false;
  std::u16string text;
  bool text_utf16 = false;
};

struct id3_tag_spec {
  uint32_t flags = 0;
  int year = 0;                      // 1..9999, 0 = none
  std::string title, artist, album, comment;  // Latin-1 version 1 fields; empty = none
  int track = 0;                     // 1..255, 0 = none
  int genre = GENRE_NONE;            // index into the genre list
  std::vector<uint8_t> album_art;    // image for the APIC frame; empty = none
  unsigned padding_size = ID3_DEFAULT_PADDING;
  int album_art_type = ALBUM_ART_NONE;
  std::vector<id3_frame> frames;     // version 2 frames in insertion order
};

// The genre list (148 names) and lookups.
const char* id3_genre_name(int index);        // null outside 0..147
int id3_parse_genre(const char* latin1);      // index, -1 bad number, -2 name not found
bool genre_name_similar(const char* text, const char* name);
using id3_genre_callback = void (*)(int index, const char* name, void* user);
// Calls back once per genre, sorted by name (letters and digits only, ignoring case).
void id3_print_genre_list(id3_genre_callback callback, void* user);

// Four-character frame id as a number ("TIT2" -> 0x54495432).
constexpr uint32_t id3_frame_id(const char* id) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && id[i]; ++i) v = (v << 8) | static_cast<uint8_t>(id[i]);
  return v;
}

// --- Operations on the record -------------------------------------------------------------------
void id3_init(id3_tag_spec* tag);
void id3_add_v2(id3_tag_spec* tag);
void id3_v1_only(id3_tag_spec* tag);
void id3_v2_only(id3_tag_spec* tag);
void id3_space_v1(id3_tag_spec* tag);
void id3_pad_v2(id3_tag_spec* tag);
void id3_set_pad_size(id3_tag_spec* tag, unsigned n);

int id3_set_title(id3_tag_spec* tag, const char* latin1);
int id3_set_artist(id3_tag_spec* tag, const char* latin1);
int id3_set_album(id3_tag_spec* tag, const char* latin1);
int id3_set_comment(id3_tag_spec* tag, const char* latin1);
int id3_set_year(id3_tag_spec* tag, const char* latin1);
int id3_set_track(id3_tag_spec* tag, const char* latin1);
int id3_set_genre(id3_tag_spec* tag, const char* latin1);
int id3_set_frame_latin1(id3_tag_spec* tag, const char* id_equals_value);
int id3_set_frame_utf16(id3_tag_spec* tag, const char* id, const char16_t* value);
int id3_set_user_frame_utf16(id3_tag_spec* tag, const char16_t* id_equals_value);
int id3_set_field_from_option(id3_tag_spec* tag, char letter, int text_mode, const char* utf8);
int id3_set_album_art(id3_tag_spec* tag, const uint8_t* data, size_t size);

// Adds or replaces a frame (replace rules: first frame with the id, or for ids that may repeat the
// one with the same language and description). language may be null ("XXX").
int id3_add_frame_latin1(id3_tag_spec* tag, uint32_t frame_id, const char* language,
                         const char* description, const char* text);
int id3_add_frame_utf16(id3_tag_spec* tag, uint32_t frame_id, const char* language,
                        const char16_t* description, const char16_t* text);

// Builds the version 1 tag: 128 when due (buffer filled when size >= 128), 0 when not due.
size_t id3_build_v1(const id3_tag_spec* tag, uint8_t* buffer, size_t size);
// Builds the version 2 tag: returns its size (0 when not due) and fills the buffer only when it is
// large enough. Adds or replaces the "TLEN" frame when expected_samples is known.
size_t id3_build_v2(id3_tag_spec* tag, uint32_t expected_samples, int input_rate_hz, uint8_t* buffer,
                    size_t size);

// --- The same on the encoder handle -------------------------------------------------------------
void id3_init(encoder_params* params);
void id3_add_v2(encoder_params* params);
void id3_v1_only(encoder_params* params);
void id3_v2_only(encoder_params* params);
void id3_space_v1(encoder_params* params);
void id3_pad_v2(encoder_params* params);
void id3_set_pad_size(encoder_params* params, unsigned n);

int id3_set_title(encoder_params* params, const char* latin1);
int id3_set_artist(encoder_params* params, const char* latin1);
int id3_set_album(encoder_params* params, const char* latin1);
int id3_set_comment(encoder_params* params, const char* latin1);
int id3_set_year(encoder_params* params, const char* latin1);
int id3_set_track(encoder_params* params, const char* latin1);
int id3_set_genre(encoder_params* params, const char* latin1);
int id3_set_frame_latin1(encoder_params* params, const char* id_equals_value);
int id3_set_frame_utf16(encoder_params* params, const char* id, const char16_t* value);
int id3_set_user_frame_utf16(encoder_params* params, const char16_t* id_equals_value);
int id3_set_field_from_option(encoder_params* params, char letter, int text_mode, const char* utf8);
int id3_set_album_art(encoder_params* params, const uint8_t* data, size_t size);

// Builders on the handle (use its expected_samples and input_rate_hz).
size_t id3_build_v1(const encoder_params* params, uint8_t* buffer, size_t size);
size_t id3_build_v2(encoder_params* params, uint8_t* buffer, size_t size);

// Build the tag and hand its bytes to the bit writer. Return the byte count, 0 when no tag is due,
// -1 (version 2) when the buffer cannot be allocated.
int id3_write_v1(encoder_params* params);
int id3_write_v2(encoder_params* params);
