#include "encoder/quantize_abr_vbr.h"

#include "encoder/quantize_cbr.h"

void abr_quantize_frame(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                        const psy_ratio ratio[2][2]) {
  cbr_quantize_frame(state, pe, ms_energy_ratio, ratio);
}

void old_vbr_quantize_frame(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                            const psy_ratio ratio[2][2]) {
  cbr_quantize_frame(state, pe, ms_energy_ratio, ratio);
}
