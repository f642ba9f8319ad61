/*
 * Keeps each counter's last delivered value apart from the one a later export has written.
 * exchange() stores a value as pending under the running export's number, and whether it was
 * delivered is worked out later from that number and the failed list, so ending an export touches
 * no counter. begin_export() must precede exchange(), and end_export() or export_failed() follow
 * it.
 */
#include "exporter/counter_history.h"

#include <algorithm>
#include <new>

#include "utils/tag_array.h"

namespace tx {

tag_list_copy::tag_list_copy(const tallix_tag* tags, size_t n_tag) {
    tallix_tag* copy = nullptr;
    if (!tallixtag_array_copy(tags, n_tag, &copy)) throw std::bad_alloc();
    list_ = {copy, n_tag};
}

tag_list_copy& tag_list_copy::operator=(tag_list_copy&& o) noexcept {
    if (this != &o) {
        tallix_free_tag_array(list_.tag, list_.n_tag);
        list_ = o.list_;
        // Emptying the source leaves one owner, so the array is freed once.
        o.list_ = {nullptr, 0};
    }
    return *this;
}

tag_list_copy::~tag_list_copy() { tallix_free_tag_array(list_.tag, list_.n_tag); }

counter_history::name_value_map& counter_history::cell(const cell_identity& id) {
    // Looks up with the borrowed identity, so the key bytes are copied only for a new cell.
    auto it = rec_.find(id);
    if (it != rec_.end()) return it->second;
    return rec_.emplace(cell_key(id), name_value_map{}).first->second;
}

bool counter_history::delivered(uint64_t export_no) const noexcept {
    if (export_no == 0 || (in_progress_ && export_no == export_no_)) return false;
    // Numbers are appended in ascending order, which the binary search relies on.
    return !std::binary_search(failed_.begin(), failed_.end(), export_no);
}

const int64_t* counter_history::delivered_value(const remembered& r) const noexcept {
    // A delivered pending value is newer than r.delivered, so it wins.
    if (delivered(r.pending_no)) return &r.pending;
    return r.has_delivered ? &r.delivered : nullptr;
}

bool counter_history::export_failed() noexcept {
    in_progress_ = false;
    try {
        failed_.push_back(export_no_);
        return true;
    } catch (...) {
        return false;
    }
}

int64_t counter_history::exchange(remembered& r, int64_t value) noexcept {
    int64_t previous;
    if (in_progress_ && r.pending_no == export_no_) {
        // Written earlier in this export (by records of one cell given twice).
        previous = r.pending;
    } else {
        // Settles the older pending value before it is overwritten. If export 1 wrote 10, export 2
        // wrote 15 and failed, export 3 gets 10 back.
        if (delivered(r.pending_no)) {
            r.delivered = r.pending;
            r.has_delivered = true;
        }
        previous = r.has_delivered ? r.delivered : 0;
    }
    r.pending = value;
    r.pending_no = export_no_;
    return previous;
}

const int64_t* counter_history::find(const cell_identity& id, std::string_view metric_name) const {
    auto it = rec_.find(id);
    if (it == rec_.end()) return nullptr;
    auto jt = it->second.find(metric_name);
    return jt == it->second.end() ? nullptr : delivered_value(jt->second);
}

void counter_history::add(const cell_identity& id, std::string_view metric_name, int64_t value) {
    name_value_map& names = cell(id);
    // With pending_no 0 the pending value is ignored and the delivered one answers.
    const remembered r{value, 0, 0, true};
    auto it = names.find(metric_name);
    if (it != names.end()) {
        it->second = r;
    } else {
        names.emplace(std::string(metric_name), r);
    }
}

}  // namespace tx
