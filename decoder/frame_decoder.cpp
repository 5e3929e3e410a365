#include "decoder/frame_decoder.h"

// FIXME: placeholder until the decoder lands.
struct frame_decoder {
  int placeholder_;
};

frame_decoder* decoder_create() { return new frame_decoder(); }
void decoder_free(frame_decoder* decoder) { delete decoder; }
