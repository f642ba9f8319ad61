// The JSON exporter: one JSON object per cell that holds at least one metric
// value, with the exporter's name, the cell's tags (its own, its cube's shared
// tags, the global tags), its metric values and the caller's time stamp; with
// delta output also the growth of every counter since the previous export.
//
// The exporter reads the instance only through its read view (tallix/view.h),
// which the public queries are built on too: it sees exactly what a caller
// sees, in place and without allocating.
// An export is one pass: each cell's record is built in writers that are
// allocated once per export and reused from cell to cell.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/counter_history.h"
#include "tallix/tallix.h"
#include "utils/very_fast_json_writer.h"

struct tallix_json_exporter {
    std::optional<std::string> name;                  // "-" in the output when unset
    std::optional<tx::tag_list_copy> global_tag_list;  // unset until set once
    std::string global_tags_text;                     // the global tags as written fields
    // Present once delta output is on. Exports take the exporter read-only but
    // keep the history up to date.
    mutable std::unique_ptr<tx::counter_history> history;
};

// One exported cell while its object is being built.
struct cellwise_rec_for_export {
    tx::json_writer cjson_tags;    // the cell's tags as fields, without braces
    tx::json_writer cjson_fields;  // the cell's metric values as fields, without braces
    // The cell's counters that have a value, in field order (delta output
    // only). The names are borrowed from the instance for the export's time;
    // delta_name, when it holds an entry for a counter, is the name of its
    // delta field ("<name>_delta"), borrowed from the export.
    std::vector<std::string_view> metric_name;
    std::vector<std::string_view> delta_name;
    std::vector<int64_t> metric_value;
    // The cell whose counters these are (its key borrowed from the instance
    // for the export's time): the history remembers values under it.
    tx::cell_identity cell;

    void clear() noexcept {
        cjson_tags.clear();
        cjson_fields.clear();
        metric_name.clear();
        delta_name.clear();
        metric_value.clear();
    }
};

namespace tx {

// seconds * 1000 + microseconds / 1000 (truncating), wrapping in 64 bits.
int64_t timestamp_to_ms(struct timeval ts) noexcept;

// True when the exporter's history must be rebuilt before exporting instance.
bool counter_history_check_if_need_to_update(const tallix_json_exporter& exporter, const tallix* instance);
// Records the fingerprint of exporter and instance in history.
void counter_history_fill_version_info(counter_history& history, const tallix_json_exporter& exporter,
                                       const tallix* instance);

}  // namespace tx
