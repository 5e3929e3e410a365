// The configuration report printed once after a successful initialization.
#pragma once

#include "encoder/encoder_params.h"

// Sends the version line and what initialization decided (downmix, resampling, filter bands,
// free-format warnings) to the message sink.
void encoder_print_config(const encoder_params* params);
