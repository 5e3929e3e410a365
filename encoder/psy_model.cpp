#include "encoder/psy_model.h"

#include "encoder/encoder_state.h"

int psy_analyze_granule(encoder_state* state, const float* const inputs[2], int gr,
                        psy_ratio ratio[2][2], psy_ratio ms_ratio[2][2], float pe[2],
                        float ms_pe[2], float energy[4], int block_type[2]) {
  return 0;
}
void update_ath_adjustment(encoder_state* state) {}
float combine_masking(const psy_tables* tables, float m1, float m2, int k, int r) { return 0.0f; }
void hartley_transform(const psy_tables* tables, float* data, int n) {}
