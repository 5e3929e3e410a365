// Fixture builders for the input reader tests: WAV and AIFF/AIFC files with every header variant,
// written in code, and a silent MPEG-1 Layer III frame for tag tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zt {

struct wav_spec {
  int format_tag = 1;                 // 1 PCM, 3 float, 0xFFFE extensible, others refused
  int sub_format = 1;                 // first 16 bits of the extensible GUID
  int channels = 2;
  uint32_t rate = 44100;
  int bits = 16;
  uint32_t fmt_size = 16;             // written as given; an odd size gets one pad byte
  std::vector<uint32_t> chunks_before_fmt;   // sizes of "LIST" chunks placed before "fmt "
  int junk_chunks_before_data = 0;    // further "junk" chunks (4 bytes each) after "fmt "
  bool data_before_fmt = false;       // put the "data" chunk first
  bool omit_data = false;
  std::optional<uint32_t> data_size;  // the size written in the "data" header (default: real size)
  std::vector<uint8_t> data;          // the sample bytes
};
std::vector<uint8_t> make_wav(const wav_spec& spec);

struct aiff_spec {
  bool aifc = false;
  std::string compression = "NONE";   // AIFC only
  int channels = 2;
  std::optional<uint32_t> frames;     // default: data size / frame size
  int bits = 16;
  double rate = 44100;
  std::optional<std::vector<uint8_t>> rate_bytes;  // 10 raw bytes instead of `rate`
  bool ssnd_before_comm = false;
  bool omit_comm = false;
  bool omit_ssnd = false;
  uint32_t offset = 0;                // SSND offset (that many junk bytes precede the samples)
  uint32_t block_size = 0;
  std::optional<uint32_t> comm_size;  // the size written in the COMM header (default: 18 / 22+)
  std::optional<int32_t> form_size;   // the FORM size written (default: real size)
  std::string form_type = "AIFF";     // overridden by aifc unless changed
  std::vector<uint8_t> data;
};
std::vector<uint8_t> make_aiff(const aiff_spec& spec);

// A number as the 10-byte big-endian IEEE 754 extended-precision form.
std::vector<uint8_t> extended_bytes(double value);

// One silent MPEG-1 Layer III frame, 128 kbps, 44100 Hz, stereo: 417 bytes, or 418 with padding.
std::vector<uint8_t> silent_mp3_frame(bool padding);

}  // namespace zt
