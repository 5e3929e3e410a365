// Table-interpolated base-2 logarithm used by the psychoacoustic model and the quantizer.
//
// The table holds L[i] = log2(1 + i/512) for i = 0..512. It is built once per process: by the first
// encoder_create, or at program start-up, whichever comes first; building it again is harmless.
#pragma once

constexpr int FAST_LOG2_TABLE_SIZE = 513;

// Fills the table (idempotent).
void fast_log2_init();

// The table, valid after fast_log2_init.
extern float fast_log2_table[FAST_LOG2_TABLE_SIZE];

// Approximate log2(x) for x > 0: the exponent field of the single-precision value plus the table
// interpolated at the top 9 fraction bits, weighted by the low 14 fraction bits.
float approx_log2(float x);
