#include "encoder/config_report.h"

void encoder_print_config(const encoder_params*) {}
