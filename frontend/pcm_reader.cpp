/*
 * Turns input audio into blocks of full-scale 32-bit samples, one array per channel, and trims
 * both ends of the stream. input_read_frame drives it: read_samples fetches a block from the MPEG
 * decoder or through read_pcm_ints, fifo_put queues it without the start skip, and fifo_get hands
 * out what is not held back. Skip, hold-back and queued samples all live in the source's fifo.
 * compute_trimming has to run after fifo_reset, which zeroes both limits, and before the first
 * frame is read.
 */
#include "frontend/pcm_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/encoder_params.h"

namespace {

// Decoder delay of layer I and II input, and of layer III input (samples).
constexpr int LAYER12_DECODER_DELAY = 241;
constexpr int LAYER3_DECODER_DELAY = 529;

// Room for one full block of interleaved stereo. read_pcm_ints clamps its count to this, so the
// scratch array in read_samples cannot overrun.
constexpr int PCM_SCRATCH_SAMPLES = 2 * INPUT_FRAME_SAMPLES;

}  // namespace

int32_t float_sample_to_int(float x) {
  // NaN fails both range tests below and would reach the integer cast, which is undefined for it.
  if (std::isnan(x)) return 0;
  // 1.0 would scale to 2147483648, one more than int32_t can hold, so it is caught before scaling.
  if (x >= 1.0f) return 2147483647;
  if (x <= -1.0f) return -2147483647 - 1;
  // Done in double because a float's 24-bit mantissa would lose the added 0.5 on large samples.
  double scaled = static_cast<double>(x) * 2147483648.0;
  return static_cast<int32_t>(x >= 0 ? scaled + 0.5 : scaled - 0.5);
}

void widen_samples(const uint8_t* bytes, int32_t* out, int b, int count, int flag, int float_samples) {
  // From the last sample to the first, so that 4-byte results never overwrite unread input when
  // `out` and `bytes` share the buffer.
  for (int i = count - 1; i >= 0; --i) {
    const uint8_t* p = bytes + static_cast<size_t>(i) * b;
    uint32_t v = 0;
    switch (b) {
      case 1:
        // Removing the 128 offset makes the sample signed, and the added 0x7F0000 fills part of
        // the lower bits: 0x00 gives 0x807F0000, 0x80 gives 0x007F0000 and 0xFF gives 0x7F7F0000.
        v = flag ? (static_cast<uint32_t>(p[0] - 128) << 24) + 0x7F0000u : static_cast<uint32_t>(p[0]) << 24;
        break;
      case 2:
        v = flag ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) : (uint32_t{p[1]} << 24) | (uint32_t{p[0]} << 16);
        break;
      case 3:
        v = flag ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8)
                 : (uint32_t{p[2]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[0]} << 8);
        break;
      default:
        v = flag ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
                 : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
        break;
    }
    if (float_samples) {
      float x;
      // The switch has already put the four bytes in numeric order, so copying the bits works for
      // either file byte order; memcpy avoids an aliasing violation.
      std::memcpy(&x, &v, sizeof x);
      out[i] = float_sample_to_int(x);
    } else {
      out[i] = static_cast<int32_t>(v);
    }
  }
}

int unpack_samples(sample_source* source, int32_t* buffer, int b, int count, int flag) {
  if (b < 1 || b > 4 || count <= 0) return 0;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer);
  // The buffer must hold count 32-bit entries even when b is smaller, since widening expands in
  // place. fread counts whole samples only, so a cut-off last one is ignored.
  int got = static_cast<int>(std::fread(bytes, static_cast<size_t>(b), static_cast<size_t>(count), source->file));
  widen_samples(bytes, buffer, b, got, flag, source->float_samples);
  return got;
}

int read_pcm_ints(sample_source* source, int32_t* buffer, int count) {
  const int bits = source->bits_per_sample;
  const int b = bits / 8;
  int flag;
  if (bits == 8) {
    flag = source->unsigned_8bit;
  } else if (bits == 16 || bits == 24 || bits == 32) {
    if (source->options.raw_signedness == 0) {
      input_error(source, "Unsigned input only supported with bitwidth 8\n");
      return -1;
    }
    // Either setting alone selects big-endian; both together cancel out.
    flag = (source->options.raw_big_endian != 0) ^ (source->swap_bytes != 0);
  } else {
    input_error(source, "Only 8, 16, 24 and 32 bit input files supported \n");
    return -1;
  }
  count = std::clamp(count, 0, PCM_SCRATCH_SAMPLES);
  int n = unpack_samples(source, buffer, b, count, flag);
  // A short fread count looks the same at the end of the file and after a failure; only ferror
  // tells them apart.
  if (std::ferror(source->file)) {
    input_error(source, "Error reading input file\n");
    return -1;
  }
  return n;
}

int read_samples(sample_source* source, encoder_params* params, int32_t* left, int32_t* right) {
  const int channels = get_input_channels(params);
  if (channels < 1 || channels > 2) {
    input_error(source, "Unsupported number of channels: %u\n", static_cast<unsigned>(channels));
    return -1;
  }
  // One encoder frame per channel; before initialization the frame size may not be known yet.
  int wanted = get_frame_samples(params);
  if (wanted <= 0 || wanted > INPUT_FRAME_SAMPLES) wanted = INPUT_FRAME_SAMPLES;

  const int type = source->options.input_type;
  const bool mpeg = type >= INPUT_MP1 && type <= INPUT_MPEG_ANY;
  // The header's own count limits the read (the encoder's expected count is the trimmed one).
  const uint32_t expected = mpeg ? source->mpeg_total_samples : source->header_samples;
  if (source->header_known) {
    // The comparison comes first because the unsigned subtraction would wrap once samples_read
    // passes the expected count.
    uint32_t remaining = source->samples_read >= expected ? 0 : expected - source->samples_read;
    // With 2500 samples in a PCM header and 1152 wanted, successive reads ask for 1152, 1152, 196
    // and then 0. A header count of 0 sets no limit.
    if (remaining < static_cast<uint32_t>(wanted) && expected != 0) wanted = static_cast<int>(remaining);
  }

  int n;
  if (mpeg) {
    int16_t l16[INPUT_FRAME_SAMPLES], r16[INPUT_FRAME_SAMPLES];
    n = read_mpeg_frame(source, params, l16, r16);
    if (n < 0) return n;
    n = std::min(n, INPUT_FRAME_SAMPLES);
    for (int i = 0; i < n; ++i) {
      // Multiplying moves the sample into the upper 16 bits without shifting a negative value;
      // -32768 becomes exactly the int32_t minimum.
      left[i] = l16[i] * 65536;
      right[i] = channels == 2 ? r16[i] * 65536 : 0;
    }
  } else {
    int32_t scratch[PCM_SCRATCH_SAMPLES];
    int got = read_pcm_ints(source, scratch, wanted * channels);
    if (got < 0) return got;
    n = got / channels;  // a trailing incomplete sample frame is dropped
    if (channels == 2) {
      for (int i = 0; i < n; ++i) {
        left[i] = scratch[2 * i];
        right[i] = scratch[2 * i + 1];
      }
    } else {
      std::memcpy(left, scratch, sizeof(int32_t) * static_cast<size_t>(n));
      std::memset(right, 0, sizeof(int32_t) * static_cast<size_t>(n));
    }
  }
  // Counted per channel and before trimming, to match the count it is compared with.
  if (expected != SAMPLES_UNKNOWN) source->samples_read += static_cast<uint32_t>(n);
  return n;
}

void fifo_reset(sample_fifo* fifo) {
  fifo->element_size = 4;
  fifo->count = 0;
  fifo->skip_remaining = 0;
  fifo->hold_back = 0;
}

// A negative n, which is a read error, leaves the queue as it is. The skip may span several calls:
// with 1681 to skip and blocks of 1152, the first block is dropped whole, leaving 529, and the
// second adds 623 samples.
int fifo_put(sample_fifo* fifo, int n, const int32_t* left, const int32_t* right) {
  if (n >= 0) {
    if (fifo->skip_remaining >= n) {
      fifo->skip_remaining -= n;
    } else {
      const int skip = fifo->skip_remaining;
      const int added = n - skip;
      const size_t needed = static_cast<size_t>(fifo->count) + static_cast<size_t>(added);
      // The vectors only grow, and both together, so testing one is enough. The valid samples are
      // given by count, not by size().
      if (fifo->left.size() < needed) {
        fifo->left.resize(needed);
        fifo->right.resize(needed);
      }
      std::memcpy(fifo->left.data() + fifo->count, left + skip, sizeof(int32_t) * static_cast<size_t>(added));
      std::memcpy(fifo->right.data() + fifo->count, right + skip, sizeof(int32_t) * static_cast<size_t>(added));
      fifo->count += added;
      fifo->skip_remaining = 0;
    }
  }
  return fifo->count - fifo->hold_back;
}

int fifo_get(sample_fifo* fifo, int max, int32_t* left, int32_t* right, int available) {
  const int m = std::min({max, available, fifo->count});
  // available is zero or negative while the queue holds no more than the hold-back; nothing is
  // copied then.
  if (m <= 0) return m;
  const size_t bytes = sizeof(int32_t) * static_cast<size_t>(m);
  std::memcpy(left, fifo->left.data(), bytes);
  std::memcpy(right, fifo->right.data(), bytes);
  fifo->count -= m;
  const size_t rest = sizeof(int32_t) * static_cast<size_t>(fifo->count);
  // The remaining samples move to the front so that reading starts at index 0 again; the ranges
  // can overlap, hence memmove.
  std::memmove(fifo->left.data(), fifo->left.data() + m, rest);
  std::memmove(fifo->right.data(), fifo->right.data() + m, rest);
  return m;
}

int input_read_frame(sample_source* source, encoder_params* params, int32_t pcm[2][INPUT_FRAME_SAMPLES]) {
  int n, available;
  // A block swallowed by the start skip or the hold-back would look like the end of input to the
  // caller, so reading goes on until something is available or the source ends. After the end, n
  // is 0 and repeated calls drain the queue.
  do {
    n = read_samples(source, params, pcm[0], pcm[1]);
    available = fifo_put(&source->fifo, n, pcm[0], pcm[1]);
  } while (available <= 0 && n > 0);
  if (n < 0) return n;
  // Swapping only exchanges the destinations; pcm can be reused because fifo_put has already
  // copied its contents.
  int got = source->options.swap_channels
                ? fifo_get(&source->fifo, INPUT_FRAME_SAMPLES, pcm[1], pcm[0], available)
                : fifo_get(&source->fifo, INPUT_FRAME_SAMPLES, pcm[0], pcm[1], available);
  // Nothing left beyond the held-back samples is the end of the input, not an error.
  return got < 0 ? 0 : got;
}

void compute_trimming(sample_source* source, encoder_params* params, int delay, int padding) {
  const input_options& opt = source->options;
  // Sums are formed in 64 bits: a --decode-mp3delay near the int limit must not wrap around.
  const int64_t base = opt.mp3_delay_override_set ? opt.mp3_delay_override : 0;
  int64_t skip = base, hold = 0;
  switch (opt.input_type) {
    case INPUT_MP1:
    case INPUT_MP2:
      skip = base + LAYER12_DECODER_DELAY;
      break;
    case INPUT_MP3:
      // A non-zero override replaces the stream's own delay and padding, and nothing is held back.
      // An override of 0 acts as if none were set.
      if (base != 0) {
        skip = base + LAYER3_DECODER_DELAY;
      } else {
        // A delay of 576 and padding of 1000 give a skip of 1105 and a hold-back of 471: the
        // decoder's 529 samples lengthen the start and use up part of the padding.
        if (delay >= 0) skip = int64_t{delay} + LAYER3_DECODER_DELAY;
        if (padding >= 0) hold = int64_t{padding} - LAYER3_DECODER_DELAY;
        if (delay < 0 && padding >= 0) skip = 0;
        if (delay < 0 && padding < 0) skip = int64_t{get_encoder_delay(params)} + LAYER3_DECODER_DELAY;
      }
      break;
    default:
      break;
  }
  // Negative results, such as the hold-back for padding below 529 or a negative override, become
  // 0.
  source->fifo.skip_remaining = static_cast<int>(std::clamp<int64_t>(skip, 0, INT32_MAX));
  source->fifo.hold_back = static_cast<int>(std::clamp<int64_t>(hold, 0, INT32_MAX));
}
