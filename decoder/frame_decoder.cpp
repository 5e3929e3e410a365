#include "decoder/frame_decoder.h"

// FIXME: stub until the decoder lands.
struct frame_decoder {
  int channels;
};

frame_decoder* decoder_create() { return new frame_decoder(); }
int decoder_free(frame_decoder* decoder) {
  delete decoder;
  return 0;
}
void decoder_set_error_sink(frame_decoder*, report_function) {}
void decoder_set_debug_sink(frame_decoder*, report_function) {}
void decoder_set_message_sink(frame_decoder*, report_function) {}
int decode_chunk(frame_decoder* d, const unsigned char*, size_t, int16_t*, int16_t*, mpeg_stream_info*) {
  return d ? 0 : -1;
}
int decode_chunk_with_info(frame_decoder* d, const unsigned char*, size_t, int16_t*, int16_t*,
                           mpeg_stream_info*, int*, int*) {
  return d ? 0 : -1;
}
int decode_chunk_float(frame_decoder*, const unsigned char*, size_t, float*, float*) { return 0; }
int decoder_channels(const frame_decoder* d) { return d ? d->channels : 0; }
