// MPEG audio frame decoder: stream interface and buffering.
#pragma once

struct frame_decoder;

frame_decoder* decoder_create();
void decoder_free(frame_decoder* decoder);
