/* C helpers of the model driver (raw_calls.c). */
#ifndef TALLIX_MODEL_RAW_CALLS_H
#define TALLIX_MODEL_RAW_CALLS_H

#include "tallix/tallix.h"

#ifdef __cplusplus
extern "C" {
#endif

int model_create_cube_raw_mode(tallix *instance, const tallix_tag *shared_tags, size_t n_tag, int mode,
                               size_t max_n_cell);

#ifdef __cplusplus
}
#endif

#endif
