/* Compiled as strict C11 against the shared object. */
#include <tallix/tallix.h>
#include <stdio.h>
#include <stdlib.h>

/* Each stage that fails has its own exit code: 1 for a null instance, 2 for a negative cube or
   metric id, 3 for a refused increment, 4 for a failed read or a value other than the 3 just
   added. */
int main(void) {
    tallix *t = tallix_new();
    if (t == NULL) return 1;
    tallix_tag shared = {.key = "service", .type = TAG_CSTRING, .value_str = "api"};
    int cube = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    int hits = tallix_register_counter(t, "hits");
    tallix_tag cell[2] = {{.key = "code", .type = TAG_INTEGER, .value_longlong = 200},
                          {.key = "path", .type = TAG_CSTRING, .value_str = "/"}};
    if (cube < 0 || hits < 0) return 2;
    if (tallix_counter_incrby(t, cube, hits, cell, 2, 3) != TX_OK) return 3;
    tallix_tag_list q = {cell, 2};
    int64_t v = 0;
    if (tallix_counter_get(t, cube, hits, &q, &v) != TX_OK || v != 3) return 4;
    tallix_free(t);
    puts("c abi ok");
    return 0;
}
