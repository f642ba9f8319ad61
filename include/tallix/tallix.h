/*
 * libtallix4: in-process statistics over tagged cells (counters, HyperLogLog
 * distinct counts, HDR histograms, top-K cubes) with JSON export.
 *
 * The only public header of the library. Every function is callable from C
 * and never lets a C++ exception escape. Everything the library hands out is
 * released with free() or the matching _free function.
 *
 * Threads. The library starts no threads and takes no locks. An instance is
 * changed by one thread at a time, and nothing may read it meanwhile; but
 * any number of threads may read one instance at once while no thread
 * changes it. The reads are the functions below that take a
 * `const tallix *`: tallix_get_version, tallix_get_cube_version,
 * tallix_find_cube, tallix_get_cubes, tallix_get_shared_tags,
 * tallix_get_used_sampling, tallix_counter_get, tallix_hll_get,
 * tallix_hist_value_at_percentile, tallix_hist_count_le_value,
 * tallix_get_metrics, tallix_get_metrics_used_by_cube,
 * tallix_get_cells_used_by_metric, tallix_get_cells_used_by_cube,
 * tallix_get_metric_name, tallix_get_metric_type,
 * tallix_get_serialized_blob; tallix_fork, and tallix_merge and
 * tallix_calibrate for the instance they read (the source, the master);
 * tallix_json_exporter_export, tallix_json_exporter_export_array and
 * tallix_json_exporter_update_history, each thread with an exporter of its
 * own (an exporter, like an instance, is used by one thread at a time).
 * Every other function that takes an instance changes it. Different
 * instances may be used on different threads.
 *
 * Tag lists. A cube or cell is named by the compound key of its tags: each
 * tag's name followed by its value (8 bytes for an integer or a double, the
 * string's bytes otherwise), tag after tag. A tag list whose compound key
 * would be longer than 4294967295 bytes, or that holds more than 390451572
 * tags, names nothing: it is refused like a malformed tag
 * (TX_ERR_INVALID_TAG, or null from the functions that return a pointer),
 * before anything is allocated for it.
 */
#ifndef TALLIX_TALLIX_H
#define TALLIX_TALLIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

/*
 * Version of this header, and of the library built from the same sources.
 * The major version changes with any change that can break a program built
 * against an earlier release (the C API or ABI); it is the SONAME's
 * (libtallix4.so.4) and the CMake package accepts no other. A minor version
 * adds to the API; a patch version changes none of it.
 * TALLIX_VERSION_NUMBER is major * 1000000 + minor * 1000 + patch (4.0.0 is
 * 4000000), for comparisons in #if. The build takes the project's version
 * from these lines alone.
 */
#define TALLIX_VERSION_MAJOR 4
#define TALLIX_VERSION_MINOR 0
#define TALLIX_VERSION_PATCH 0
#define TALLIX_VERSION_STRING "4.0.0"
#define TALLIX_VERSION_NUMBER \
    (TALLIX_VERSION_MAJOR * 1000000 + TALLIX_VERSION_MINOR * 1000 + TALLIX_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* version of the library running: the TALLIX_VERSION_NUMBER and
 * TALLIX_VERSION_STRING it was built with, which may be newer than the
 * header a program was compiled with. Any thread may call them at any time;
 * the string is static and never freed. */
int         tallix_version_number(void);
const char *tallix_version_string(void);

/* opaque handles */
typedef struct tallix tallix;
typedef struct tx_cube tx_cube;
typedef struct tag_hash_key tag_hash_key;
typedef struct tallix_json_exporter tallix_json_exporter;
typedef struct cellwise_rec_for_export cellwise_rec_for_export;
struct hdr_histogram;   /* histogram handle of the blob decoders */
struct ST_hyperloglog;  /* HyperLogLog handle of the blob decoders */

typedef enum { TAG_INTEGER = 0, TAG_DOUBLE = 1, TAG_CSTRING = 2 } tx_tag_type;
typedef struct {
    const char *key;
    tx_tag_type type;
    union { long long value_longlong; double value_double; const char *value_str; };
} tallix_tag;
typedef struct { tallix_tag *tag; size_t n_tag; } tallix_tag_list;

typedef enum { METRIC_TYPE_COUNTER = 0, METRIC_TYPE_HLL = 1, METRIC_TYPE_HISTOGRAM = 2 } metric_type;
typedef enum { SAMPLING_MODE_COMPREHENSIVE = 0, SAMPLING_MODE_TOPK = 1 } sampling_mode;
enum { TX_OK = 0, TX_ERR_FAILED = -1, TX_ERR_NULL_HANDLE = -2, TX_ERR_INVALID_CUBE_ID = -3,
       TX_ERR_INVALID_METRIC_ID = -4, TX_ERR_INVALID_TAG = -5, TX_ERR_INVALID_PARAM = -6,
       TX_ERR_INVALID_KEY = -7 };

/* instance and cubes */
tallix  *tallix_new(void);
void     tallix_free(tallix *instance);
void     tallix_reset(tallix *instance);
uint64_t tallix_get_version(const tallix *instance);
int      tallix_create_cube(tallix *instance, const tallix_tag *shared_tags, size_t n_tag,
                            sampling_mode mode, size_t max_n_cell);
int      tallix_destroy_cube(tallix *instance, int cube_id);
int64_t  tallix_get_cube_version(const tallix *instance, int cube_id);
int      tallix_find_cube(const tallix *instance, const tallix_tag *shared_tags, size_t n_shared_tags);
void     tallix_get_cubes(const tallix *instance, int **cube_ids, int *n_cube);
tallix_tag_list *tallix_get_shared_tags(const tallix *instance, int cube_id);
int      tallix_get_used_sampling(const tallix *instance, int cube_id);
void     tallix_free_tag_array(tallix_tag *tags, size_t n_tags);

/* metrics and recording */
/* Registration returns the new metric id (0, 1, 2 ... in registration order)
 * or a negative code: TX_ERR_NULL_HANDLE for a null instance,
 * TX_ERR_INVALID_PARAM for a null name or (HLL, histogram) parameters out of
 * range, TX_ERR_FAILED when memory ran out, and TX_ERR_INVALID_KEY, checked
 * before the parameters, when the name is already registered (with any type)
 * or would share a name with a counter's "<counter>_delta" field of the
 * delta export: a name equal to a registered counter's name followed by
 * "_delta", or a counter whose name followed by "_delta" is registered. */
int tallix_register_counter(tallix *instance, const char *metric_name);
int tallix_register_hll(tallix *instance, const char *metric_name, uint8_t precision);
int tallix_register_hist(tallix *instance, const char *metric_name, int64_t lowest_trackable_value,
                         int64_t highest_trackable_value, int32_t significant_figures);
int tallix_cube_set_primary_metric(tallix *instance, int cube_id, int metric_id);
int tallix_counter_incrby(tallix *instance, int cube_id, int metric_id,
                          const tallix_tag *tags, size_t n_tag, int64_t increment);
int tallix_counter_set(tallix *instance, int cube_id, int metric_id,
                       const tallix_tag *tags, size_t n_tag, int64_t value);
int tallix_hll_add(tallix *instance, int cube_id, int metric_id, const tallix_tag *tags, size_t n_tag,
                   const void *key, size_t key_len);
int tallix_hist_record(tallix *instance, int cube_id, int metric_id,
                       const tallix_tag *tags, size_t n_tag, int64_t value);

/* queries and enumeration */
int  tallix_counter_get(const tallix *instance, int cube_id, int metric_id,
                        const tallix_tag_list *tags, int64_t *value);
int  tallix_hll_get(const tallix *instance, int cube_id, int metric_id,
                    const tallix_tag_list *tags, double *value);
int64_t tallix_hist_value_at_percentile(const tallix *instance, int cube_id, int metric_id,
                                        const tallix_tag_list *tags, double percentile);
int64_t tallix_hist_count_le_value(const tallix *instance, int cube_id, int metric_id,
                                   const tallix_tag_list *tags, int64_t value);
void tallix_get_metrics(const tallix *instance, int **metric_id_out, size_t *n_metric);
int  tallix_get_metrics_used_by_cube(const tallix *instance, int cube_id,
                                     int **metric_id_out, size_t *n_metric);
void tallix_get_cells_used_by_metric(const tallix *instance, int cube_id, int metric_id,
                                     tallix_tag_list **tag_list, size_t *n_cell);
void tallix_get_cells_used_by_cube(const tallix *instance, int cube_id,
                                   tallix_tag_list **tag_list, size_t *n_cell);
const char *tallix_get_metric_name(const tallix *instance, int metric_id);
int  tallix_get_metric_type(const tallix *instance, int metric_id);   /* metric_type, or -1 */
void tallix_get_serialized_blob(const tallix *instance, int cube_id, int metric_id,
                                const tallix_tag_list *tags, char **blob, size_t *blob_size);
void tallix_tag_list_arr_free(tallix_tag_list *tag_list, size_t n_cell);

/* tag utilities */
bool tallix_tag_list_cmp(const tallix_tag_list *a, const tallix_tag_list *b);
tag_hash_key *tag_hash_key_construct_with_tallix_tag(const tallix_tag *tags, size_t n_tag);
void tag_hash_key_convert_to_tallix_tag(const tag_hash_key *key, tallix_tag **tags, size_t *n_tag);
void tag_hash_key_free(tag_hash_key *key);   /* releases a key from the constructor above; null is ignored */

/* fork, merge, calibration */
tallix *tallix_fork(const tallix *instance);
/* Merge matches metrics by name and registers the source's missing ones in the
 * destination. A source metric whose name the destination holds with another
 * type, or whose name clashes there with a counter's "_delta" field (as
 * registration refuses it), is not merged; nor is a cube that cannot be
 * merged. The merge then returns TX_ERR_INVALID_PARAM after merging
 * everything else. */
int     tallix_merge(tallix *instance, const tallix *src);
int     tallix_calibrate(const tallix *master, tallix *replica);

/* lower-level cube operations (they validate nothing) */
tx_cube *tallix_cube_info_init(const tallix_tag *shared_tags, size_t n_tag, sampling_mode mode, size_t max_n_cell);
tx_cube *tallix_cube_new(const tallix_tag *shared_tags, size_t n_tag, sampling_mode mode, size_t max_n_cell);
int      tallix_append_cube_to_instance(tallix *instance, tx_cube *cube);
void     tallix_cube_free(tallix *instance, int cube_id);
int      tallix_cube_add(tallix *instance, int cube_id, const tallix_tag *tags, size_t n_tag, int64_t occurrence);
tx_cube *tallix_cube_fork(const tx_cube *cube);
tx_cube *tallix_cube_dup(const tx_cube *cube, const int *metric_id_map);
void     tallix_cube_merge(tx_cube *dest, const tx_cube *src, const int *metric_id_src_dest_map);
void     tallix_cube_merge_comprehensive(tx_cube *dest, const tx_cube *src, const int *metric_id_src_dest_map);
void     tallix_cube_merge_topk(tx_cube *dest, const tx_cube *src, const int *metric_id_src_dest_map);

/* JSON exporter */
tallix_json_exporter *tallix_json_exporter_new(void);
void  tallix_json_exporter_set_name(tallix_json_exporter *exporter, const char *name);
void  tallix_json_exporter_set_global_tag(tallix_json_exporter *exporter, const tallix_tag *tags, size_t n_tag);
void  tallix_json_exporter_enable_delta(tallix_json_exporter *exporter);
void  tallix_json_exporter_export_array(const tallix_json_exporter *exporter, const tallix *instance,
                                        struct timeval timestamp, char ***texts, size_t *n_text);
char *tallix_json_exporter_export(const tallix_json_exporter *exporter, const tallix *instance,
                                  struct timeval timestamp);
void  tallix_json_exporter_write_global_tags(const tallix_json_exporter *exporter,
                                             cellwise_rec_for_export *records, size_t n_record);
void  tallix_json_exporter_update_history(const tallix_json_exporter *exporter, const tallix *instance);
void  tallix_json_exporter_write_delta(const tallix_json_exporter *exporter,
                                       cellwise_rec_for_export *records, size_t n_record);
void  tallix_json_exporter_free(tallix_json_exporter *exporter);

/* blob decoders */
bool    tallix_is_hll(const char *buf);
double  tallix_hll_base64_to_count(const char *buf);
void    tallix_hll_free(struct ST_hyperloglog *hll);
struct hdr_histogram *tallix_histogram_base64_decode(const char *buf);
int64_t tallix_histogram_value_at_percentile(const struct hdr_histogram *h, double percentile);
int64_t tallix_histogram_count_le_value(const struct hdr_histogram *h, int64_t value);
int64_t tallix_histogram_value_min(const struct hdr_histogram *h);
int64_t tallix_histogram_value_max(const struct hdr_histogram *h);
double  tallix_histogram_value_mean(const struct hdr_histogram *h);
double  tallix_histogram_value_stddev(const struct hdr_histogram *h);
int64_t tallix_histogram_value_total_count(const struct hdr_histogram *h);
int64_t tallix_histogram_value_sum(const struct hdr_histogram *h);
void    tallix_histogram_free(struct hdr_histogram *h);

#ifdef __cplusplus
}
#endif

#endif /* TALLIX_TALLIX_H */
