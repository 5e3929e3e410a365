#include "encoder/id3_tag.h"

// FIXME: stubs; the tag builder lands next.
const char* id3_genre_name(int index) { return nullptr; }
int id3_parse_genre(const char* latin1) { return -255; }
bool genre_name_similar(const char* text, const char* name) { return false; }
void id3_print_genre_list(id3_genre_callback callback, void* user) {}
void id3_init(id3_tag_spec* tag) {}
void id3_add_v2(id3_tag_spec* tag) {}
void id3_v1_only(id3_tag_spec* tag) {}
void id3_v2_only(id3_tag_spec* tag) {}
void id3_space_v1(id3_tag_spec* tag) {}
void id3_pad_v2(id3_tag_spec* tag) {}
void id3_set_pad_size(id3_tag_spec* tag, unsigned n) {}
int id3_set_title(id3_tag_spec* tag, const char* latin1) { return -255; }
int id3_set_artist(id3_tag_spec* tag, const char* latin1) { return -255; }
int id3_set_album(id3_tag_spec* tag, const char* latin1) { return -255; }
int id3_set_comment(id3_tag_spec* tag, const char* latin1) { return -255; }
int id3_set_year(id3_tag_spec* tag, const char* latin1) { return -255; }
int id3_set_track(id3_tag_spec* tag, const char* latin1) { return -255; }
int id3_set_genre(id3_tag_spec* tag, const char* latin1) { return -255; }
int id3_set_frame_latin1(id3_tag_spec* tag, const char* id_equals_value) { return -255; }
int id3_set_frame_utf16(id3_tag_spec* tag, const char* id, const char16_t* value) { return -255; }
int id3_set_user_frame_utf16(id3_tag_spec* tag, const char16_t* id_equals_value) { return -255; }
int id3_set_field_from_option(id3_tag_spec* tag, char letter, int text_mode, const char* utf8) { return -255; }
int id3_set_album_art(id3_tag_spec* tag, const uint8_t* data, size_t size) { return -255; }
int id3_add_frame_latin1(id3_tag_spec* tag, uint32_t frame_id, const char* language, const char* description, const char* text) { return -255; }
int id3_add_frame_utf16(id3_tag_spec* tag, uint32_t frame_id, const char* language, const char16_t* description, const char16_t* text) { return -255; }
size_t id3_build_v1(const id3_tag_spec* tag, uint8_t* buffer, size_t size) { return 0; }
size_t id3_build_v2(id3_tag_spec* tag, uint32_t expected_samples, int input_rate_hz, uint8_t* buffer, size_t size) { return 0; }
void id3_init(encoder_params* params) {}
void id3_add_v2(encoder_params* params) {}
void id3_v1_only(encoder_params* params) {}
void id3_v2_only(encoder_params* params) {}
void id3_space_v1(encoder_params* params) {}
void id3_pad_v2(encoder_params* params) {}
void id3_set_pad_size(encoder_params* params, unsigned n) {}
int id3_set_title(encoder_params* params, const char* latin1) { return -255; }
int id3_set_artist(encoder_params* params, const char* latin1) { return -255; }
int id3_set_album(encoder_params* params, const char* latin1) { return -255; }
int id3_set_comment(encoder_params* params, const char* latin1) { return -255; }
int id3_set_year(encoder_params* params, const char* latin1) { return -255; }
int id3_set_track(encoder_params* params, const char* latin1) { return -255; }
int id3_set_genre(encoder_params* params, const char* latin1) { return -255; }
int id3_set_frame_latin1(encoder_params* params, const char* id_equals_value) { return -255; }
int id3_set_frame_utf16(encoder_params* params, const char* id, const char16_t* value) { return -255; }
int id3_set_user_frame_utf16(encoder_params* params, const char16_t* id_equals_value) { return -255; }
int id3_set_field_from_option(encoder_params* params, char letter, int text_mode, const char* utf8) { return -255; }
int id3_set_album_art(encoder_params* params, const uint8_t* data, size_t size) { return -255; }
size_t id3_build_v1(const encoder_params* params, uint8_t* buffer, size_t size) { return 0; }
size_t id3_build_v2(encoder_params* params, uint8_t* buffer, size_t size) { return 0; }
int id3_write_v1(encoder_params* params) { return -255; }
int id3_write_v2(encoder_params* params) { return -255; }
