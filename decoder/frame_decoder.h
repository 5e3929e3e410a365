// MPEG audio frame decoder (layers I, II and III of MPEG-1, MPEG-2 and MPEG-2.5): stream interface
// and buffering.
//
// Bytes arrive in chunks of any size; the decoder queues them, finds frame headers, consumes a
// leading Xing/Info frame (taking its frame count, encoder delay and padding), keeps the previous
// frame's main data for the Layer III bit reservoir, resynchronizes after damaged data and hands out
// one frame of PCM per call: 16-bit clipped samples or unclipped floats on the same 32767 scale.
//
// The tables and the output scratch areas are process-wide: only one decode call may run at a time
// in the process.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// A printf-style message sink (the same type the encoder's handle uses).
using report_function = void (*)(const char* format, va_list args);

// Results of the core frame decode.
constexpr int DECODE_OK = 0;         // a frame was decoded
constexpr int DECODE_NEED_MORE = 1;  // more input is needed
constexpr int DECODE_ERROR = -1;

// Samples per channel of the largest frame (Layer II, MPEG-1 Layer III); output arrays hold this many.
constexpr int DECODER_MAX_FRAME_SAMPLES = 1152;

// Stream facts reported by decode_chunk and decode_chunk_with_info.
struct mpeg_stream_info {
  int header_seen;     // 1 once a frame header has been read
  int channels;        // 1 or 2
  int sample_rate;     // Hz
  int bitrate_kbps;    // from the header, or measured from the frame size (free format)
  int mode;            // header mode field: 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  int mode_extension;
  int frame_samples;   // samples per channel per frame: 384, 576 or 1152
  int total_samples;   // samples per channel from a Xing/Info frame; -1 when unknown
  int total_frames;    // frame count from a Xing/Info frame; 0 when there is none
};

struct frame_decoder;

// Creates a decoder; builds the shared tables on the first call in the process. Returns null when
// memory runs out.
frame_decoder* decoder_create();

// Frees every queued chunk and the decoder. Returns 0; a null decoder is ignored.
int decoder_free(frame_decoder* decoder);

// Replace one of the three message sinks (null means: report nothing). A null decoder is ignored.
void decoder_set_error_sink(frame_decoder* decoder, report_function sink);
void decoder_set_debug_sink(frame_decoder* decoder, report_function sink);
void decoder_set_message_sink(frame_decoder* decoder, report_function sink);

// Queues `length` bytes (none when length is 0 or bytes is null) and decodes at most one frame into
// left and right (each DECODER_MAX_FRAME_SAMPLES long; right is untouched for mono streams).
// Returns the samples per channel of the decoded frame (> 0), 0 when more input is needed, -1 on an
// error or for a null decoder. Calls with length 0 drain the queue: repeat them until 0 comes back.
// `info` (may be null) receives the stream facts.
int decode_chunk(frame_decoder* decoder, const unsigned char* bytes, size_t length, int16_t* left,
                 int16_t* right, mpeg_stream_info* info);

// As decode_chunk; `enc_delay` and `enc_padding` (may be null) receive the encoder delay and padding
// of a leading Xing/Info frame that carries a frame count (-1 when that frame holds no valid value);
// they are left unchanged otherwise.
int decode_chunk_with_info(frame_decoder* decoder, const unsigned char* bytes, size_t length,
                           int16_t* left, int16_t* right, mpeg_stream_info* info, int* enc_delay,
                           int* enc_padding);

// As decode_chunk, with unclipped float samples on the 16-bit scale (full scale 32768). Returns the
// samples per channel (> 0), 0 when more input is needed or for a null decoder, -1 on an error.
// Used to measure the encoder's own output (peak and loudness).
int decode_chunk_float(frame_decoder* decoder, const unsigned char* bytes, size_t length, float* left,
                       float* right);

// Channels of the stream the decoder is working on (0 before the first header). Lets a caller of
// decode_chunk_float tell whether `right` holds a second channel.
int decoder_channels(const frame_decoder* decoder);
