/*
 * Sets up encoder states by hand for tests of the bitstream writer, and takes the resulting bytes
 * apart again. The fixture constructor fills the state and then starts the writer;
 * write_silent_frame pushes one frame through budget, writer and copy-out, so the stream grows in
 * the fixture's bytes. The frame reader, the CRC functions and the two decoders work on plain byte
 * vectors and need no fixture. Encoder messages from all fixtures land in one process-wide list,
 * so a test that inspects it has to clear it first.
 */
#include "bitstream_util.h"

#include <mad.h>
#include <mpg123.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "encoder/bit_reservoir.h"
#include "encoder/bit_writer.h"
#include "encoder/info_tag.h"
#include "test_util.h"

namespace bt {

namespace {

// Matches the state's error_sink signature. Text beyond 2047 characters is cut off by vsnprintf,
// and each call adds one list entry.
void collect_error(const char* format, va_list args) {
  char text[2048];
  std::vsnprintf(text, sizeof text, format, args);
  errors().push_back(text);
}

// Rows are MPEG-1, MPEG-2 and MPEG-2.5; the column is the header's two-bit rate index. The fixture
// searches this table by rate and read_frames indexes it directly, so the order matters to both.
constexpr int RATES[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
constexpr int KBPS_MPEG1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int KBPS_MPEG2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Band tables of the shared reference files, read once.
void load_bands(int rate, int* long_start, int* short_start) {
  std::ifstream in(std::string(zt::shared_dir()) + "/tables/sfb_bands.txt");
  if (!in) throw std::runtime_error("sfb_bands.txt not readable");
  std::string line;
  int found = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kind;
    int r;
    ls >> kind >> r;
    if (r != rate) continue;
    if (kind == "long") {
      // 23 starts delimit 22 long bands, the last value being the end of the last band; likewise
      // 14 starts delimit 13 short bands.
      for (int i = 0; i < 23; ++i) ls >> long_start[i];
      ++found;
    } else if (kind == "short") {
      for (int i = 0; i < 14; ++i) ls >> short_start[i];
      ++found;
    }
  }
  if (found != 2) throw std::runtime_error("band rows missing");
}

struct bit_reader {
  const uint8_t* p;
  size_t bit = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    // Bits come most significant first. After the 12 sync bits, bit is 12, so the next one is
    // taken from byte 1 shifted right by 3.
    for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
  }
};

}  // namespace

// Returned by reference so that tests can read and clear the same list collect_error appends to.
std::vector<std::string>& errors() {
  static std::vector<std::string> list;
  return list;
}

// The same bitrate has different indexes in the two tables: 128 kbps is 9 at 44100 Hz but 12 at
// 22050 Hz. The search starts at 1, so 0 kbps yields -1.
int bitrate_index_of(int rate, int kbps) {
  const int* row = rate >= 32000 ? KBPS_MPEG1 : KBPS_MPEG2;
  for (int i = 1; i < 15; ++i) {
    if (row[i] == kbps) return i;
  }
  return -1;
}

writer_fixture::writer_fixture(const stream_format& f) : state(new encoder_state()) {
  encoder_state& s = *state;
  int row = 0, index = 0;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 3; ++i) {
      // Each rate occurs once in RATES, so one match settles both the version row and the rate
      // index.
      if (RATES[r][i] == f.rate) row = r, index = i;
    }
  }
  s.mpeg_version = row == 0 ? 1 : 0;
  s.sample_rate_index = index;
  s.output_rate_hz = s.input_rate_hz = f.rate;
  s.output_channels = s.input_channels = f.channels;
  s.granules_per_frame = row == 0 ? 2 : 1;
  s.channel_mode = f.channels == 1 ? MODE_MONO : f.channel_mode;
  s.crc_protection = f.crc ? 1 : 0;
  // The length counts the 4 header bytes too: 4 + 32 = 36 for MPEG-1 stereo, 4 + 17 = 21 for mono,
  // plus 2 for a CRC word. read_frames measures sideinfo_len the same way, so the two can be
  // compared.
  s.sideinfo_len = (row == 0 ? (f.channels == 2 ? 36 : 21) : (f.channels == 2 ? 21 : 13)) + (f.crc ? 2 : 0);
  s.reservoir_disabled = f.reservoir ? 0 : 1;
  s.bitrate_mode = f.bitrate_mode;
  s.cbr_bitrate_kbps = f.kbps;
  s.bitrate_index = bitrate_index_of(f.rate, f.kbps);
  s.vbr_min_index = 1;
  s.vbr_max_index = 13;
  s.max_frame_bits = 11520;
  s.encoder_delay = 576;
  s.write_info_tag = 1;
  s.lowpass_hz = 17000;
  s.highpass_hz = 0;
  s.ath_formula = 4;
  s.quantize_frame = nullptr;
  for (float& a : s.band_amplitude) a = 1.0f;
  load_bands(f.rate, s.long_band_start, s.short_band_start);
  // Installed before bit_writer_init runs, so the sink is already in place during initialization.
  s.error_sink = collect_error;
  params.validity_marker = ENCODER_VALID_MARKER;
  // A borrowed pointer: the fixture's unique_ptr keeps ownership, so params must not be used after
  // the fixture is gone.
  params.state = state.get();
  params.write_info_tag = 1;
  params.bitrate_mode = f.bitrate_mode;
  params.vbr_quality = 4;
  params.quality_level = 3;
  params.gapless_total = -1;
  if (bit_writer_init(state.get()) != 0) throw std::runtime_error("bit_writer_init failed");
}

writer_fixture::~writer_fixture() = default;

void writer_fixture::copy_out(int is_audio) {
  // Scratch space as large as the writer's whole buffer, because the copy below runs without a
  // limit.
  std::vector<uint8_t> out(state->writer.buffer_size);
  int n = copy_finished_bytes(state.get(), out.data(), 0, is_audio);
  if (n < 0) throw std::runtime_error("copy_finished_bytes failed");
  bytes.insert(bytes.end(), out.begin(), out.begin() + n);
}

void write_silent_frame(writer_fixture& fx) {
  encoder_state& s = *fx.state;
  int mean = 0;
  // Yields the mean that end_frame_budget takes after the granules are filled in; the frame is
  // written only once the budget is closed.
  begin_frame_budget(&s, &mean);
  for (int gr = 0; gr < 2; ++gr) {
    for (int ch = 0; ch < 2; ++ch) {
      s.l3_side.granules[gr][ch] = granule_info{};
      s.l3_side.granules[gr][ch].global_gain = 210;
    }
  }
  end_frame_budget(&s, mean);
  write_frame(&s);
  fx.copy_out(1);
  if (s.write_info_tag) add_seek_frame(&s);
}

std::vector<uint8_t> rewrite_in_file(writer_fixture& fx, const std::vector<uint8_t>& bytes, const std::string& path,
                                     int* result) {
  zt::write_file(path, bytes);
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  // A failing rewrite does not throw; its code goes to the caller through result, and the file is
  // still read back.
  const int r = rewrite_info_tag(&fx.params, f);
  // Closing flushes the stdio buffer, which has to happen before the file is read again.
  std::fclose(f);
  if (result) *result = r;
  return zt::read_file(path);
}

uint16_t crc16_msb(const uint8_t* data, size_t n, uint16_t init) {
  uint16_t crc = init;
  for (size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      const bool top = (crc & 0x8000) != 0;
      const bool in = ((data[i] >> b) & 1) != 0;
      crc = static_cast<uint16_t>(crc << 1);
      // The top bit is saved before the shift and compared with the input bit. From 0xFFFF, a
      // first 0 bit differs from the top 1, giving 0xFFFE ^ 0x8005 = 0x7FFB.
      if (top != in) crc ^= 0x8005;
    }
  }
  return crc;
}

uint16_t crc16_arc(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // 0xA001 is 0x8005 with its bits reversed, which fits shifting right and taking each byte's
    // lowest bit first.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

std::vector<read_frame> read_frames(const std::vector<uint8_t>& bytes, size_t offset, int* bad_begin) {
  std::vector<read_frame> frames;
  std::vector<uint8_t> reservoir;             // main-data bytes of all frames so far, in order
  if (bad_begin) *bad_begin = 0;
  size_t pos = offset;
  while (pos + 4 <= bytes.size()) {
    bit_reader r{bytes.data() + pos};
    read_frame f{};
    f.offset = pos;
    f.sync = static_cast<int>(r.get(12));
    // MPEG-2.5 clears the twelfth sync bit, so 0xFFE is accepted as well and later selects the
    // third rate row.
    if (f.sync != 0xFFF && f.sync != 0xFFE) break;
    f.id = r.get(1);
    f.layer = r.get(2);
    f.protection = r.get(1);
    f.bitrate_index = r.get(4);
    f.rate_index = r.get(2);
    f.padding = r.get(1);
    f.private_bit = r.get(1);
    f.mode = r.get(2);
    f.mode_ext = r.get(2);
    f.copyright = r.get(1);
    f.original = r.get(1);
    f.emphasis = r.get(2);
    // Layer III is coded as 1. Bitrate index 15 and rate index 3 have no table entry, so they must
    // be rejected before the lookups below.
    if (f.layer != 1 || f.bitrate_index == 15 || f.rate_index == 3) break;
    const int row = f.id ? 0 : (f.sync == 0xFFE ? 2 : 1);
    f.rate = RATES[row][f.rate_index];
    const int kbps = f.id ? KBPS_MPEG1[f.bitrate_index] : KBPS_MPEG2[f.bitrate_index];
    // Integer division drops the fraction: 144000 * 128 / 44100 gives 417 bytes, or 418 with
    // padding. The lower versions carry half the samples per frame, hence 72000.
    f.frame_len = (f.id ? 144000 : 72000) * kbps / f.rate + f.padding;
    f.channels = f.mode == 3 ? 1 : 2;
    f.granules = f.id ? 2 : 1;
    f.crc_word = f.protection ? -1 : static_cast<int>(r.get(16));
    f.main_data_begin = r.get(f.id ? 9 : 8);
    // MPEG-1 has 5 private bits for mono and 3 for stereo; the lower versions have 1 and 2, which
    // equals the channel count.
    f.private_bits = r.get(f.id ? (f.channels == 1 ? 5 : 3) : f.channels);
    if (f.id) {
      for (int ch = 0; ch < f.channels; ++ch) {
        for (int b = 0; b < 4; ++b) f.scfsi[ch][b] = r.get(1);
      }
    }
    for (int gr = 0; gr < f.granules; ++gr) {
      for (int ch = 0; ch < f.channels; ++ch) {
        read_granule& g = f.gr[gr][ch];
        g.part2_3_length = r.get(12);
        g.big_values = r.get(9);
        g.global_gain = r.get(8);
        g.scalefac_compress = r.get(f.id ? 4 : 9);
        g.window_switching = r.get(1);
        // Both branches consume 22 bits, so a granule has the same size either way. Fields the
        // chosen branch does not read stay 0 from the value-initialized frame.
        if (g.window_switching) {
          g.block_type = r.get(2);
          g.mixed_block = r.get(1);
          for (int i = 0; i < 2; ++i) g.table_select[i] = r.get(5);
          for (int i = 0; i < 3; ++i) g.subblock_gain[i] = r.get(3);
        } else {
          for (int i = 0; i < 3; ++i) g.table_select[i] = r.get(5);
          g.region0_count = r.get(4);
          g.region1_count = r.get(3);
        }
        g.preflag = f.id ? static_cast<int>(r.get(1)) : 0;
        g.scalefac_scale = r.get(1);
        g.count1table = r.get(1);
      }
    }
    // For MPEG-1 stereo without CRC this is 32 + 20 + 4 * 59 = 288 bits, or 36 bytes.
    f.sideinfo_len = static_cast<int>(r.bit / 8);
    if (f.frame_len <= 0 || pos + static_cast<size_t>(f.frame_len) > bytes.size()) break;
    // Main data: starts main_data_begin bytes back in the earlier frames' main-data area.
    int bits = 0;
    for (int gr = 0; gr < f.granules; ++gr) {
      for (int ch = 0; ch < f.channels; ++ch) bits += f.gr[gr][ch].part2_3_length;
    }
    // Must be computed before this frame's bytes are appended, since main_data_begin counts back
    // from the end of the earlier frames' data. With 1000 bytes gathered and a value of 100, the
    // data starts at 900.
    const size_t start = reservoir.size() >= static_cast<size_t>(f.main_data_begin) ? reservoir.size() - f.main_data_begin : 0;
    if (reservoir.size() < static_cast<size_t>(f.main_data_begin) && bad_begin) ++*bad_begin;
    // Headers and side information are left out, because main_data_begin does not count them.
    reservoir.insert(reservoir.end(), bytes.begin() + pos + f.sideinfo_len, bytes.begin() + pos + f.frame_len);
    const size_t len = std::min<size_t>((bits + 7) / 8, reservoir.size() - start);
    f.main_data.assign(reservoir.begin() + start, reservoir.begin() + start + len);
    frames.push_back(std::move(f));
    pos += frames.back().frame_len;
  }
  return frames;
}

decoded decode_mpg123(const std::vector<uint8_t>& mp3, bool gapless) {
  decoded d;
  static bool initialized = [] { mpg123_init(); return true; }();
  (void)initialized;
  int err = 0;
  mpg123_handle* h = mpg123_new(nullptr, &err);
  mpg123_param(h, MPG123_FLAGS, gapless ? MPG123_GAPLESS : 0, 0);
  // Clearing all formats and then allowing only signed 16-bit output is what makes the int16_t
  // view of the output buffer below valid.
  mpg123_format_none(h);
  for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L}) {
    mpg123_format(h, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  mpg123_open_feed(h);
  // libmpg123 reports the problems it repairs or conceals on standard error; count them there.
  std::fflush(stderr);
  FILE* log = std::tmpfile();
  const int saved_stderr = dup(2);
  // Redirects the descriptor itself, so text the library prints through its own stderr calls is
  // caught too. The saved duplicate restores it afterwards.
  dup2(fileno(log), 2);
  std::vector<unsigned char> out(1 << 16);
  size_t done = 0;
  int ret = mpg123_decode(h, mp3.data(), mp3.size(), out.data(), out.size(), &done);
  for (;;) {
    if (ret == MPG123_NEW_FORMAT) {
      long rate;
      int channels, enc;
      mpg123_getformat(h, &rate, &channels, &enc);
      d.rate = static_cast<int>(rate);
      d.channels = channels;
    } else if (ret == MPG123_ERR) {
      ++d.errors;
      break;
    }
    const int16_t* s = reinterpret_cast<const int16_t*>(out.data());
    // Samples are appended before the end test because the call that reports the need for more
    // input can still deliver output.
    d.pcm.insert(d.pcm.end(), s, s + done / 2);
    if (ret == MPG123_NEED_MORE || ret == MPG123_DONE) break;
    // The whole stream was fed by the first call; these calls only drain what is left.
    ret = mpg123_decode(h, nullptr, 0, out.data(), out.size(), &done);
  }
  // Frames that libmpg123 had to repair or conceal show up as errors of the decoder state.
  long val = 0;
  double fval = 0;
  if (mpg123_getstate(h, MPG123_FRANKENSTEIN, &val, &fval) == MPG123_OK && val) ++d.errors;
  d.frames = static_cast<int>(mpg123_framepos(h));
  // Pushes buffered text into the log before descriptor 2 points back to the real standard error.
  std::fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  // Descriptor 2 shared the log's file offset, which now stands behind the written text.
  std::rewind(log);
  char line[1024];
  while (std::fgets(line, sizeof line, log)) {
    if (std::strstr(line, "error") || std::strstr(line, "warning") || std::strstr(line, "Error")) ++d.errors;
    std::fputs(line, stderr);
  }
  std::fclose(log);
  mpg123_delete(h);
  return d;
}

decoded decode_mad(const std::vector<uint8_t>& mp3) {
  decoded d;
  mad_stream stream;
  mad_frame frame;
  mad_synth synth;
  mad_stream_init(&stream);
  mad_frame_init(&frame);
  mad_synth_init(&synth);
  // libmad needs MAD_BUFFER_GUARD zero bytes after the last frame to decode it.
  // An ID3v2 tag in front is skipped here; libmad itself only resynchronizes past it.
  size_t skip = 0;
  if (mp3.size() >= 10 && mp3[0] == 'I' && mp3[1] == 'D' && mp3[2] == '3') {
    // The tag size holds 7 bits per byte and excludes the 10-byte tag header: size bytes 0, 0, 2,
    // 1 mean 257, so 267 bytes are skipped.
    skip = 10 + ((mp3[6] & 0x7F) << 21 | (mp3[7] & 0x7F) << 14 | (mp3[8] & 0x7F) << 7 | (mp3[9] & 0x7F));
  }
  std::vector<uint8_t> buf(mp3.begin() + std::min(skip, mp3.size()), mp3.end());
  // Length without the guard bytes, used below to tell a real decoding error from an attempt to
  // read the guard as a frame.
  const size_t length = buf.size();
  buf.resize(buf.size() + MAD_BUFFER_GUARD, 0);
  mad_stream_buffer(&stream, buf.data(), buf.size());
  for (;;) {
    if (mad_frame_decode(&frame, &stream) != 0) {
      if (stream.error == MAD_ERROR_BUFLEN) break;
      // The guard bytes after the last frame are not a frame.
      if (stream.this_frame >= buf.data() + length) break;
      ++d.errors;
      if (!MAD_RECOVERABLE(stream.error)) break;
      continue;
    }
    ++d.frames;
    mad_synth_frame(&synth, &frame);
    d.rate = static_cast<int>(synth.pcm.samplerate);
    d.channels = synth.pcm.channels;
    for (unsigned i = 0; i < synth.pcm.length; ++i) {
      for (int c = 0; c < d.channels; ++c) {
        mad_fixed_t v = synth.pcm.samples[c][i];
        // Adds half of a 16-bit step so that the shift rounds. Clipping follows, since rounding
        // can push a value past full scale: MAD_F_ONE - 1 becomes 32767 and -MAD_F_ONE becomes
        // -32768.
        v += 1L << (MAD_F_FRACBITS - 16);
        if (v >= MAD_F_ONE) v = MAD_F_ONE - 1;
        if (v < -MAD_F_ONE) v = -MAD_F_ONE;
        d.pcm.push_back(static_cast<int16_t>(v >> (MAD_F_FRACBITS + 1 - 16)));
      }
    }
  }
  mad_synth_finish(&synth);
  mad_frame_finish(&frame);
  mad_stream_finish(&stream);
  return d;
}

}  // namespace bt
