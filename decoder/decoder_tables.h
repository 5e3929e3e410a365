// The standard tables of the decoder, generated from the plain-text copies by
// tools/gen_tables/gen_decoder_tables.py.
#pragma once

#include <cstdint>

#include "decoder/tables/decoder_tables.inc"
