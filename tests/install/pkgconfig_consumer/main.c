/* Checks the library's version against the header's, records into an
 * instance, forks and merges a replica, estimates an HLL blob and exports
 * JSON, all through the installed header and shared object. */
#include <tallix/tallix.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A comparison gives the absolute difference, so the program needs no math.h. */
static double distance(double a, double b) { return a > b ? a - b : b - a; }

/* Unlike assert, this stays active under NDEBUG. That matters because the recording and merging
   calls stand inside the checks and would vanish with them. */
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "pkgconfig_consumer: failed: %s\n", #cond);  \
            return 1;                                                    \
        }                                                                \
    } while (0)

int main(void) {
    /* the installed library is the installed header's version */
    CHECK(tallix_version_number() == TALLIX_VERSION_NUMBER);
    CHECK(strcmp(tallix_version_string(), TALLIX_VERSION_STRING) == 0);

    tallix *master = tallix_new();
    CHECK(master != NULL);
    /* Members not named in the initializer are zero. */
    tallix_tag shared = {.key = "service", .type = TAG_CSTRING, .value_str = "api"};
    int cube = tallix_create_cube(master, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    int hits = tallix_register_counter(master, "hits");
    int users = tallix_register_hll(master, "users", 12);
    CHECK(cube >= 0 && hits >= 0 && users >= 0);

    /* The fork comes after the cube and both metrics exist, so the replica answers to the same
       ids: cube, hits and users are used on it unchanged. */
    tallix *replica = tallix_fork(master);
    CHECK(replica != NULL);
    tallix_tag cell = {.key = "path", .type = TAG_CSTRING, .value_str = "/"};
    CHECK(tallix_counter_incrby(replica, cube, hits, &cell, 1, 5) == TX_OK);
    CHECK(tallix_hll_add(replica, cube, users, &cell, 1, "alice", 5) == TX_OK);
    CHECK(tallix_hll_add(replica, cube, users, &cell, 1, "bob", 3) == TX_OK);
    /* The master has recorded nothing itself, so the 5 hits and two users read below can only come
       from the merge. The replica is freed before those reads, which shows that the master does
       not lean on its memory. */
    CHECK(tallix_merge(master, replica) == TX_OK);
    tallix_free(replica);

    tallix_tag_list q = {&cell, 1};
    int64_t n = 0;
    CHECK(tallix_counter_get(master, cube, hits, &q, &n) == TX_OK && n == 5);
    double distinct = 0;
    CHECK(tallix_hll_get(master, cube, users, &q, &distinct) == TX_OK);
    char *blob = NULL;
    size_t blob_size = 0;
    tallix_get_serialized_blob(master, cube, users, &q, &blob, &blob_size);
    CHECK(blob != NULL && tallix_is_hll(blob));
    /* The blob must give the instance's own estimate to within 1e-9. The estimate itself is
       approximate, so it only has to lie within 0.5 of the two users added, between 1.5 and 2.5. */
    CHECK(distance(tallix_hll_base64_to_count(blob), distinct) < 1e-9 && distance(distinct, 2.0) < 0.5);
    free(blob);

    tallix_json_exporter *e = tallix_json_exporter_new();
    CHECK(e != NULL);
    struct timeval ts = {1700000000, 0};
    char *json = tallix_json_exporter_export(e, master, ts);
    CHECK(json != NULL && strstr(json, "\"hits\"") != NULL);
    free(json);
    tallix_json_exporter_free(e);
    tallix_free(master);
    printf("pkg-config consumer ok (libtallix4 %s)\n", tallix_version_string());
    return 0;
}
