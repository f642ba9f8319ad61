/* Calls that pass a sampling mode outside the enumeration, as a C caller may:
 * in C that is an ordinary int value, in C++ it could not be formed. */
#include "model/raw_calls.h"

int model_create_cube_raw_mode(tallix *instance, const tallix_tag *shared_tags, size_t n_tag, int mode,
                               size_t max_n_cell) {
    return tallix_create_cube(instance, shared_tags, n_tag, (sampling_mode)mode, max_n_cell);
}
