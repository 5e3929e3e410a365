// Stream buffering and framing: the chunk queue, header search, the three frame stages and the
// caller-facing decode calls.
#include "decoder/frame_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder/decoder_internal.h"
#include "decoder/decoder_tables.h"

namespace {

// Turns a byte stream fed in pieces of any size into PCM, at most one frame per call. Input is
// copied to a queue of chunks, from which the core takes a header, side information and data in
// three stages; their done flags let a call stop for lack of bytes and the next one continue
// there. Frame bodies go into two areas that swap at each header, so the previous frame stays
// available to the Layer III reservoir. The public calls wrap the core and split its interleaved
// output by channel.
void default_report(const char* format, va_list args) {
  std::vfprintf(stderr, format, args);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// Queue.

constexpr int MIN_CHUNK_CAPACITY = 4096;

// Copies the bytes, so the caller may reuse its buffer after the call. Lengths above 2^30 are
// refused, which keeps the casts to int below in range.
int add_chunk(frame_decoder* d, const unsigned char* bytes, size_t length) {
  if (length > static_cast<size_t>(1) << 30) return DECODE_ERROR;
  // Small additions go into the newest chunk while it has room, so that feeding a few bytes per
  // call does not build a long list of tiny chunks.
  input_chunk* last = d->newest;
  // Room is measured behind size, so bytes already read from the front of a chunk are not
  // reclaimed until the whole chunk is freed.
  if (last && last->capacity - last->size >= static_cast<int>(length)) {
    std::memcpy(last->bytes + last->size, bytes, length);
    last->size += static_cast<int>(length);
    d->buffered += static_cast<int>(length);
    return DECODE_OK;
  }
  auto* chunk = static_cast<input_chunk*>(std::malloc(sizeof(input_chunk)));
  if (!chunk) {
    decoder_report(d->error_sink, "ruvo: addbuf() Out of memory!\n");
    return DECODE_ERROR;
  }
  // A 100-byte piece still gets a 4096-byte chunk, which then has room for 39 more pieces of that
  // size.
  size_t capacity = length < MIN_CHUNK_CAPACITY ? MIN_CHUNK_CAPACITY : length;
  chunk->bytes = static_cast<unsigned char*>(std::malloc(capacity));
  if (!chunk->bytes) {
    std::free(chunk);
    return DECODE_ERROR;
  }
  std::memcpy(chunk->bytes, bytes, length);
  chunk->size = static_cast<int>(length);
  chunk->capacity = static_cast<int>(capacity);
  chunk->pos = 0;
  chunk->next = nullptr;
  chunk->prev = d->newest;
  if (d->newest) d->newest->next = chunk;
  d->newest = chunk;
  if (!d->oldest) d->oldest = chunk;
  d->buffered += static_cast<int>(length);
  return DECODE_OK;
}

// Needs a non-empty queue. When the last chunk goes, newest must be cleared too, or add_chunk
// would append to freed memory.
void drop_oldest(frame_decoder* d) {
  input_chunk* c = d->oldest;
  d->oldest = c->next;
  if (d->oldest)
    d->oldest->prev = nullptr;
  else
    d->newest = nullptr;
  std::free(c->bytes);
  std::free(c);
}

// Takes one byte from the queue. Reading with nothing queued marks the decoder failed and gives 0
// (the size checks before every read keep this from happening).
unsigned char read_byte(frame_decoder* d) {
  while (d->oldest && d->oldest->pos >= d->oldest->size) drop_oldest(d);
  if (!d->oldest) {
    // Reported once per core call, because decode_core clears read_failed when it starts.
    if (!d->read_failed) decoder_report(d->error_sink, "ruvo: Fatal error! tried to read past mp buffer\n");
    d->read_failed = 1;
    return 0;
  }
  unsigned char b = d->oldest->bytes[d->oldest->pos++];
  // buffered falls as consumed rises, so their sum stays the stream position of the queue's end.
  d->buffered--;
  d->consumed++;
  // Freeing a used-up chunk at once means that an empty queue has a null oldest.
  if (d->oldest->pos >= d->oldest->size) drop_oldest(d);
  return b;
}

// Moves n bytes from the queue into the current main area at `offset`; bytes that would fall
// outside the area are consumed and dropped.
void copy_to_area(frame_decoder* d, int n, int offset) {
  unsigned char* area = d->main_space[d->space_index];
  for (int i = 0; i < n; ++i) {
    unsigned char b = read_byte(d);
    int at = offset + i;
    if (at >= 0 && at < MAIN_AREA_SIZE) area[at] = b;
  }
}

// Goes through read_byte so that the counters stay right and used-up chunks are freed. A count of
// zero or less does nothing.
void skip_bytes(frame_decoder* d, int n) {
  for (int i = 0; i < n; ++i) read_byte(d);
}

// ---------------------------------------------------------------------------------------------
// Headers.

int expected_layer(const frame_decoder* d) { return d->header.layer; }

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Tests the 11 sync bits and refuses the reserved codes of the layer, bitrate, sample rate and
// emphasis fields. Layer 0 accepts any layer, which is the state of a new decoder; after the first
// header the layer has to match.
bool header_check(uint32_t h, int layer) {
  if ((h & 0xffe00000u) != 0xffe00000u) return false;
  int lay = 4 - static_cast<int>((h >> 17) & 3);
  if (lay == 4) return false;
  if (layer != 0 && lay != layer) return false;
  if (((h >> 12) & 0xf) == 0xf) return false;
  if (((h >> 10) & 0x3) == 0x3) return false;
  if ((h & 0x3) == 2) return false;
  return true;
}

// Expects a word that header_check has accepted, since reserved codes would give table indexes
// with no meaning.
void decode_header_fields(uint32_t h, frame_header* f) {
  if (h & (1u << 20)) {
    f->lsf = (h & (1u << 19)) ? 0 : 1;
    f->mpeg25 = 0;
  } else {
    f->lsf = 1;
    f->mpeg25 = 1;
  }
  f->layer = 4 - static_cast<int>((h >> 17) & 3);
  int rate_bits = static_cast<int>((h >> 10) & 3);
  // Indexes 0 to 2 are MPEG-1, 3 to 5 MPEG-2 and 6 to 8 MPEG-2.5.
  f->sample_rate_index = f->mpeg25 ? 6 + rate_bits : rate_bits + 3 * f->lsf;
  // The header bit is inverted: 0 means that a CRC word follows.
  f->crc = ((h >> 16) & 1) ? 0 : 1;
  f->bitrate_index = static_cast<int>((h >> 12) & 0xf);
  f->padding = static_cast<int>((h >> 9) & 1);
  f->private_bit = static_cast<int>((h >> 8) & 1);
  f->mode = static_cast<int>((h >> 6) & 3);
  f->mode_extension = static_cast<int>((h >> 4) & 3);
  f->copyright = static_cast<int>((h >> 3) & 1);
  f->original = static_cast<int>((h >> 2) & 1);
  f->emphasis = static_cast<int>(h & 3);
  f->channels = f->mode == 3 ? 1 : 2;
  f->single = -1;
  int rate = SAMPLE_RATES[f->sample_rate_index];
  int kbps = BITRATE_KBPS[f->lsf][f->layer - 1][f->bitrate_index];
  switch (f->layer) {
    case 1:
      f->frame_size = kbps == 0 ? 0 : (kbps * 12000 / rate + f->padding) * 4 - 4;
      break;
    case 2:
      f->frame_size = kbps == 0 ? 0 : kbps * 144000 / rate + f->padding - 4;
      break;
    default:
      // An lsf frame holds 576 samples, not 1152, so doubling the rate halves its size. For
      // MPEG-1, 128 kbps at 44100 Hz gives 417 - 4 = 413 bytes without padding.
      f->frame_size = kbps == 0 ? 0 : kbps * 144000 / (rate << f->lsf) + f->padding - 4;
      break;
  }
  if (f->layer != 3) {
    f->down_sample = 0;
    f->down_sample_sblimit = 32;
    layer2_select_table(f);
  }
}

// Peeks n queued bytes starting `skip` bytes in, into out. Returns false when too few are queued.
bool peek_bytes(const frame_decoder* d, int skip, int n, unsigned char* out) {
  int got = 0;
  for (input_chunk* c = d->oldest; c && got < n; c = c->next) {
    int avail = c->size - c->pos;
    // skip shrinks by each chunk passed over until the start lies inside one; after that, copying
    // begins at the front of each chunk.
    if (skip >= avail) {
      skip -= avail;
      continue;
    }
    for (int i = c->pos + skip; i < c->size && got < n; ++i) out[got++] = c->bytes[i];
    skip = 0;
  }
  return got == n;
}

// Bitrate, padding and the kind of two-channel mode may change from frame to frame, so they are
// not compared. The layer is left to header_check.
bool same_stream_shape(const frame_header& a, const frame_header& b) {
  return (a.channels == 1) == (b.channels == 1) && a.lsf == b.lsf && a.mpeg25 == b.mpeg25 &&
         a.sample_rate_index == b.sample_rate_index;
}

// Scans the queued bytes for a header without consuming them. With `match` the header must agree
// with the current one in channel count, version and sample rate, or else be confirmed by a second
// header of its own kind right after its frame (the stream changed its format there). Returns the
// bytes before the header, or -1; *first_candidate (may be null) receives the position of the first
// window that passes the header check (-1 when none does).
int sync_queue(frame_decoder* d, bool match, int* first_candidate = nullptr) {
  // Bytes before `start` were searched by an earlier call that found nothing and left no header
  // waiting for confirmation there; only the last three are looked at again to fill the window.
  int64_t start64 = d->scan_resume - d->consumed;
  // scan_resume is a stream position, and taking off consumed turns it into a queue offset: 5000
  // with 4800 consumed gives 200. A position outside the queue means searching from the front.
  int start = start64 > 0 && start64 < d->buffered ? static_cast<int>(start64) : 0;
  int begin = start > 3 ? start - 3 : 0;
  int pending = -1;  // first header whose confirmation needs bytes not queued yet
  uint32_t window = 0;
  int seen = 0;
  int skip = begin;
  if (first_candidate) *first_candidate = -1;
  for (input_chunk* c = d->oldest; c; c = c->next) {
    int i = c->pos;
    if (skip > 0) {
      int avail = c->size - c->pos;
      if (skip >= avail) {
        skip -= avail;
        seen += avail;
        continue;
      }
      i += skip;
      seen += skip;
      skip = 0;
    }
    for (; i < c->size; ++i) {
      window = (window << 8) | c->bytes[i];
      ++seen;
      // Until four bytes have been shifted in, the window still holds its initial zeros.
      if (seen < begin + 4) continue;
      if (!header_check(window, expected_layer(d))) continue;
      // seen includes the current byte, so a header completed by the fourth queued byte starts at
      // 0.
      int at = seen - 4;
      if (first_candidate && *first_candidate < 0) *first_candidate = at;
      if (!match) return at;
      frame_header f{};
      decode_header_fields(window, &f);
      if (same_stream_shape(f, d->header)) return at;
      // A free-format header states no length, so there is no known place to look for the
      // confirming one.
      if (f.frame_size <= 0) continue;
      unsigned char next[4];
      if (!peek_bytes(d, at + 4 + f.frame_size, 4, next)) {
        // Only the earliest unconfirmed header is remembered, and the scan goes on because a later
        // one may match at once.
        if (pending < 0) pending = at;
        continue;
      }
      uint32_t h2 = be32(next);
      if (!header_check(h2, expected_layer(d))) continue;
      frame_header f2{};
      decode_header_fields(h2, &f2);
      if (same_stream_shape(f, f2)) return at;
    }
  }
  // With a header pending at offset 40 the next scan begins there, so that it is tested again when
  // more bytes have arrived.
  int resume = pending >= 0 ? pending : (seen > 3 ? seen - 3 : 0);
  d->scan_resume = d->consumed + resume;
  return -1;
}

// Reads a Xing/Info frame from the first XING_PROBE_BYTES bytes of a frame. Returns true when
// the frame carries one; frames, delay, padding and the frame length (without padding) are set.
bool parse_xing(const unsigned char* b, int* frames, int* delay, int* padding, int* frame_length) {
  if (((b[1] >> 1) & 3) != 1) return false;  // Layer III only
  int is_mpeg1 = (b[1] >> 3) & 1;
  int rate_bits = (b[2] >> 2) & 3;
  if (rate_bits == 3) return false;
  // A high nibble of 0xe means header bit 20 is clear, which decode_header_fields also takes as
  // MPEG-2.5.
  int rate_index = (b[1] & 0xf0) == 0xe0 ? 6 + rate_bits : rate_bits + (is_mpeg1 ? 0 : 3);
  int rate = SAMPLE_RATES[rate_index];
  int bitrate_index = (b[2] >> 4) & 0xf;
  if (bitrate_index == 15) return false;
  int kbps = BITRATE_KBPS[is_mpeg1 ? 0 : 1][2][bitrate_index];
  bool mono = ((b[3] >> 6) & 3) == 3;
  // The tag follows the 4 header bytes and the side information: 4 + 32 = 36 for MPEG-1 stereo, 4
  // + 17 = 21 for MPEG-1 mono or MPEG-2 stereo, 4 + 9 = 13 for MPEG-2 mono.
  int at = is_mpeg1 ? (mono ? 21 : 36) : (mono ? 13 : 21);
  if (std::memcmp(b + at, "Xing", 4) != 0 && std::memcmp(b + at, "Info", 4) != 0) return false;
  at += 4;
  uint32_t flags = be32(b + at);
  at += 4;
  *frames = 0;
  // Each flag bit announces an optional field, and an absent field takes no room, so the position
  // moves on only for those present.
  if (flags & 1) {
    *frames = static_cast<int>(be32(b + at) & 0x7fffffff);
    at += 4;
  }
  if (flags & 2) at += 4;
  if (flags & 4) at += 100;
  if (flags & 8) at += 4;
  at += 21;
  *delay = -1;
  *padding = -1;
  if (at + 3 <= XING_PROBE_BYTES) {
    // Two 12-bit values share three bytes: 0x24 0x05 0x28 gives a delay of 0x240 = 576 and a
    // padding of 0x528 = 1320. Values above 3000 are stored as -1.
    int dl = (b[at] << 4) + (b[at + 1] >> 4);
    int pd = ((b[at + 1] & 0x0f) << 8) + b[at + 2];
    *delay = (dl >= 0 && dl <= 3000) ? dl : -1;
    *padding = (pd >= 0 && pd <= 3000) ? pd : -1;
  }
  // The length includes the header: 2 * 72000 * 128 / 44100 = 417 for MPEG-1. A bitrate index of 0
  // gives 0, which is raised to 1.
  int length = rate > 0 ? (is_mpeg1 + 1) * 72000 * kbps / rate : 0;
  *frame_length = length < 1 ? 1 : length;
  return true;
}

// The CRC word counts as side information because it is copied into the area together with it and
// read from there.
int layer3_side_bytes(const frame_header& h) {
  int n = h.lsf ? (h.channels == 1 ? 9 : 17) : (h.channels == 1 ? 17 : 32);
  return n + (h.crc ? 2 : 0);
}

// ---------------------------------------------------------------------------------------------
// The core: decodes at most one frame into `out`.

int decode_core(frame_decoder* d, const unsigned char* bytes, size_t length, pcm_output* out) {
  // A call without input continues with what is queued, which is how callers fetch further frames
  // from one piece.
  if (bytes && length > 0 && add_chunk(d, bytes, length) != DECODE_OK) return DECODE_ERROR;
  // The bytes are already queued when this check fails, so a retry with a larger output must not
  // pass them again.
  if (out->is_float ? out->capacity < FLOAT_FRAME_BYTES : out->capacity < PCM16_FRAME_BYTES) {
    if (out->is_float)
      decoder_report(d->error_sink, "ruvo: out space too small for unclipped mode\n");
    else
      decoder_report(d->error_sink, "ruvo: Insufficient memory for decoding buffer %d\n", out->capacity);
    return DECODE_ERROR;
  }
  d->read_failed = 0;

  // Header stage.
  if (!d->header_done) {
    int s;
    int candidate = -1;
    // Before the first finished frame, and after a resync, any valid header is accepted and may
    // turn out to be a tag frame. Otherwise it has to fit the stream so far.
    if (d->prev_frame_bytes == -1 || d->resync_pending) {
      d->resync_pending = 0;
      s = sync_queue(d, false, &candidate);
      if (s >= 0) {
        unsigned char probe[XING_PROBE_BYTES] = {};
        int probe_bytes = XING_PROBE_BYTES;
        if (d->buffered < s + XING_PROBE_BYTES) {
          // A first frame shorter than the probe holds all a tag could say once it is queued
          // whole; without this a stream of a few small frames would never decode.
          unsigned char head[4];
          frame_header f{};
          if (!peek_bytes(d, s, 4, head)) return DECODE_NEED_MORE;
          decode_header_fields(be32(head), &f);
          const int total = 4 + f.frame_size;
          if (f.frame_size <= 0 || total >= XING_PROBE_BYTES || d->buffered < s + total) return DECODE_NEED_MORE;
          probe_bytes = total;
        }
        int frames, delay, padding, frame_length;
        if (peek_bytes(d, s, probe_bytes, probe) &&
            parse_xing(probe, &frames, &delay, &padding, &frame_length)) {
          if (d->buffered >= s + frame_length) {
            d->tag_seen = 1;
            d->tag_frames = frames;
            d->tag_delay = delay;
            d->tag_padding = padding;
            // The tag's values have been stored, so its frame is dropped with the bytes before it
            // and is not decoded as audio.
            skip_bytes(d, s + frame_length);
          }
          return DECODE_NEED_MORE;
        }
      }
    } else {
      s = sync_queue(d, true, &candidate);
    }
    if (s < 0) {
      // No usable header among the queued bytes: drop what lies before the first candidate, or
      // all but the last three bytes, which may begin one.
      // A candidate still unconfirmed after two frames' worth of bytes never will be.
      int stale = d->buffered - 2 * (MAX_FRAME_BYTES + 4);
      // With 6000 bytes queued, stale is 6000 - 2 * 2884 = 232, so a candidate at 100 is given up
      // and 232 bytes are dropped. A candidate at 400 would be kept at the front of the queue.
      int drop = candidate >= 0 ? (candidate > stale ? candidate : stale) : d->buffered - 3;
      if (drop > 0) {
        // Added up across calls, so that one report covers the whole gap once a header is found.
        d->skipped_pending += drop;
        skip_bytes(d, drop);
      }
      return DECODE_NEED_MORE;
    }
    int skipped = s + d->skipped_pending;
    if (skipped > 0) {
      decoder_report(d->error_sink, "ruvo: bitstream problem, resyncing skipping %d bytes...\n", skipped);
      d->skipped_pending = 0;
      d->prev_free_format = 0;
      d->resync_pending = 1;
      if (s > 0) {
        // The areas have not swapped yet, so skipped bytes are appended to the previous frame,
        // where the next frame's reservoir may reach them. k is the number of bytes already there.
        int k = d->read_pointer - MAIN_AREA_OFFSET;
        if (k > MAX_FRAME_BYTES || k < 0) {
          decoder_report(d->error_sink, "ruvo: wordpointer trashed.  size=%i (%i)  bytes=%i \n", k,
                         MAX_FRAME_BYTES, s);
          k = 0;
          d->read_pointer = MAIN_AREA_OFFSET;
        }
        int keep = s;
        if (k + s > MAX_FRAME_BYTES) {
          // When room is short the oldest skipped bytes go, since a step back counts from the end:
          // k = 2800 and s = 200 drop 120 and keep 80.
          skip_bytes(d, k + s - MAX_FRAME_BYTES);
          keep = MAX_FRAME_BYTES - k;
        }
        copy_to_area(d, keep, d->read_pointer);
        // decoder_step_back takes prev_frame_bytes as the end of the stored data, so it has to
        // grow with the bytes appended.
        if (d->prev_frame_bytes >= 0) d->prev_frame_bytes += keep;
      }
    }
    uint32_t h = 0;
    for (int i = 0; i < 4; ++i) h = (h << 8) | read_byte(d);
    if (d->read_failed) return DECODE_ERROR;
    d->header_word = h;
    decode_header_fields(h, &d->header);
    d->header_done = 1;
    d->frame_bytes = d->header.frame_size;
    d->free_format = d->header.bitrate_index == 0;
    d->side_bytes = d->header.layer == 3 ? layer3_side_bytes(d->header) : 0;
    // From here on the finished frame lies in the other area, where decoder_step_back looks for
    // it.
    d->space_index = 1 - d->space_index;
    d->read_pointer = MAIN_AREA_OFFSET;
    d->bit_index = 0;
    // Before the first finished frame the call ends after the header, so stream information is
    // available ahead of any PCM. header_done is set, so the next call starts at the side stage.
    if (d->prev_frame_bytes == -1) return DECODE_NEED_MORE;
  }

  // Side stage.
  if (!d->side_done) {
    if (d->header.layer == 3) {
      if (d->buffered < d->side_bytes) return DECODE_NEED_MORE;
      copy_to_area(d, d->side_bytes, d->read_pointer);
      // Moves the bit position past the CRC word, which lies in front of the side information.
      if (d->header.crc) decoder_get_bits(d, 16);
      int bits = layer3_side_info(d);
      // Part of a byte counts as a whole one: 3001 bits take 376 bytes.
      d->data_bytes = bits < 0 ? 0 : (bits + 7) / 8;
      if (!d->free_format) {
        int room = d->frame_bytes - d->side_bytes;
        if (room < 0) room = 0;
        if (d->data_bytes > room) {
          decoder_report(d->error_sink, "ruvo: error audio data exceeds framesize by %d bytes\n",
                         d->data_bytes - room);
          // Without this limit the data stage would take bytes that belong to the next frame.
          d->data_bytes = room;
        }
      }
    } else {
      if (d->free_format) {
        // Free-format Layer I and II: the frame ends where the next header begins.
        int slot = d->header.layer == 1 ? 4 : 1;
        if (d->prev_free_format) {
          d->frame_bytes = d->prev_frame_bytes_no_padding + d->header.padding * slot;
        } else {
          int s = sync_queue(d, true);
          if (s < 0) return DECODE_NEED_MORE;
          d->frame_bytes = s;
          d->prev_frame_bytes_no_padding = s - d->header.padding * slot;
        }
      }
      if (d->frame_bytes < 0) d->frame_bytes = 0;
      if (d->buffered < d->frame_bytes) return DECODE_NEED_MORE;
      // Bytes above the limit stay in frame_bytes and are handled as ancillary bytes at the end.
      d->data_bytes = d->frame_bytes < MAX_FRAME_BYTES ? d->frame_bytes : MAX_FRAME_BYTES;
      d->side_bytes = 0;
    }
    d->side_done = 1;
  }

  // Data stage.
  int result = DECODE_NEED_MORE;
  if (!d->data_done) {
    // The side information is already consumed and side_done set, so the next call repeats this
    // check alone.
    if (d->buffered < d->data_bytes) return DECODE_NEED_MORE;
    // The offset is worked out afresh because reading the side information has moved read_pointer.
    copy_to_area(d, d->data_bytes, MAIN_AREA_OFFSET + d->side_bytes);
    if (d->read_failed) return DECODE_ERROR;
    out->done = 0;
    switch (d->header.layer) {
      case 1:
        if (d->header.crc) decoder_get_bits(d, 16);
        layer1_decode(d, out);
        break;
      case 2:
        if (d->header.crc) decoder_get_bits(d, 16);
        layer2_decode(d, out);
        break;
      case 3:
        layer3_decode(d, out);
        break;
      default:
        decoder_report(d->error_sink, "ruvo: invalid layer %d\n", d->header.layer);
        break;
    }
    // The layer decoders leave read_pointer wherever their reading stopped. It is set to the end
    // of the data, where ancillary and later skipped bytes are appended.
    d->read_pointer = MAIN_AREA_OFFSET + d->side_bytes + d->data_bytes;
    d->bit_index = 0;
    d->data_done = 1;
    result = DECODE_OK;
  }

  // Free-format size of a Layer III frame.
  if (d->free_format && d->header.layer == 3) {
    if (d->prev_free_format) {
      d->frame_bytes = d->prev_frame_bytes_no_padding + d->header.padding;
    } else {
      int s = sync_queue(d, true);
      if (s < 0) return result;
      // The header, side and data bytes have left the queue, so s covers just the rest of the
      // frame and the other two parts are added.
      d->frame_bytes = s + d->side_bytes + d->data_bytes;
      d->prev_frame_bytes_no_padding = d->frame_bytes - d->header.padding;
    }
  }

  // Ancillary bytes, kept for the next frame's reservoir.
  int n = d->frame_bytes - d->side_bytes - d->data_bytes;
  // If the frame's tail is not queued yet, PCM decoded in this call is still returned. data_done
  // stays set, so the next call finishes the tail without decoding the frame again.
  if (n > d->buffered) return result;
  if (n > 0) {
    if (n > MAX_ANCILLARY_KEPT) {
      // The last 512 bytes are kept because the reservoir is counted back from the frame's end: of
      // 700, the first 188 are skipped. frame_bytes shrinks as well, so that it matches what the
      // area holds.
      skip_bytes(d, n - MAX_ANCILLARY_KEPT);
      d->frame_bytes -= n - MAX_ANCILLARY_KEPT;
      n = MAX_ANCILLARY_KEPT;
    }
    copy_to_area(d, n, d->read_pointer);
    d->read_pointer += n;
    if (d->read_pointer - MAIN_AREA_OFFSET > MAX_FRAME_BYTES)
      decoder_report(d->error_sink, "ruvo: fatal error.  MAXFRAMESIZE not large enough.\n");
  }
  if (d->read_pointer > MAIN_AREA_SIZE) d->read_pointer = MAIN_AREA_SIZE;
  d->prev_frame_bytes = d->frame_bytes;
  d->prev_free_format = d->free_format;
  d->frame_bytes = 0;
  d->header_done = d->side_done = d->data_done = 0;
  if (d->read_failed) return DECODE_ERROR;
  return result;
}

int frame_samples_of(const frame_header& h) {
  if (h.layer == 1) return 384;
  if (h.layer == 2) return 1152;
  return h.lsf ? 576 : 1152;
}

void fill_info(const frame_decoder* d, mpeg_stream_info* info, int* enc_delay, int* enc_padding) {
  if (!info) return;
  info->header_seen = 0;
  // header_done is cleared after each frame, so the sizes are tested too. Until a header has been
  // read, header_seen stays 0 and the stream fields are left alone.
  if (d->header_done || d->prev_frame_bytes > 0 || d->frame_bytes > 0) {
    const frame_header& h = d->header;
    info->header_seen = 1;
    info->channels = h.channels;
    info->sample_rate = SAMPLE_RATES[h.sample_rate_index];
    info->mode = h.mode;
    info->mode_extension = h.mode_extension;
    info->frame_samples = frame_samples_of(h);
    // A measured size also gives a bitrate for free format, where the table has none. 413 bytes at
    // 44100 Hz come to 8 * 417 * 44100 / 1152000 = 127.7, rounded to 128.
    int size = d->prev_frame_bytes > 0 ? d->prev_frame_bytes : d->frame_bytes > 0 ? d->frame_bytes : -1;
    if (size > 0)
      info->bitrate_kbps = static_cast<int>(8.0 * (size + 4) * info->sample_rate /
                                                (info->frame_samples * 1000.0) + 0.5);
    else
      info->bitrate_kbps = BITRATE_KBPS[h.lsf][h.layer - 1][h.bitrate_index];
  }
  if (d->tag_frames > 0) {
    info->total_frames = d->tag_frames;
    info->total_samples = d->tag_frames * (info->frame_samples > 0 ? info->frame_samples : 0);
    if (enc_delay) *enc_delay = d->tag_delay;
    if (enc_padding) *enc_padding = d->tag_padding;
  }
}

// Splits an interleaved frame into the caller's arrays; returns samples per channel or -1.
template <typename T>
int split_output(const frame_decoder* d, const T* pcm, int bytes, T* left, T* right) {
  int channels = d->header.channels;
  int total = bytes / static_cast<int>(sizeof(T));
  if (channels == 1) {
    // Mono output is not interleaved, so it is copied whole and right is left untouched.
    if (left) std::memcpy(left, pcm, sizeof(T) * total);
    return total;
  }
  if (channels != 2) return -1;
  int n = total / 2;
  for (int i = 0; i < n; ++i) {
    if (left) left[i] = pcm[2 * i];
    if (right) right[i] = pcm[2 * i + 1];
  }
  return n;
}

// Gives -1 on an error, 0 when more input is needed, and otherwise the samples per channel. info
// is filled in all three cases, so a caller can learn the format before the first PCM.
int decode_pcm16(frame_decoder* d, const unsigned char* bytes, size_t length, int16_t* left, int16_t* right,
                 mpeg_stream_info* info, int* enc_delay, int* enc_padding) {
  if (!d) return -1;
  if (info) info->header_seen = 0;
  alignas(16) int16_t scratch[8192 / 2];
  pcm_output out{reinterpret_cast<unsigned char*>(scratch), 8192, 0, 0, 0};
  int r = decode_core(d, bytes, length, &out);
  fill_info(d, info, enc_delay, enc_padding);
  if (r == DECODE_ERROR) return -1;
  if (r == DECODE_NEED_MORE) return 0;
  return split_output(d, scratch, out.done, left, right);
}

}  // namespace

void decoder_report(report_function sink, const char* format, ...) {
  if (!sink) return;
  va_list args;
  va_start(args, format);
  sink(format, args);
  va_end(args);
}

// ---------------------------------------------------------------------------------------------
// Bit reading and the reservoir.

uint32_t decoder_get_bits(frame_decoder* d, int count) {
  if (count <= 0) return 0;
  const unsigned char* area = d->main_space[d->space_index];
  uint32_t value = 0;
  while (count > 0) {
    // At most 16 bits are taken per turn: with up to 7 bits already used in the first byte, 23 are
    // needed and the word holds 24. A count of 32 takes two turns.
    int take = count > 16 ? 16 : count;
    uint32_t word = 0;
    for (int i = 0; i < 3; ++i) {
      int at = d->read_pointer + i;
      // Positions outside the area read as zero, so a damaged length yields zero bits instead of
      // foreign memory.
      word = (word << 8) | ((at >= 0 && at < MAIN_AREA_SIZE) ? area[at] : 0u);
    }
    // With bit_index 3 and take 5, the shift and mask drop the 3 used bits, and moving right by 19
    // leaves the next 5.
    word = (word << d->bit_index) & 0xffffffu;
    value = (value << take) | (word >> (24 - take));
    int bits = d->bit_index + take;
    d->read_pointer += bits >> 3;
    d->bit_index = bits & 7;
    count -= take;
  }
  return value;
}

// A frame body starts at byte 512 of its area, which is bit position 4096.
int decoder_bit_position(const frame_decoder* d) { return d->read_pointer * 8 + d->bit_index; }

void decoder_set_bit_position(frame_decoder* d, int bit_position) {
  d->read_pointer = bit_position >> 3;
  d->bit_index = bit_position & 7;
}

int decoder_step_back(frame_decoder* d, int bytes) {
  int prev = d->prev_frame_bytes;
  // The previous area holds its frame at MAIN_AREA_OFFSET .. MAIN_AREA_OFFSET + prev.
  if ((prev < 0 && bytes > 0) || bytes < 0 || bytes > d->read_pointer ||
      (bytes > 0 && (prev - bytes < -MAIN_AREA_OFFSET || MAIN_AREA_OFFSET + prev > MAIN_AREA_SIZE))) {
    decoder_report(d->error_sink, "ruvo: Can't step back %ld bytes!\n", static_cast<long>(bytes));
    return -1;
  }
  // From 544, after 32 bytes of side information, a step of 100 leads to 444. The copy then covers
  // 444 to 543, so the side information must have been parsed before.
  d->read_pointer -= bytes;
  if (bytes > 0) {
    // The source is the end of the previous frame: with prev 413 and 100 bytes it runs from 825 to
    // 924. If bytes exceeds prev, it starts below MAIN_AREA_OFFSET.
    const unsigned char* old = d->main_space[1 - d->space_index] + MAIN_AREA_OFFSET + prev - bytes;
    std::memmove(d->main_space[d->space_index] + d->read_pointer, old, static_cast<size_t>(bytes));
  }
  d->bit_index = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Public calls.

frame_decoder* decoder_create() {
  decoder_tables_init();
  synthesis_window_init(SYNTH_SCALE);
  // calloc provides an empty queue, silent overlap and synthesis history, and layer 0, with which
  // the first header search accepts any layer.
  auto* d = static_cast<frame_decoder*>(std::calloc(1, sizeof(frame_decoder)));
  if (!d) return nullptr;
  d->tag_delay = -1;
  d->tag_padding = -1;
  // -1 marks that no frame has been finished, which the header stage and decoder_step_back test
  // for.
  d->prev_frame_bytes = -1;
  d->header.single = -1;
  d->space_index = 0;
  d->read_pointer = MAIN_AREA_OFFSET;
  d->bit_index = 0;
  d->synth_offset = 1;
  d->resync_pending = 1;
  d->error_sink = default_report;
  d->debug_sink = default_report;
  d->message_sink = default_report;
  return d;
}

// Accepts null. The chunks are freed first, as they can be reached only through the decoder.
int decoder_free(frame_decoder* decoder) {
  if (!decoder) return 0;
  while (decoder->oldest) drop_oldest(decoder);
  std::free(decoder);
  return 0;
}

// A null sink silences these reports, because decoder_report returns early on it.
void decoder_set_error_sink(frame_decoder* decoder, report_function sink) {
  if (decoder) decoder->error_sink = sink;
}
void decoder_set_debug_sink(frame_decoder* decoder, report_function sink) {
  if (decoder) decoder->debug_sink = sink;
}
void decoder_set_message_sink(frame_decoder* decoder, report_function sink) {
  if (decoder) decoder->message_sink = sink;
}

int decode_chunk(frame_decoder* decoder, const unsigned char* bytes, size_t length, int16_t* left,
                 int16_t* right, mpeg_stream_info* info) {
  return decode_pcm16(decoder, bytes, length, left, right, info, nullptr, nullptr);
}

int decode_chunk_with_info(frame_decoder* decoder, const unsigned char* bytes, size_t length,
                           int16_t* left, int16_t* right, mpeg_stream_info* info, int* enc_delay,
                           int* enc_padding) {
  return decode_pcm16(decoder, bytes, length, left, right, info, enc_delay, enc_padding);
}

int decode_chunk_float(frame_decoder* decoder, const unsigned char* bytes, size_t length, float* left,
                       float* right) {
  if (!decoder) return 0;
  // Room for 2304 floats, the 1152 stereo pairs of the largest frame and exactly the capacity the
  // core asks for.
  alignas(16) float scratch[FLOAT_FRAME_BYTES / 4];
  pcm_output out{reinterpret_cast<unsigned char*>(scratch), FLOAT_FRAME_BYTES, 0, 1, 0};
  int r = decode_core(decoder, bytes, length, &out);
  if (r == DECODE_ERROR) return -1;
  if (r == DECODE_NEED_MORE) return 0;
  return split_output(decoder, scratch, out.done, left, right);
}

int decoder_channels(const frame_decoder* decoder) {
  // header_done covers a frame in progress and prev_frame_bytes the gap between frames, when
  // header_done is 0 again.
  if (!decoder || !(decoder->header_done || decoder->prev_frame_bytes >= 0)) return 0;
  return decoder->header.channels;
}

// Testing aid: the core with an output area of the given size.
int decoder_core_for_test(frame_decoder* decoder, const unsigned char* bytes, size_t length, void* pcm,
                          int capacity, int is_float, int* produced_bytes) {
  pcm_output out{static_cast<unsigned char*>(pcm), capacity, 0, is_float, 0};
  int r = decode_core(decoder, bytes, length, &out);
  // Set whatever the result, and 0 when the call decoded no frame.
  if (produced_bytes) *produced_bytes = out.done;
  return r;
}
