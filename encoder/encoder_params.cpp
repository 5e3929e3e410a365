#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"
