// Quality and bitrate presets: groups of tuning parameters chosen by one number.
#pragma once

#include "encoder/encoder_params.h"

// Applies preset `code`: 410..500 in steps of 10 are VBR quality rows, 8..320 ABR bitrates,
// 1000..1007 named presets. With enforce = 1 the preset overrides whatever was set; with 0 it
// fills only parameters that still hold their not-set value. Returns the code in effect (the mapped
// code for 1000..1007, else `code`).
int run_preset_code(encoder_params* params, int code, int enforce);
// The VBR quality preset of table row 0..9 (new-VBR table for modes 1 and 4, else old-VBR).
void apply_quality_preset_row(encoder_params* params, int row, int enforce);
// The ABR preset for kbps; sets the mode to ABR. Returns kbps.
int apply_abr_preset_row(encoder_params* params, int kbps, int enforce);
