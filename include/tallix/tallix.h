/**
 * @file tallix.h
 * @brief libtallix4: in-process statistics over tagged cells (counters,
 * HyperLogLog distinct counts, HDR histograms, top-K cubes) with JSON export.
 *
 * The only public header of the library. Every function is callable from C
 * and never lets a C++ exception escape. This header is where each
 * function's contract is stated: what it returns on each failure, what a
 * failing call leaves unchanged, and who releases what.
 *
 * @par Results and failures
 * Functions that return an int (or int64_t) code report success with
 * #TX_OK, or with a non-negative id, count or value where they return one,
 * and failure with one of the negative codes of the unnamed return-code
 * enum below (TX_ERR_...). Where several checks can fail, they run in the
 * order the function lists them and the first that fails decides. A call
 * that fails changes nothing, unless its description says what it leaves
 * behind. A call that runs out of memory returns #TX_ERR_FAILED, or null
 * or empty outputs, and leaves the instance as it was, unless its
 * description says otherwise (tallix_merge()).
 *
 * @par Memory
 * Everything a caller passes in is copied; the library keeps no pointer to
 * the caller's memory after a call returns. Everything it hands out is a
 * fresh allocation that belongs to the caller, released with free() or
 * with the matching _free function, as each function says. The one
 * exception is the metric name of tallix_get_metric_name(), which the
 * instance owns.
 *
 * @par Threads
 * The library starts no threads and takes no locks (but the C library's
 * rand(), which top-K cubes draw from unless their instance has a
 * generator of its own, takes glibc's: see tallix_set_random_seed()). An
 * instance is changed by one thread at a time, and nothing may read it
 * meanwhile; but any number of threads may read one instance at once
 * while no thread changes it. The reads are the functions below that take a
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
 * instances may be used on different threads. The interval recorder is
 * made for threads: its writers and its reader call it at once, each as its
 * section below says (tallix_recorder_new()).
 *
 * @par Tag lists
 * A cube or cell is named by the compound key of its tags: each tag's name
 * followed by its value (8 bytes for an integer or a double, the string's
 * bytes otherwise), tag after tag, so the same tags in another order name
 * another cell. A tag is well formed when it has a key, one of the three
 * #tx_tag_type types and, for #TAG_CSTRING, a value; a list is well formed
 * when every tag is and a non-zero count comes with an array. A tag list
 * whose compound key would be longer than 4294967295 bytes, or that holds
 * more than 390451572 tags, names nothing: it is refused like a malformed
 * tag (#TX_ERR_INVALID_TAG, or null from the functions that return a
 * pointer), before anything is allocated for it.
 *
 * @par Metric names
 * Metric names are unique within an instance across all metric types, and
 * none may share a name with a counter's "<counter>_delta" field of the
 * delta export: a name equal to a registered counter's name followed by
 * "_delta" is refused, and so is a counter whose name followed by "_delta"
 * is registered (#TX_ERR_INVALID_KEY from the registrations).
 */
#ifndef TALLIX_TALLIX_H
#define TALLIX_TALLIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

/**
 * @name Version
 * Version of this header, and of the library built from the same sources.
 * The major version changes with any change that can break a program built
 * against an earlier release (the C API or ABI); it is the SONAME's
 * (libtallix4.so.4) and the CMake package accepts no other. A minor version
 * adds to the API; a patch version changes none of it. The build takes the
 * project's version from these lines alone.
 * @{
 */
/** @brief Major version: a change here can break programs built against an earlier one. */
#define TALLIX_VERSION_MAJOR 4
/** @brief Minor version: additions to the API. */
#define TALLIX_VERSION_MINOR 0
/** @brief Patch version: changes to none of the API. */
#define TALLIX_VERSION_PATCH 0
/** @brief The version as text, "major.minor.patch". */
#define TALLIX_VERSION_STRING "4.0.0"
/** @brief major * 1000000 + minor * 1000 + patch (4.0.0 is 4000000), for comparisons in `#if`. */
#define TALLIX_VERSION_NUMBER \
    (TALLIX_VERSION_MAJOR * 1000000 + TALLIX_VERSION_MINOR * 1000 + TALLIX_VERSION_PATCH)
/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Version of the library running: the #TALLIX_VERSION_NUMBER it was
 * built with, which may be newer than the header a program was compiled
 * with. Any thread may call it at any time.
 */
int         tallix_version_number(void);
/**
 * @brief Version of the library running as text: the #TALLIX_VERSION_STRING
 * it was built with. Any thread may call it at any time.
 * @return A static string, never freed.
 */
const char *tallix_version_string(void);

/* ------------------------------------------------------------------ types */

/** @brief An instance: cubes, metrics and their values (opaque). */
typedef struct tallix tallix;
/** @brief A cube outside an instance, for the lower-level cube operations (opaque). */
typedef struct tx_cube tx_cube;
/** @brief A tag key built from a tag list (opaque). */
typedef struct tag_hash_key tag_hash_key;
/** @brief A JSON exporter: a name, global tags and, once enabled, a counter history (opaque). */
typedef struct tallix_json_exporter tallix_json_exporter;
/** @brief One cell's record during an export; only the exporter makes them (opaque). */
typedef struct cellwise_rec_for_export cellwise_rec_for_export;
struct hdr_histogram;   /**< histogram handle of the blob decoders */
struct ST_hyperloglog;  /**< HyperLogLog handle of the blob decoders */

/** @brief The type of a tag's value. */
typedef enum {
    TAG_INTEGER = 0, /**< value_longlong */
    TAG_DOUBLE = 1,  /**< value_double */
    TAG_CSTRING = 2  /**< value_str, a zero-terminated string */
} tx_tag_type;
/** @brief One tag: a zero-terminated key and a typed value. */
typedef struct {
    const char *key;  /**< the tag's name */
    tx_tag_type type; /**< which member of the union holds the value */
    union {
        long long value_longlong; /**< #TAG_INTEGER */
        double value_double;      /**< #TAG_DOUBLE */
        const char *value_str;    /**< #TAG_CSTRING */
    };
} tallix_tag;
/** @brief An array of tags with its length (null and 0 for no tags). */
typedef struct {
    tallix_tag *tag; /**< the tags */
    size_t n_tag;    /**< their number */
} tallix_tag_list;

/** @brief The type of a metric, fixed at registration. */
typedef enum {
    METRIC_TYPE_COUNTER = 0,  /**< a signed 64-bit counter */
    METRIC_TYPE_HLL = 1,      /**< a HyperLogLog distinct count */
    METRIC_TYPE_HISTOGRAM = 2 /**< an HDR histogram */
} metric_type;
/** @brief How a cube keeps its cells, fixed at creation. */
typedef enum {
    SAMPLING_MODE_COMPREHENSIVE = 0, /**< every cell, up to a maximum number of cells */
    SAMPLING_MODE_TOPK = 1           /**< the K heaviest cells by the primary counter; counters only */
} sampling_mode;
/** @brief Return codes. */
enum {
    TX_OK = 0,                     /**< success */
    TX_ERR_FAILED = -1,            /**< refused (the cube did not take the cell), or out of memory */
    TX_ERR_NULL_HANDLE = -2,       /**< an instance argument is null */
    TX_ERR_INVALID_CUBE_ID = -3,   /**< the cube id names no live cube */
    TX_ERR_INVALID_METRIC_ID = -4, /**< no metric of the type needed (in a query: used in the cube) */
    TX_ERR_INVALID_TAG = -5,       /**< malformed tags, or no cell (or no value) under the tags */
    TX_ERR_INVALID_PARAM = -6,     /**< a parameter out of range or not allowed here */
    TX_ERR_INVALID_KEY = -7,       /**< a name or shared-tag key already taken, or no cube under the key */
    TX_ERR_BUSY = -8               /**< another swap of the recorder is running (tallix_recorder_swap() only) */
};

/* ---------------------------------------------------- instance and cubes */

/**
 * @brief Creates an empty instance.
 * @return The instance, released with tallix_free(); null when memory ran out.
 */
tallix  *tallix_new(void);
/**
 * @brief Releases an instance with all its cubes, metrics and values.
 * @param instance An instance from tallix_new() or tallix_fork(); null is ignored.
 */
void     tallix_free(tallix *instance);
/**
 * @brief Drops every cell and value of every cube and counts one reset.
 *
 * Cubes, cube ids and versions, metrics, primary metrics and the metrics
 * listed by tallix_get_metrics_used_by_cube() stay; cell ids start again.
 * Cannot fail.
 * @param instance The instance; null is ignored.
 */
void     tallix_reset(tallix *instance);
/**
 * @brief How many times the instance was reset.
 * @return The count of tallix_reset() calls (0 for a new or forked
 *         instance; merge and calibration leave it alone); 0 for a null instance.
 */
uint64_t tallix_get_version(const tallix *instance);
/**
 * @brief Creates a cube.
 *
 * Checks, in this order: instance, tags, mode and limit, the shared tags'
 * uniqueness.
 * @param instance    The instance.
 * @param shared_tags The tags every cell of the cube shares, which name the
 *                    cube within the instance (copied); null is the empty
 *                    list whatever n_tag says.
 * @param n_tag       Their number.
 * @param mode        #SAMPLING_MODE_COMPREHENSIVE or #SAMPLING_MODE_TOPK.
 * @param max_n_cell  Comprehensive: the most cells the cube keeps, 0 for no
 *                    limit (2147483647); top-K: K, from 1.
 * @return The new cube id (>= 0): the lowest id whose slot is free.
 * @retval TX_ERR_NULL_HANDLE   instance is null.
 * @retval TX_ERR_INVALID_TAG   the shared tags are malformed.
 * @retval TX_ERR_INVALID_PARAM mode is neither mode; top-K with max_n_cell 0;
 *                              max_n_cell above 2147483647.
 * @retval TX_ERR_INVALID_KEY   a live cube has the same shared tags.
 * @retval TX_ERR_FAILED        out of memory.
 */
int      tallix_create_cube(tallix *instance, const tallix_tag *shared_tags, size_t n_tag,
                            sampling_mode mode, size_t max_n_cell);
/**
 * @brief Destroys a cube with its cells and values.
 *
 * The slot's version (tallix_get_cube_version()) rises by one; the id is
 * handed out again by later creations.
 * @retval TX_OK                  the cube is gone.
 * @retval TX_ERR_NULL_HANDLE     instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID cube_id names no live cube.
 */
int      tallix_destroy_cube(tallix *instance, int cube_id);
/**
 * @brief How many cubes were destroyed in a cube id's slot.
 *
 * The pair (cube id, version) names one cube over the instance's life. A
 * fork starts with all versions 0; calibration copies the master's.
 * @return The version (>= 0), also for an emptied slot (then >= 1).
 * @retval TX_ERR_NULL_HANDLE     instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID cube_id is negative or beyond the slots in
 *                                use, or its slot is empty with version 0.
 */
int64_t  tallix_get_cube_version(const tallix *instance, int cube_id);
/**
 * @brief The cube whose shared tags are these.
 * @param instance      The instance.
 * @param shared_tags   The shared tags; null is the empty list whatever
 *                      n_shared_tags says.
 * @param n_shared_tags Their number.
 * @return The cube id.
 * @retval TX_ERR_NULL_HANDLE instance is null.
 * @retval TX_ERR_INVALID_TAG the tags are malformed.
 * @retval TX_ERR_INVALID_KEY no live cube has these shared tags.
 * @retval TX_ERR_FAILED      out of memory.
 */
int      tallix_find_cube(const tallix *instance, const tallix_tag *shared_tags, size_t n_shared_tags);
/**
 * @brief The ids of the live cubes, ascending.
 *
 * Nothing is written when either output pointer is null.
 * @param instance      The instance.
 * @param[out] cube_ids A new array, released with free(); null when there
 *                      are none, or when instance is null or memory ran out.
 * @param[out] n_cube   Their number (0 with a null array).
 */
void     tallix_get_cubes(const tallix *instance, int **cube_ids, int *n_cube);
/**
 * @brief A copy of a cube's shared tags, in their order.
 * @return A new list (its tag array null when the cube has no shared tags),
 *         released with tallix_tag_list_arr_free(list, 1); null when
 *         instance is null, cube_id names no live cube, or memory ran out.
 */
tallix_tag_list *tallix_get_shared_tags(const tallix *instance, int cube_id);
/**
 * @brief How many cells a cube holds: all its cells in a comprehensive cube,
 * those in the top K in a top-K cube.
 * @return The number of cells (>= 0).
 * @retval TX_ERR_NULL_HANDLE     instance is null.
 * @retval TX_ERR_FAILED          cube_id is negative or beyond the slots in use.
 * @retval TX_ERR_INVALID_CUBE_ID the slot is empty.
 */
int      tallix_get_used_sampling(const tallix *instance, int cube_id);
/**
 * @brief Releases a tag array the library handed out
 * (tag_hash_key_convert_to_tallix_tag()): each key, each #TAG_CSTRING
 * value, then the array.
 * @param tags   The array; null is ignored.
 * @param n_tags Its length.
 */
void     tallix_free_tag_array(tallix_tag *tags, size_t n_tags);

/* ------------------------------------------------ metrics and recording */

/**
 * @brief Registers a counter.
 *
 * The registrations hand out metric ids 0, 1, 2 ... in registration order,
 * whatever the type; an id is never withdrawn. Names follow the rule under
 * "Metric names" above.
 * @param instance    The instance.
 * @param metric_name The name (copied).
 * @return The new metric id.
 * @retval TX_ERR_NULL_HANDLE   instance is null.
 * @retval TX_ERR_INVALID_PARAM metric_name is null.
 * @retval TX_ERR_INVALID_KEY   the name is taken (by a metric of any type) or
 *                              clashes with a counter's "_delta" field.
 * @retval TX_ERR_FAILED        out of memory.
 */
int tallix_register_counter(tallix *instance, const char *metric_name);
/**
 * @brief Registers a HyperLogLog distinct count (2^precision registers).
 *
 * HyperLogLog metrics are recorded in comprehensive cubes only. Checks,
 * in this order: instance, a null name, the name, the precision.
 * @param instance    The instance.
 * @param metric_name The name (copied).
 * @param precision   4 to 18.
 * @return The new metric id.
 * @retval TX_ERR_NULL_HANDLE   instance is null.
 * @retval TX_ERR_INVALID_PARAM metric_name is null, or the precision is
 *                              outside 4 to 18.
 * @retval TX_ERR_INVALID_KEY   as for tallix_register_counter().
 * @retval TX_ERR_FAILED        out of memory.
 */
int tallix_register_hll(tallix *instance, const char *metric_name, uint8_t precision);
/**
 * @brief Registers an HDR histogram of values from lowest_trackable_value to
 * highest_trackable_value, kept to significant_figures decimal figures.
 *
 * Histogram metrics are recorded in comprehensive cubes only. Checks, in
 * this order: instance, a null name, the name, the histogram's parameters.
 * @param instance                The instance.
 * @param metric_name             The name (copied).
 * @param lowest_trackable_value  From 1.
 * @param highest_trackable_value At least twice the lowest.
 * @param significant_figures     1 to 5.
 * @return The new metric id.
 * @retval TX_ERR_NULL_HANDLE   instance is null.
 * @retval TX_ERR_INVALID_PARAM metric_name is null, or the parameters are
 *                              out of range, or give a bucket layout that
 *                              HdrHistogram cannot build in 64 bits.
 * @retval TX_ERR_INVALID_KEY   as for tallix_register_counter().
 * @retval TX_ERR_FAILED        out of memory.
 */
int tallix_register_hist(tallix *instance, const char *metric_name, int64_t lowest_trackable_value,
                         int64_t highest_trackable_value, int32_t significant_figures);
/**
 * @brief Chooses the counter whose recordings rank the cells of a top-K cube
 * (metric id 0 until chosen, whatever metric 0 is).
 *
 * Changes no cell and no ranking already made; it decides which later
 * recordings feed the ranking.
 * Checks, in this order: instance, cube id, the cube's mode, metric id,
 * the metric's type.
 * @retval TX_OK                    the metric is the cube's primary metric.
 * @retval TX_ERR_NULL_HANDLE       instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID   cube_id names no live cube.
 * @retval TX_ERR_INVALID_PARAM     the cube is not a top-K cube, or the
 *                                  metric is not a counter.
 * @retval TX_ERR_INVALID_METRIC_ID metric_id names no registered metric.
 */
int tallix_cube_set_primary_metric(tallix *instance, int cube_id, int metric_id);
/**
 * @brief Adds increment to a counter of the cell named by tags, creating the
 * cell (at 0) when the cube takes it.
 *
 * The counter wraps around in 64-bit two's complement. In a top-K cube, an
 * increment of the primary metric is the cell's weight in the ranking (at
 * most 4294967295 per call); other counters add nothing to it. Admitting a
 * cell into the top K may evict another, whose values are then gone from
 * every metric of the cube, whether or not the new cell was admitted.
 * @param instance  The instance.
 * @param cube_id   The cube.
 * @param metric_id A counter.
 * @param tags      The cell's tags (read only); null only with n_tag 0.
 * @param n_tag     Their number.
 * @param increment Added to the counter.
 * @retval TX_OK                    recorded.
 * @retval TX_ERR_NULL_HANDLE       instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID   cube_id names no live cube.
 * @retval TX_ERR_INVALID_METRIC_ID metric_id names no registered counter.
 * @retval TX_ERR_INVALID_TAG       the tags are malformed.
 * @retval TX_ERR_INVALID_PARAM     a negative increment of a top-K cube's
 *                                  primary metric.
 * @retval TX_ERR_FAILED            the cube refused the cell (comprehensive
 *                                  cube full, top-K cube not admitting it;
 *                                  nothing is recorded, but an eviction
 *                                  stands), or out of memory.
 */
int tallix_counter_incrby(tallix *instance, int cube_id, int metric_id,
                          const tallix_tag *tags, size_t n_tag, int64_t increment);
/**
 * @brief Sets a counter of the cell named by tags, creating the cell when the
 * cube takes it.
 *
 * Any value goes, except for the primary metric of a top-K cube, which only
 * rises: there the rise over the cell's current value (or the value, for a
 * cell without one) is the cell's weight in the ranking, as for
 * tallix_counter_incrby(), evictions included. Once the checks up to the
 * tags have passed, the metric counts as used in the cube
 * (tallix_get_metrics_used_by_cube()) even when the value or the cell is
 * then refused.
 * @param instance  The instance.
 * @param cube_id   The cube.
 * @param metric_id A counter.
 * @param tags      The cell's tags (read only); null only with n_tag 0.
 * @param n_tag     Their number.
 * @param value     The counter's new value.
 * @retval TX_OK                    recorded.
 * @retval TX_ERR_NULL_HANDLE       instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID   cube_id names no live cube.
 * @retval TX_ERR_INVALID_METRIC_ID metric_id names no registered counter.
 * @retval TX_ERR_INVALID_TAG       the tags are malformed.
 * @retval TX_ERR_INVALID_PARAM     top-K primary metric: value below the
 *                                  cell's current value, or negative for a
 *                                  cell without one; the counter keeps its value.
 * @retval TX_ERR_FAILED            the cube refused the cell (as for
 *                                  tallix_counter_incrby()), or out of memory.
 */
int tallix_counter_set(tallix *instance, int cube_id, int metric_id,
                       const tallix_tag *tags, size_t n_tag, int64_t value);
/**
 * @brief Adds an element to a distinct count of the cell named by tags,
 * creating the cell when the cube takes it.
 *
 * Checks, in this order: instance, cube id, metric id, the cube's mode,
 * tags, key.
 * @param instance  The instance.
 * @param cube_id   A comprehensive cube.
 * @param metric_id A HyperLogLog metric.
 * @param tags      The cell's tags (read only); null only with n_tag 0.
 * @param n_tag     Their number.
 * @param key       The element's bytes; null only with key_len 0.
 * @param key_len   Their number.
 * @retval TX_OK                    recorded (whether or not the estimate moved).
 * @retval TX_ERR_NULL_HANDLE       instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID   cube_id names no live cube.
 * @retval TX_ERR_INVALID_METRIC_ID metric_id names no registered HyperLogLog metric.
 * @retval TX_ERR_INVALID_PARAM     the cube is a top-K cube, or key is null
 *                                  and key_len is not 0.
 * @retval TX_ERR_INVALID_TAG       the tags are malformed.
 * @retval TX_ERR_FAILED            the comprehensive cube is full, or out of memory.
 */
int tallix_hll_add(tallix *instance, int cube_id, int metric_id, const tallix_tag *tags, size_t n_tag,
                   const void *key, size_t key_len);
/**
 * @brief Records a value into a histogram of the cell named by tags, creating
 * the cell when the cube takes it.
 *
 * A value above the highest trackable value is recorded as that value; a
 * negative value is refused after the cell and its (empty) histogram have
 * been made, and both stay (the cell is exported). Checks, in this order:
 * instance, cube id, metric id, tags, the cube's mode, the cell, the value.
 * @param instance  The instance.
 * @param cube_id   A comprehensive cube.
 * @param metric_id A histogram.
 * @param tags      The cell's tags (read only); null only with n_tag 0.
 * @param n_tag     Their number.
 * @param value     The value, from 0.
 * @retval TX_OK                    recorded.
 * @retval TX_ERR_NULL_HANDLE       instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID   cube_id names no live cube.
 * @retval TX_ERR_INVALID_METRIC_ID metric_id names no registered histogram.
 * @retval TX_ERR_INVALID_TAG       the tags are malformed.
 * @retval TX_ERR_INVALID_PARAM     the cube is a top-K cube, or the value is
 *                                  negative.
 * @retval TX_ERR_FAILED            the comprehensive cube is full, or out of memory.
 */
int tallix_hist_record(tallix *instance, int cube_id, int metric_id,
                       const tallix_tag *tags, size_t n_tag, int64_t value);

/* ------------------------------------------------ queries and enumeration */

/**
 * @brief Reads a counter of the cell named by tags. Creates nothing.
 *
 * Checks, in this order: instance, cube id, metric, tags, value, the cell.
 * @param instance   The instance.
 * @param cube_id    The cube.
 * @param metric_id  A counter used in the cube.
 * @param tags       The cell's tags (read only).
 * @param[out] value The counter; set to 0 first (when not null), and left 0
 *                   on failure.
 * @retval TX_OK                    *value holds the counter.
 * @retval TX_ERR_NULL_HANDLE       instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID   cube_id names no live cube.
 * @retval TX_ERR_INVALID_METRIC_ID the metric is not a counter used in this
 *                                  cube (never recorded into it, or another type).
 * @retval TX_ERR_INVALID_TAG       tags is null or malformed; or no cell has
 *                                  these tags (in a top-K cube: none in the
 *                                  top K), or it holds no value of this counter.
 * @retval TX_ERR_INVALID_PARAM     value is null.
 * @retval TX_ERR_FAILED            out of memory.
 */
int  tallix_counter_get(const tallix *instance, int cube_id, int metric_id,
                        const tallix_tag_list *tags, int64_t *value);
/**
 * @brief Reads the distinct-count estimate of a HyperLogLog metric of the
 * cell named by tags. Creates nothing.
 * @param instance   The instance.
 * @param cube_id    The cube.
 * @param metric_id  A HyperLogLog metric used in the cube.
 * @param tags       The cell's tags (read only).
 * @param[out] value The estimate; untouched on failure.
 * @return As tallix_counter_get(), for a HyperLogLog metric.
 */
int  tallix_hll_get(const tallix *instance, int cube_id, int metric_id,
                    const tallix_tag_list *tags, double *value);
/**
 * @brief The value at a percentile of a histogram of the cell named by tags,
 * as HdrHistogram answers it. Creates nothing.
 * @param instance   The instance.
 * @param cube_id    The cube.
 * @param metric_id  A histogram used in the cube.
 * @param tags       The cell's tags (read only).
 * @param percentile 0 to 100; below 0 answers for the lowest value recorded,
 *                   above 100 (or NaN) for the highest.
 * @return The value (>= 0; 0 for an empty histogram).
 * @retval TX_ERR_NULL_HANDLE       instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID   cube_id names no live cube.
 * @retval TX_ERR_INVALID_METRIC_ID the metric is not a histogram used in this cube.
 * @retval TX_ERR_INVALID_TAG       tags is null or malformed, no cell has
 *                                  them, or the cell holds no histogram of
 *                                  this metric.
 * @retval TX_ERR_FAILED            out of memory.
 */
int64_t tallix_hist_value_at_percentile(const tallix *instance, int cube_id, int metric_id,
                                        const tallix_tag_list *tags, double percentile);
/**
 * @brief The number of non-empty slots of a histogram of the cell named by
 * tags whose value (the lowest value the slot covers) is at or below value:
 * slots, not recorded values. Creates nothing.
 * @param instance  The instance.
 * @param cube_id   The cube.
 * @param metric_id A histogram used in the cube.
 * @param tags      The cell's tags (read only).
 * @param value     The bound.
 * @return The count (>= 0), or a code as for tallix_hist_value_at_percentile().
 */
int64_t tallix_hist_count_le_value(const tallix *instance, int cube_id, int metric_id,
                                   const tallix_tag_list *tags, int64_t value);
/**
 * @brief The ids of all registered metrics: 0 to n - 1.
 *
 * Nothing is written when either output pointer is null.
 * @param instance           The instance.
 * @param[out] metric_id_out A new array, released with free(); null when
 *                           there are none, or when instance is null or
 *                           memory ran out.
 * @param[out] n_metric      Their number (0 with a null array).
 */
void tallix_get_metrics(const tallix *instance, int **metric_id_out, size_t *n_metric);
/**
 * @brief The ids of the metrics used in a cube, ascending: those recorded
 * into it (or brought by a merge or fork) since its creation; a reset keeps
 * them.
 * @param instance           The instance.
 * @param cube_id            The cube.
 * @param[out] metric_id_out A new array, released with free(); set to null
 *                           first (when not null), and left null when there
 *                           are none or on failure.
 * @param[out] n_metric      Their number; set to 0 first (when not null).
 * @retval TX_OK                  the list (possibly empty) is out.
 * @retval TX_ERR_NULL_HANDLE     instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID cube_id names no live cube.
 * @retval TX_ERR_INVALID_PARAM   an output pointer is null.
 * @retval TX_ERR_FAILED          out of memory.
 */
int  tallix_get_metrics_used_by_cube(const tallix *instance, int cube_id,
                                     int **metric_id_out, size_t *n_metric);
/**
 * @brief The cells of a cube that hold a value of a metric, in ascending
 * cell id, each as a copy of its tags.
 *
 * Nothing is written when either output pointer is null.
 * @param instance      The instance.
 * @param cube_id       The cube.
 * @param metric_id     The metric.
 * @param[out] tag_list A new array of n_cell lists, released with
 *                      tallix_tag_list_arr_free(); set to null first, and
 *                      left null when there are none, when instance is
 *                      null, the cube or the metric is not found in it, or
 *                      memory ran out.
 * @param[out] n_cell   Their number; set to 0 first.
 */
void tallix_get_cells_used_by_metric(const tallix *instance, int cube_id, int metric_id,
                                     tallix_tag_list **tag_list, size_t *n_cell);
/**
 * @brief All cells of a cube, in ascending cell id, each as a copy of its
 * tags. In a comprehensive cube that is the order in which the cells were
 * first recorded since the last reset.
 *
 * Nothing is written when either output pointer is null, nor when cube_id
 * names no live cube: the outputs then keep what the caller set.
 * @param instance      The instance.
 * @param cube_id       The cube.
 * @param[out] tag_list A new array of n_cell lists, released with
 *                      tallix_tag_list_arr_free(); null when the cube holds
 *                      no cell, when instance is null or memory ran out.
 * @param[out] n_cell   Their number (0 with a null list).
 */
void tallix_get_cells_used_by_cube(const tallix *instance, int cube_id,
                                   tallix_tag_list **tag_list, size_t *n_cell);
/**
 * @brief A metric's name.
 * @return The name, owned by the instance: valid until the instance is
 *         freed or a calibration replaces that metric. Null when instance is
 *         null or metric_id names no registered metric.
 */
const char *tallix_get_metric_name(const tallix *instance, int metric_id);
/**
 * @brief A metric's type.
 * @return The #metric_type.
 * @retval TX_ERR_NULL_HANDLE instance is null.
 * @retval -1                 metric_id names no registered metric.
 */
int  tallix_get_metric_type(const tallix *instance, int metric_id);
/**
 * @brief The blob of a HyperLogLog or histogram metric of the cell named by
 * tags: the Base64 text that the JSON export writes as the cell's value,
 * which tallix_hll_base64_to_count() and tallix_histogram_base64_decode()
 * read back.
 *
 * Nothing is written when either output pointer is null.
 * @param instance       The instance.
 * @param cube_id        The cube.
 * @param metric_id      A HyperLogLog or histogram metric used in the cube.
 * @param tags           The cell's tags (read only).
 * @param[out] blob      A new zero-terminated text, released with free(); set
 *                       to null first, and left null when instance is null,
 *                       the cube, metric (a counter has no blob), cell or the
 *                       cell's value is not found, or memory ran out.
 * @param[out] blob_size Its length in characters; set to 0 first.
 */
void tallix_get_serialized_blob(const tallix *instance, int cube_id, int metric_id,
                                const tallix_tag_list *tags, char **blob, size_t *blob_size);
/**
 * @brief Releases an array of tag lists the library handed out: every list's
 * tags (as tallix_free_tag_array() does), then the array.
 * @param tag_list The array; null is ignored.
 * @param n_cell   Its length (1 for the list of tallix_get_shared_tags()).
 */
void tallix_tag_list_arr_free(tallix_tag_list *tag_list, size_t n_cell);

/* ---------------------------------------------------------- tag utilities */

/**
 * @brief Whether two tag lists hold the same tags in the same order.
 *
 * Keys and strings compare byte for byte (a null key or string equals only
 * a null one), integers by value, doubles with == (so a NaN is unequal even
 * to itself, and 0.0 equals -0.0); tags of different types, or of a type
 * that is none of the three, are unequal.
 * @return True for two null lists or two equal lists; false for one null
 *         list, different lengths, a non-zero length without an array, or
 *         any difference.
 */
bool tallix_tag_list_cmp(const tallix_tag_list *a, const tallix_tag_list *b);
/**
 * @brief Builds the tag key of a tag list (the key that names a cube or cell).
 * @param tags  The tags (copied); null only with n_tag 0.
 * @param n_tag Their number.
 * @return A new key, released with tag_hash_key_free(); null when the tags
 *         are malformed or memory ran out.
 */
tag_hash_key *tag_hash_key_construct_with_tallix_tag(const tallix_tag *tags, size_t n_tag);
/**
 * @brief A copy of the tags a key was built from, in their order.
 *
 * Nothing is written when either output pointer is null.
 * @param key        The key.
 * @param[out] tags  A new array, released with tallix_free_tag_array(); set to
 *                   null first, and left null when the key is null or has no
 *                   tags, or memory ran out.
 * @param[out] n_tag Its length; set to 0 first.
 */
void tag_hash_key_convert_to_tallix_tag(const tag_hash_key *key, tallix_tag **tags, size_t *n_tag);
/** @brief Releases a key from tag_hash_key_construct_with_tallix_tag(); null is ignored. */
void tag_hash_key_free(tag_hash_key *key);

/* ---------------------------------------------- fork, merge, calibration */

/**
 * @brief A replica: a new instance with the layout of this one and no data.
 *
 * The replica has every cube id, shared tags, mode, cell limit and primary
 * metric, every metric id, name and type, and every metric used in each
 * cube, of the instance; no cells, no values, all cube versions 0 and a
 * reset count of 0. Its top-K cubes draw from rand() when the instance's
 * do, else from a generator of the replica's own (tallix_set_random_seed()).
 * @return The replica, released with tallix_free(); null when instance is
 *         null or memory ran out.
 */
tallix *tallix_fork(const tallix *instance);
/**
 * @brief Adds the values of src into instance; src is only read.
 *
 * Metrics are matched by name: a source metric missing in the destination
 * is registered there with the next free id. Cubes are matched by shared
 * tags: a source cube missing in the destination is copied into it (with
 * the lowest free cube id); a cube present in both has its cells merged
 * cell by cell (counters add, HyperLogLog sketches unite, histograms add).
 * A comprehensive destination cube that is full takes no new cells, and
 * its cells that the source also holds still merge; top-K cubes of
 * different K (sketch sizes) keep their cells and values. Neither case is
 * reported. Versions and the reset count of the destination do not change.
 * Merging one source twice adds its counters twice.
 *
 * What cannot be merged is left out, the rest is merged all the same, and
 * the call then returns #TX_ERR_INVALID_PARAM: a source metric whose name
 * the destination holds with another type, or whose name clashes there
 * with a counter's "_delta" field; a cube of another sampling mode than
 * the destination's cube with the same shared tags; a top-K cube whose
 * primary metric is missing or not merged, or whose primary metric's name
 * differs from that of the destination's cube (the library then prints
 * "primary metric name not match, name instance: %s, name src: %s\n" to
 * standard output, the destination's name first).
 * @param instance The destination.
 * @param src      The source.
 * @retval TX_OK                everything was merged.
 * @retval TX_ERR_NULL_HANDLE   either instance is null; nothing changes.
 * @retval TX_ERR_INVALID_PARAM src is instance (nothing changes), or
 *                              something could not be merged (see above).
 * @retval TX_ERR_FAILED        out of memory: the merge stopped where it
 *                              was; what it merged stays, and the
 *                              destination is consistent.
 */
int     tallix_merge(tallix *instance, const tallix *src);
/**
 * @brief Brings a replica's layout in line with its master's; master is only
 * read.
 *
 * Afterwards the replica has the master's cube ids, shared tags and cube
 * versions, and the master's metric ids, names and types. A replica cube
 * whose slot has the same version and shared tags in the master keeps its
 * cells and values (mode, cell limit and primary metric are not compared);
 * the other replica cubes are freed, and every slot where the master has a
 * cube that is not kept gets an empty fork of it. A kept cube loses the
 * values of every metric id whose name or type changed. A fresh fork has
 * all versions 0, so its first calibration replaces every cube whose slot
 * version is not 0 in the master. Calibrating twice changes nothing more.
 * @retval TX_OK              done (also when master is replica).
 * @retval TX_ERR_NULL_HANDLE either instance is null; nothing changes.
 * @retval TX_ERR_FAILED      out of memory; the replica is as it was.
 */
int     tallix_calibrate(const tallix *master, tallix *replica);

/* ------------------------------------------------------ interval recorder */

/**
 * @name Interval recorder
 * Recording threads that never pause: each of N writers records into a
 * replica of its own, and a reader takes the recorded intervals away
 * without stopping them.
 *
 * A recorder holds two replicas per writer, both forked from one master and
 * calibrated against it. At any time one of each pair is *live*: the
 * writer's section, from tallix_recorder_writer_begin() to
 * tallix_recorder_writer_end(), records into it with the ordinary
 * recording calls (tallix_counter_incrby(), tallix_counter_set(),
 * tallix_hll_add(), tallix_hist_record()). A swap, tallix_recorder_swap(),
 * makes the other replica of every pair live, waits for the sections still
 * open on the replicas it retired, merges those into the caller's aggregate
 * and resets them. Every event recorded in a section is merged by exactly
 * one swap: the first that begins after the section has ended, or the
 * one that waits for it.
 *
 * @par Writers never wait
 * A section's two calls are a handful of plain and atomic loads and stores
 * on the writer's own cache line and on the recorder's phase; they take no
 * lock, contain no loop and never wait for the reader or for another
 * writer. A writer index is used by one thread at a time (a thread may hand
 * its index to another with the usual synchronisation between the two);
 * different writer indexes are used on different threads at once. Within a
 * section the writer may also read its replica (the queries), but it never
 * changes the replica's layout: cubes and metrics come from the master.
 * Keep sections short: a swap waits for the longest section open when it
 * begins.
 *
 * @par The reader and the master
 * Swaps run on one thread at a time (a second swap that begins while one
 * runs is refused). The recorder keeps the master's address: the master
 * must outlive the recorder, and it must not change while a swap runs or
 * the recorder is created; between swaps the reader (or any thread that
 * is synchronised with it) may change the master's layout. Each swap first
 * calibrates the replicas it is about to make live against the master
 * (tallix_calibrate(); cheap when nothing changed), so that a cube created
 * or a metric registered in the master is there for every writer from the
 * next swap on; until then a writer's recording into it fails with
 * #TX_ERR_INVALID_CUBE_ID or #TX_ERR_INVALID_METRIC_ID, and what it
 * recorded into a cube the master destroyed is still merged by name (see
 * tallix_merge()).
 * @{
 */

/** @brief An interval recorder: two replicas for each writer (opaque). */
typedef struct tallix_recorder tallix_recorder;

/**
 * @brief Creates a recorder for n_writers writers (indexes 0 to
 * n_writers - 1), each with two replicas of master; the first live one of
 * each pair is replica 0. master is only read, and its address is kept
 * (see above).
 * @return The recorder, released with tallix_recorder_free(); null when
 *         master is null, n_writers is 0 or too large to allocate for, or
 *         memory ran out.
 */
tallix_recorder *tallix_recorder_new(const tallix *master, size_t n_writers);
/**
 * @brief Releases a recorder and its replicas, with what they recorded since
 * the last swap; the master stays. No section may be open, nor a swap run.
 * @param recorder The recorder; null is ignored.
 */
void     tallix_recorder_free(tallix_recorder *recorder);
/** @brief The number of writers of a recorder; 0 for a null recorder. */
size_t   tallix_recorder_writers(const tallix_recorder *recorder);
/**
 * @brief Opens a writer's section and gives the replica to record into
 * until tallix_recorder_writer_end(). Never blocks.
 *
 * The replica belongs to the recorder: it is not released, merged or
 * calibrated by the caller, and it is used only until the section ends (the
 * next section may get the other replica).
 * @return The writer's live replica; null when recorder is null, writer is
 *         not below the recorder's number of writers, or the writer's
 *         section is already open (nothing changes then).
 */
tallix  *tallix_recorder_writer_begin(tallix_recorder *recorder, size_t writer);
/**
 * @brief Closes a writer's section: what it recorded is now the reader's to
 * take, by the swap that waits for it or the next one. Never blocks.
 * @retval TX_OK                the section is closed.
 * @retval TX_ERR_NULL_HANDLE   recorder is null.
 * @retval TX_ERR_INVALID_PARAM writer is out of range, or its section is
 *                              not open; nothing changes.
 */
int      tallix_recorder_writer_end(tallix_recorder *recorder, size_t writer);
/**
 * @brief Takes the interval: swaps every writer to its other replica,
 * merges the retired ones into aggregate and resets them.
 *
 * In order: every replica about to become live is calibrated against the
 * master; the live replicas of all writers change at once; then, writer by
 * writer, the swap waits (spinning, then yielding) for a section that was
 * open on the retired replica to end, merges the retired replica into
 * aggregate with tallix_merge() (cubes by shared tags, metrics by name) and
 * resets it, which keeps its memory for its next turn. Only the reader
 * waits; the writers go on recording meanwhile. aggregate is typically a
 * fork of the master, read or exported after each swap, reset or left to
 * accumulate.
 *
 * A replica is merged once, whatever the merge returns: nothing is ever
 * counted twice. When a merge runs out of memory, aggregate keeps the part
 * of that replica's interval merged before (consistent, as tallix_merge()
 * leaves it) and the rest of it is dropped; when a calibration runs out of
 * memory, that writer records its next interval with the replica's earlier
 * layout. Either way the swap goes on with the other writers, every
 * replica stays usable and recording goes on.
 * @param recorder  The recorder.
 * @param aggregate Receives the retired replicas' values; neither the
 *                  master nor a replica of the recorder.
 * @retval TX_OK                every retired replica was merged whole.
 * @retval TX_ERR_NULL_HANDLE   either argument is null; nothing happens.
 * @retval TX_ERR_INVALID_PARAM aggregate is the master or one of the
 *                              recorder's replicas (nothing happens); or
 *                              a merge left out what aggregate could not
 *                              take (see tallix_merge()), the rest being
 *                              merged.
 * @retval TX_ERR_BUSY          another swap of this recorder is running;
 *                              nothing happens (the call does not wait for
 *                              it), and a later swap takes what this one
 *                              would have taken.
 * @retval TX_ERR_FAILED        memory ran out in a merge or a calibration
 *                              (see above).
 */
int      tallix_recorder_swap(tallix_recorder *recorder, tallix *aggregate);
/** @} */

/* ------------------------------------------------ top-K decay generator */

/**
 * @name Top-K decay generator
 * A top-K cube's HeavyKeeper sketch decides at random whether an update
 * wears down a bucket that another cell holds. By default every instance
 * draws these decisions from the C library's rand(), which the library never
 * seeds: the process's one generator, whose state glibc keeps behind a lock
 * that every draw takes, so threads recording into top-K cubes of their own
 * replicas still wait on one another (the draws of the threads then also
 * interleave in no fixed order). An instance can own a generator instead:
 * its top-K cubes then share nothing with other threads, and their draws
 * cost no lock.
 *
 * The instance's generator has the algorithm of glibc's rand() (the
 * additive feedback generator of degree 31): an instance seeded with s
 * draws exactly the values rand() gives after srand(s), so it records
 * exactly what it would record with rand() after srand(s) in a program
 * where nothing else draws from rand(). All top-K cubes of the instance —
 * those it has and those it gets later, by tallix_create_cube(),
 * tallix_merge(), tallix_calibrate() or tallix_append_cube_to_instance() —
 * draw from its one stream in the order of their updates, as they draw
 * from rand() without it. tallix_reset(), tallix_merge() and
 * tallix_calibrate() leave the generator of each instance as it is (its
 * stream carries on; a reset does not seed it again).
 *
 * tallix_fork() gives the replica the instance's setting: rand() for
 * rand(); for a seeded instance, a generator of the replica's own, so that
 * replicas of one master never draw the same sequence. The n-th replica
 * forked from an instance since its seed was set (n = 1, 2, ...) is seeded
 * with h(seed + n * 0x9E3779B9) modulo 2^32, h being MurmurHash3's 32-bit
 * finaliser (h ^= h >> 16; h *= 0x85EBCA6B; h ^= h >> 13; h *= 0xC2B2AE35;
 * h ^= h >> 16): a function that gives every n its own seed. Forks made one
 * after another are therefore reproducible from the master's seed; when
 * threads fork one master at once (tallix_fork() only reads it), each still
 * gets its own n, in the order the forks run.
 * @{
 */
/**
 * @brief Gives the instance a generator of its own, seeded with seed, for the
 * decay decisions of all its top-K cubes (see above); a generator it already
 * has is seeded again, and its count of forks starts again from 0.
 *
 * Cannot fail for a live instance.
 * @param instance The instance.
 * @param seed     The seed, as for srand() (0 acts as 1, as in glibc).
 * @retval TX_OK              done.
 * @retval TX_ERR_NULL_HANDLE instance is null.
 */
int tallix_set_random_seed(tallix *instance, unsigned int seed);
/**
 * @brief Returns the instance to the C library's rand() for the decay
 * decisions of its top-K cubes, as a new instance has it; a generator of
 * its own is dropped. Replicas forked from it later use rand() too; those
 * forked before keep their own generators.
 * @param instance The instance.
 * @retval TX_OK              done (also when it used rand() already).
 * @retval TX_ERR_NULL_HANDLE instance is null.
 */
int tallix_use_process_random(tallix *instance);
/** @} */

/* ---------------------------------------------- lower-level cube operations */

/**
 * @name Lower-level cube operations
 * The steps the functions above are built from. They check their handles,
 * tags and modes as each says, and trust everything else: a metric id map
 * must have an entry for every metric id of the source cube's instance (the
 * destination's metric id, or a negative value to leave that metric out),
 * and a cube is placed only into an instance whose metrics its ids name.
 * None reports what it left out.
 * @{
 */

/**
 * @brief A cube outside any instance, without a cell map and without metrics.
 *
 * Such a cube serves only as a shell: no operation below takes it except
 * tallix_cube_fork() (whose result has a cell map) and
 * tallix_append_cube_to_instance(), which releases it.
 * @param shared_tags The shared tags (copied); null is the empty list.
 * @param n_tag       Their number.
 * @param mode        #SAMPLING_MODE_COMPREHENSIVE or #SAMPLING_MODE_TOPK.
 * @param max_n_cell  Stored unchecked.
 * @return The cube; null when the tags are malformed, mode is neither mode,
 *         or memory ran out.
 */
tx_cube *tallix_cube_info_init(const tallix_tag *shared_tags, size_t n_tag, sampling_mode mode, size_t max_n_cell);
/**
 * @brief A cube outside any instance, with an empty cell map and no metrics.
 * @param shared_tags The shared tags (copied); null is the empty list.
 * @param n_tag       Their number.
 * @param mode        #SAMPLING_MODE_COMPREHENSIVE or #SAMPLING_MODE_TOPK.
 * @param max_n_cell  Comprehensive: the most cells (0 takes none, unlike
 *                    tallix_create_cube()); top-K: K, from 1. Limits above
 *                    2147483647 act as 2147483647.
 * @return The cube, released by placing it with
 *         tallix_append_cube_to_instance(); null when the tags are malformed,
 *         mode is neither mode, top-K with max_n_cell 0, or memory ran out.
 */
tx_cube *tallix_cube_new(const tallix_tag *shared_tags, size_t n_tag, sampling_mode mode, size_t max_n_cell);
/**
 * @brief Places a cube into an instance: in the lowest empty slot (which
 * keeps its version), or in a new slot (version 0).
 *
 * The instance takes the cube over in every case: when it cannot be placed
 * it is freed. It does not check for a live cube with the same shared
 * tags; if there is one, tallix_find_cube() keeps answering with it.
 * @param instance The instance.
 * @param cube A cube from tallix_cube_new(), tallix_cube_fork() or
 *             tallix_cube_dup(), whose metric ids name metrics of this
 *             instance.
 * @return The cube id.
 * @retval TX_ERR_NULL_HANDLE   instance is null.
 * @retval TX_ERR_INVALID_PARAM cube is null or has no cell map.
 * @retval TX_ERR_FAILED        out of memory.
 */
int      tallix_append_cube_to_instance(tallix *instance, tx_cube *cube);
/**
 * @brief Frees the cube in a slot and empties the slot, without counting a
 * destruction (its version stays, unlike tallix_destroy_cube()).
 * @param instance The instance; null is ignored.
 * @param cube_id  A slot; one that holds no live cube is ignored.
 */
void     tallix_cube_free(tallix *instance, int cube_id);
/**
 * @brief The cell of tags in a cube, created when the cube takes it; records
 * no value.
 *
 * A top-K cube takes occurrence as the cell's added weight (0 for a
 * negative one, at most 4294967295), and a cell it evicts loses its values
 * in every metric of the cube; a comprehensive cube ignores occurrence.
 * @return The cell id (>= 0).
 * @retval TX_ERR_NULL_HANDLE     instance is null.
 * @retval TX_ERR_INVALID_CUBE_ID cube_id names no live cube.
 * @retval TX_ERR_INVALID_TAG     the tags are malformed.
 * @retval TX_ERR_FAILED          the cube refused the cell (an eviction
 *                                stands), or out of memory.
 */
int      tallix_cube_add(tallix *instance, int cube_id, const tallix_tag *tags, size_t n_tag, int64_t occurrence);
/**
 * @brief A new cube with the same shared tags, mode, cell limit and primary
 * metric id, an empty cell map and no metrics.
 * @return The cube, released by placing it with
 *         tallix_append_cube_to_instance(); null when cube is null or memory
 *         ran out.
 */
tx_cube *tallix_cube_fork(const tx_cube *cube);
/**
 * @brief A full copy of a cube: its cells (with their ids and, in top-K
 * mode, the sketch) and the values of its metrics, each stored at
 * metric_id_map[id]; the primary metric id is mapped too (0 when its entry
 * is negative).
 * @param cube          The cube (read only).
 * @param metric_id_map Source metric id to destination metric id; null
 *                      copies no metric (and gives primary metric id 0).
 * @return The cube, released by placing it with
 *         tallix_append_cube_to_instance(); null when cube is null or has
 *         no cell map, or memory ran out.
 */
tx_cube *tallix_cube_dup(const tx_cube *cube, const int *metric_id_map);
/**
 * @brief Merges src into dest, cell by cell, as tallix_merge() merges a cube.
 *
 * Each source metric without one in dest at its mapped id gets an empty one
 * there first; a dest metric of another type is left out. Then
 * tallix_cube_merge_comprehensive() or tallix_cube_merge_topk() runs.
 * Nothing happens when either cube is null or has no cell map, when they
 * are the same cube, when the map is null, or when their modes differ.
 * Out of memory, the merge stops where it was; dest stays consistent.
 * @param dest The destination cube.
 * @param src  The source cube (read only).
 * @param metric_id_src_dest_map Source metric id to dest metric id.
 */
void     tallix_cube_merge(tx_cube *dest, const tx_cube *src, const int *metric_id_src_dest_map);
/**
 * @brief Merges the cells of a comprehensive cube into another: each source
 * cell's values into the dest cell with the same tags, created when dest
 * takes it (a full dest takes no new cells; its cells still merge).
 *
 * Only metrics that dest already has at their mapped ids, with the same
 * type, are merged; this function adds none. Nothing happens for the cases
 * tallix_cube_merge() lists, nor when either cube is not comprehensive.
 */
void     tallix_cube_merge_comprehensive(tx_cube *dest, const tx_cube *src, const int *metric_id_src_dest_map);
/**
 * @brief Merges two top-K cubes: their sketches and top-K sets, then the
 * values of every source cell in the merged top K; the dest cells the
 * merge evicts lose their values in every metric of dest.
 *
 * Only metrics that dest already has at their mapped ids, with the same
 * type, are merged; this function adds none. Cubes of different K (sketch
 * sizes) are left alone. Nothing happens for the cases tallix_cube_merge()
 * lists, nor when either cube is not a top-K cube.
 */
void     tallix_cube_merge_topk(tx_cube *dest, const tx_cube *src, const int *metric_id_src_dest_map);
/** @} */

/* ---------------------------------------------------------- JSON exporter */

/**
 * @name JSON exporter
 * An export writes one JSON object per cell that holds at least one value,
 * cube by cube in ascending cube id and within a cube in ascending cell id:
 * `{"name":N,"tags":{T},"fields":{F},"timestamp_ms":MS}`, without
 * whitespace. N is the exporter's name ("-" until one is set). T holds the
 * cell's tags, then its cube's shared tags, then the exporter's global tags
 * (integers as integers, doubles with two decimals, null for a NaN or an
 * infinity, strings as JSON strings). F holds one field per metric with a
 * value in the cell, in ascending metric id, named after the metric:
 * counters as integers, HyperLogLog and histogram values as their Base64
 * blob text (tallix_get_serialized_blob()). MS is the time stamp in
 * milliseconds: its seconds times 1000 plus its microseconds / 1000
 * (truncated), in 64-bit two's complement.
 *
 * With delta output on, F also gets, after the values, "<counter>_delta"
 * for each counter written: its value minus the value it had in this cell
 * in the last export delivered (the value itself when none); and every
 * object gets "timestamp_ms_delta" after "timestamp_ms": MS minus the MS of
 * the last export that delivered objects (MS itself when none). These
 * remembered values, the history, start afresh whenever the instance
 * exported was reset, its live cubes or their versions changed (a cube
 * created or destroyed), or the exporter's name or global tags changed
 * (it does not otherwise tell one instance from another). An export that
 * fails delivers nothing: the next export's deltas count from the last
 * export delivered (or, should even that not be recorded, the history
 * starts afresh).
 * @{
 */

/**
 * @brief A new exporter: no name, no global tags, delta output off.
 * @return The exporter, released with tallix_json_exporter_free(); null when
 *         memory ran out.
 */
tallix_json_exporter *tallix_json_exporter_new(void);
/**
 * @brief Sets the name of every exported object (copied).
 * @param exporter The exporter; null is ignored.
 * @param name     The name; null goes back to "-". Out of memory, the
 *                 earlier name stays.
 */
void  tallix_json_exporter_set_name(tallix_json_exporter *exporter, const char *name);
/**
 * @brief Sets the tags added to every exported object, replacing those set
 * before (copied); n_tag 0 sets none.
 *
 * The call is ignored, and the earlier tags stay, when exporter is null,
 * the tags are malformed, or memory ran out.
 */
void  tallix_json_exporter_set_global_tag(tallix_json_exporter *exporter, const tallix_tag *tags, size_t n_tag);
/**
 * @brief Turns delta output on, from the next export on; there is no way to
 * turn it off. Ignored for a null exporter, when already on, or when memory
 * ran out (delta output then stays off).
 */
void  tallix_json_exporter_enable_delta(tallix_json_exporter *exporter);
/**
 * @brief Exports an instance as one zero-terminated text per object.
 * @param exporter    The exporter.
 * @param instance    The instance (read only).
 * @param timestamp   The time stamp of every object.
 * @param[out] texts  A new array of n_text texts; each text, then the array,
 *                    is released with free(). Set to null first (when not
 *                    null), and left null when nothing holds a value, when
 *                    exporter or instance is null, or memory ran out.
 * @param[out] n_text Their number; set to 0 first (when not null).
 */
void  tallix_json_exporter_export_array(const tallix_json_exporter *exporter, const tallix *instance,
                                        struct timeval timestamp, char ***texts, size_t *n_text);
/**
 * @brief Exports an instance as one zero-terminated text holding the JSON
 * array of all objects.
 * @return The text, released with free(); null when nothing holds a value,
 *         when exporter or instance is null, or memory ran out.
 */
char *tallix_json_exporter_export(const tallix_json_exporter *exporter, const tallix *instance,
                                  struct timeval timestamp);
/**
 * @brief A step of the export, for the library's own modules: appends the
 * global tags to each record's tags. The records are the exporter's own
 * (a program cannot make one); ignored when exporter or records is null.
 */
void  tallix_json_exporter_write_global_tags(const tallix_json_exporter *exporter,
                                             cellwise_rec_for_export *records, size_t n_record);
/**
 * @brief Starts the delta history afresh when the instance or the exporter
 * changed as the exporter paragraph above lists (every export does this
 * first). Ignored when exporter or instance is null or delta output is
 * off; out of memory, the history stays as it was.
 */
void  tallix_json_exporter_update_history(const tallix_json_exporter *exporter, const tallix *instance);
/**
 * @brief A step of the export, for the library's own modules: appends the
 * "_delta" fields to the records and remembers their counters. The records
 * are the exporter's own (a program cannot make one); ignored when exporter
 * or records is null or delta output is off.
 */
void  tallix_json_exporter_write_delta(const tallix_json_exporter *exporter,
                                       cellwise_rec_for_export *records, size_t n_record);
/** @brief Releases an exporter with its name, tags and history; null is ignored. */
void  tallix_json_exporter_free(tallix_json_exporter *exporter);
/** @} */

/* ---------------------------------------------------------- blob decoders */

/**
 * @name Blob decoders
 * They read the Base64 blob texts of the JSON export and of
 * tallix_get_serialized_blob() back, without an instance. Any text,
 * however malformed, is handled safely.
 * @{
 */

/**
 * @brief Whether a text is a HyperLogLog blob (its first byte decodes to 1).
 * @return False for a histogram blob, an empty or null text, and anything else.
 */
bool    tallix_is_hll(const char *buf);
/**
 * @brief The distinct-count estimate of a HyperLogLog blob text.
 * @return The estimate (>= 0); -1.0 when the text (or null) holds no sketch.
 */
double  tallix_hll_base64_to_count(const char *buf);
/**
 * @brief Releases a HyperLogLog handle; null is ignored. No function of this
 * header hands one out.
 */
void    tallix_hll_free(struct ST_hyperloglog *hll);
/**
 * @brief Decodes a histogram blob text.
 * @return A new histogram handle, released with tallix_histogram_free(); null
 *         when buf is null, the text is not a valid histogram blob, or
 *         memory ran out.
 */
struct hdr_histogram *tallix_histogram_base64_decode(const char *buf);
/**
 * @brief The value at a percentile, as tallix_hist_value_at_percentile()
 * answers it.
 * @return The value; -1 for a null handle.
 */
int64_t tallix_histogram_value_at_percentile(const struct hdr_histogram *h, double percentile);
/**
 * @brief The number of non-empty slots whose value (the lowest value the slot
 * covers) is at or below value: slots, not recorded values.
 * @return The count; -1 for a null handle.
 */
int64_t tallix_histogram_count_le_value(const struct hdr_histogram *h, int64_t value);
/**
 * @brief The lowest value recorded (HdrHistogram's hdr_min: INT64_MAX for an
 * empty histogram).
 * @return The value; -1 for a null handle.
 */
int64_t tallix_histogram_value_min(const struct hdr_histogram *h);
/**
 * @brief The highest value recorded (HdrHistogram's hdr_max: 0 for an empty
 * histogram).
 * @return The value; -1 for a null handle.
 */
int64_t tallix_histogram_value_max(const struct hdr_histogram *h);
/**
 * @brief The mean of the recorded values, as HdrHistogram computes it
 * (without its overflow).
 * @return The mean; NaN for a null handle or an empty histogram.
 */
double  tallix_histogram_value_mean(const struct hdr_histogram *h);
/**
 * @brief The standard deviation of the recorded values, as HdrHistogram
 * computes it (without its overflow).
 * @return The deviation; NaN for a null handle or an empty histogram.
 */
double  tallix_histogram_value_stddev(const struct hdr_histogram *h);
/**
 * @brief The number of recorded values.
 * @return The count; -1 for a null handle.
 */
int64_t tallix_histogram_value_total_count(const struct hdr_histogram *h);
/**
 * @brief The sum of the lowest value of every non-empty slot, each slot once
 * whatever its count (not the sum of the recorded values), in 64-bit two's
 * complement.
 * @return The sum; -1 for a null handle.
 */
int64_t tallix_histogram_value_sum(const struct hdr_histogram *h);
/** @brief Releases a histogram handle from tallix_histogram_base64_decode(); null is ignored. */
void    tallix_histogram_free(struct hdr_histogram *h);
/** @} */

/* -------------------------------------------------------- blob operations */

/**
 * @name Blob operations
 * What tallix_merge() does to two cells, done on their blob texts without an
 * instance: for exports of several processes, hosts or periods. A united or
 * added blob is, byte for byte, the blob the library exports for a cell into
 * which tallix_merge() merged a cell holding b (the source) into a cell
 * holding a (the destination), and the decoders above read it.
 *
 * These functions check a blob fully before they use it. A HyperLogLog blob
 * must hold version 1, a precision from 4 to 18 and every register word
 * (the seven closing zero bytes may be missing), and nothing that the
 * library cannot have written: no bit set outside the registers (bits 30 and
 * 31 of a word, the slots past the last register) and no register above
 * 65 - precision, the largest rank a key can reach. A histogram blob must be
 * one that tallix_histogram_base64_decode() reads.
 *
 * Besides #TX_OK they return #TX_ERR_NULL_HANDLE for a null text or output
 * pointer, #TX_ERR_FAILED when memory ran out, and the codes below; where
 * several checks fail the first decides, in this order: null pointers, a,
 * b, then what the two blobs hold together. Outputs are cleared on entry
 * and stay cleared on every error.
 * @{
 */

/** Return codes of the blob operations, beside those of every function. */
enum {
    TX_ERR_BAD_BLOB = -9,            /**< a text that holds no valid blob of the kind asked for */
    TX_ERR_PRECISION_MISMATCH = -10, /**< two HyperLogLog blobs of different precisions */
    TX_ERR_OVERFLOW = -11            /**< a sum of recorded values beyond INT64_MAX */
};

/**
 * @brief Unites two HyperLogLog blobs of one precision: the blob of a sketch
 * that has seen the keys of both (each register the larger of the two), as
 * tallix_merge() unites two cells.
 *
 * Sketches of different precisions cannot be united. tallix_merge(), meeting
 * them in one cell, keeps the destination's sketch as it is and leaves the
 * source's out without a report; here that is #TX_ERR_PRECISION_MISMATCH,
 * and a caller who wants the merge's result keeps a.
 * @param a            A HyperLogLog blob text (the destination's).
 * @param b            A HyperLogLog blob text (the source's).
 * @param[out] out     The united blob, NUL-terminated, released with free().
 * @param[out] out_len Its length without the NUL; may be null.
 * @retval TX_OK                     done.
 * @retval TX_ERR_NULL_HANDLE        a, b or out is null.
 * @retval TX_ERR_BAD_BLOB           a or b is not a valid HyperLogLog blob.
 * @retval TX_ERR_PRECISION_MISMATCH a and b have different precisions.
 * @retval TX_ERR_FAILED             out of memory.
 */
int tallix_hll_blob_unite(const char *a, const char *b, char **out, size_t *out_len);

/**
 * @brief Adds two histogram blobs: the blob of a histogram with a's
 * parameters (lowest discernible and highest trackable value, significant
 * figures) holding the values of both, as tallix_merge() adds two cells.
 *
 * b's values are recorded into a's histogram slot by slot, each slot's count
 * at the lowest value the slot covers. Values that a's range cannot hold
 * (when b was recorded with a wider range) are left out, as tallix_merge()
 * leaves them out without a report; their number is stored in *dropped.
 * @param a            A histogram blob text (the destination's).
 * @param b            A histogram blob text (the source's).
 * @param[out] out     The sum, NUL-terminated, released with free().
 * @param[out] out_len Its length without the NUL; may be null.
 * @param[out] dropped The number of b's values left out; may be null.
 * @retval TX_OK              done (also when values were left out).
 * @retval TX_ERR_NULL_HANDLE a, b or out is null.
 * @retval TX_ERR_BAD_BLOB    a or b is not a valid histogram blob.
 * @retval TX_ERR_OVERFLOW    a and b hold more than INT64_MAX values together.
 * @retval TX_ERR_FAILED      out of memory.
 */
int tallix_histogram_blob_add(const char *a, const char *b, char **out, size_t *out_len, int64_t *dropped);

/**
 * @brief A HyperLogLog estimate with its error bounds
 * (tallix_hll_blob_estimate()).
 */
typedef struct tallix_hll_estimate {
    double estimate;       /**< the estimate, as tallix_hll_base64_to_count() gives it */
    double lower;          /**< estimate * (1 - n_stddev * relative_error), at least 0 */
    double upper;          /**< estimate * (1 + n_stddev * relative_error) */
    double relative_error; /**< the standard error relative to the count: 1.04 / sqrt(2^precision) */
    int precision;         /**< the sketch's precision, 4 to 18 */
} tallix_hll_estimate;

/**
 * @brief The distinct-count estimate of a HyperLogLog blob with bounds of
 * n_stddev standard errors on either side.
 *
 * HyperLogLog's standard error, relative to the count, is 1.04 / sqrt(m)
 * for m = 2^precision registers (0.81 % at precision 14, 3.25 % at 10).
 * Above a few times m distinct keys the error is close to normal: the true
 * count lies within the bounds for about 68 % of sketches at n_stddev 1,
 * 95 % at 2 and 99.7 % at 3. Below that the estimate comes from linear
 * counting, whose error is smaller, and the bounds are wider than they need
 * to be. They describe the hashing's chance, not a guarantee.
 * @param blob     A HyperLogLog blob text.
 * @param n_stddev How many standard errors the bounds lie from the
 *                 estimate: finite and not negative.
 * @param[out] out The estimate and its bounds.
 * @retval TX_OK               done.
 * @retval TX_ERR_NULL_HANDLE  blob or out is null.
 * @retval TX_ERR_BAD_BLOB     blob is not a valid HyperLogLog blob.
 * @retval TX_ERR_INVALID_PARAM n_stddev is negative, infinite or NaN (checked
 *                             after the blob).
 * @retval TX_ERR_FAILED       out of memory.
 */
int tallix_hll_blob_estimate(const char *blob, double n_stddev, tallix_hll_estimate *out);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* TALLIX_TALLIX_H */
