/*
 * Assembles WAV, AIFF and MP3 test inputs as byte vectors in memory. make_wav and make_aiff write
 * their chunks into a body through put_chunk, then put the container header in front, since its
 * default size is known only once the body is complete. Sizes given in the spec replace just the
 * number written, not the bytes, so a header can disagree with the content after it.
 */
#include "util/input_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/test_util.h"

namespace zt {

namespace {

// The written size leaves out the pad byte: a 3-byte body is recorded as 3 and occupies 4. Padding
// depends on the real body length, even when size overrides the number.
void put_chunk(std::vector<uint8_t>& b, const char* id, const std::vector<uint8_t>& body, bool big_endian,
               std::optional<uint32_t> size = std::nullopt) {
  put_tag(b, id);
  uint32_t n = size ? *size : static_cast<uint32_t>(body.size());
  if (big_endian) put_u32be(b, n); else put_u32le(b, n);
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() & 1) b.push_back(0);
}

}  // namespace

std::vector<uint8_t> make_wav(const wav_spec& s) {
  std::vector<uint8_t> fmt;
  put_u16le(fmt, static_cast<uint32_t>(s.format_tag));
  put_u16le(fmt, static_cast<uint32_t>(s.channels));
  put_u32le(fmt, s.rate);
  // Sample widths round up to whole bytes, so 12-bit stereo gives a block of 4 bytes and 24-bit
  // stereo 6.
  int block = ((s.bits + 7) / 8) * s.channels;
  put_u32le(fmt, s.rate * static_cast<uint32_t>(block));
  put_u16le(fmt, static_cast<uint32_t>(block));
  put_u16le(fmt, static_cast<uint32_t>(s.bits));
  // These fields add 24 bytes to the basic 16, reaching the 40 of the extensible layout.
  if (s.fmt_size >= 40) {
    put_u16le(fmt, 22);                       // extension size
    put_u16le(fmt, static_cast<uint32_t>(s.bits));  // valid bits
    // Mask 4 is front centre, and 3 is front left plus front right.
    put_u32le(fmt, s.channels == 1 ? 4 : 3);  // channel mask
    put_u16le(fmt, static_cast<uint32_t>(s.sub_format));
    const uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                   0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), guid_rest, guid_rest + 14);
  }
  // Cuts or zero-fills to the requested size. For example, 18 appends a zero extension-size field.
  fmt.resize(s.fmt_size, 0);

  std::vector<uint8_t> body;
  put_tag(body, "WAVE");
  auto data_chunk = [&] {
    if (!s.omit_data) put_chunk(body, "data", s.data, false, s.data_size);
  };
  if (s.data_before_fmt) data_chunk();
  for (uint32_t n : s.chunks_before_fmt) put_chunk(body, "LIST", std::vector<uint8_t>(n, 'x'), false);
  put_chunk(body, "fmt ", fmt, false);
  for (int i = 0; i < s.junk_chunks_before_data; ++i) put_chunk(body, "junk", {1, 2, 3, 4}, false);
  if (!s.data_before_fmt) data_chunk();

  std::vector<uint8_t> out;
  put_tag(out, "RIFF");
  // The size counts from the "WAVE" tag onwards and leaves out the 8 bytes of tag and size before
  // it.
  put_u32le(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> extended_bytes(double value) {
  std::vector<uint8_t> b(10, 0);
  if (value == 0) return b;
  bool negative = value < 0;
  value = std::fabs(value);
  int e;
  double m = std::frexp(value, &e);  // value = m * 2^e, 0.5 <= m < 1
  // The exponent is biased by 16383, and e - 1 is used because the format's mantissa lies between
  // 1 and 2. For 44100, e is 16, so the field is 16398 (0x400E) and the bytes are 40 0E AC 44
  // followed by zeros.
  int exponent = e - 1 + 16383;
  // This format stores the leading 1 explicitly. As m is at least 0.5 and below 1, scaling by 2^64
  // sets the top bit and still fits in 64 bits.
  uint64_t mantissa = static_cast<uint64_t>(std::ldexp(m, 64));
  b[0] = static_cast<uint8_t>((negative ? 0x80 : 0) | ((exponent >> 8) & 0x7F));
  b[1] = static_cast<uint8_t>(exponent);
  for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<uint8_t>(mantissa >> (56 - 8 * i));
  return b;
}

std::vector<uint8_t> make_aiff(const aiff_spec& s) {
  // The lower limit of 1 keeps the frame count division valid when bits is 0.
  const int frame_bytes = std::max(1, ((s.bits + 7) / 8) * (s.channels > 0 ? s.channels : 1));
  std::vector<uint8_t> comm;
  put_u16be(comm, static_cast<uint32_t>(s.channels));
  put_u32be(comm, s.frames ? *s.frames : static_cast<uint32_t>(s.data.size() / frame_bytes));
  put_u16be(comm, static_cast<uint32_t>(s.bits));
  std::vector<uint8_t> rate = s.rate_bytes ? *s.rate_bytes : extended_bytes(s.rate);
  comm.insert(comm.end(), rate.begin(), rate.end());
  if (s.aifc) {
    put_tag(comm, s.compression.c_str());
    comm.push_back(0);  // empty Pascal-string compression name, padded to even
    comm.push_back(0);
  }
  std::vector<uint8_t> ssnd;
  put_u32be(ssnd, s.offset);
  put_u32be(ssnd, s.block_size);
  // The filler sits between the two SSND fields and the samples, and is included in the chunk
  // size.
  ssnd.insert(ssnd.end(), s.offset, 0xEE);
  ssnd.insert(ssnd.end(), s.data.begin(), s.data.end());

  std::vector<uint8_t> body;
  // AIFC replaces only the default form type; any other type in the spec is written as it stands.
  put_tag(body, s.aifc && s.form_type == "AIFF" ? "AIFC" : s.form_type.c_str());
  if (s.aifc) {
    std::vector<uint8_t> fver;
    put_u32be(fver, 0xA2805140u);
    put_chunk(body, "FVER", fver, true);
  }
  if (!s.ssnd_before_comm && !s.omit_comm) put_chunk(body, "COMM", comm, true, s.comm_size);
  if (!s.omit_ssnd) put_chunk(body, "SSND", ssnd, true);
  if (s.ssnd_before_comm && !s.omit_comm) put_chunk(body, "COMM", comm, true, s.comm_size);

  std::vector<uint8_t> out;
  put_tag(out, "FORM");
  // A negative override wraps to unsigned: -1 is written as FF FF FF FF.
  put_u32be(out, s.form_size ? static_cast<uint32_t>(*s.form_size) : static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> silent_mp3_frame(bool padding) {
  // Header: sync, MPEG-1, Layer III, no CRC; bitrate index 9 (128 kbps), 44100 Hz, padding bit,
  // joint stereo off (stereo), no emphasis. Side information and main data all zero: every granule
  // has zero big values and zero part2_3 length, which decodes to silence.
  const int size = 144 * 128000 / 44100 + (padding ? 1 : 0);
  std::vector<uint8_t> f(static_cast<size_t>(size), 0);
  f[0] = 0xFF;
  f[1] = 0xFB;
  // The padding bit has to agree with the extra byte in size, because a reader works out the next
  // frame's position from this header.
  f[2] = static_cast<uint8_t>(0x90 | (padding ? 0x02 : 0x00));
  f[3] = 0x00;
  return f;
}

}  // namespace zt
