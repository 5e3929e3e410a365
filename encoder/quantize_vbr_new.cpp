#include "encoder/quantize_vbr_new.h"

#include "encoder/quantize_cbr.h"

void vbr_frame_loop(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                    const psy_ratio ratio[2][2]) {
  cbr_quantize_frame(state, pe, ms_energy_ratio, ratio);
}
