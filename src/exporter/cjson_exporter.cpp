/*
 * Turns the cells of an instance into JSON texts and offers this through a C interface. An export
 * first compares the delta history, if there is one, with the exporter and instance and replaces
 * it when they differ. It then walks cubes and cells, gathers tags and metric values in one reused
 * record, and passes the pieces of each object to a sink. One sink allocates a text per object,
 * the other joins the objects into a single array text. Writers leave a comma after each field, so
 * pieces can be concatenated and the last comma is cut off when an object is put together. The
 * history is shared state, changed even through a const exporter, and counts as delivered only
 * once the sink has finished.
 */
#include "exporter/cjson_exporter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include "tallix/view.h"
#include "utils/c_api.h"
#include "utils/tag_array.h"

namespace tx {

namespace {

// Also used when the history's fingerprint is taken, so an unset name and the name "-" compare as
// equal and switching between them does not rebuild the history.
constexpr std::string_view kNoName = "-";

std::string_view name_of(const tallix_json_exporter& exporter) noexcept {
    return exporter.name ? std::string_view(*exporter.name) : kNoName;
}

// One tag as a field: integers as "%lld", doubles as "%.2f", strings as JSON strings.
void write_tag(json_writer& w, const tag_view& tag) {
    switch (tag.type) {
        case TAG_INTEGER:
            w.longlong_field(tag.name, tag.integer());
            break;
        case TAG_DOUBLE:
            w.double_field(tag.name, tag.real());
            break;
        case TAG_CSTRING:
            w.str_field(tag.name, tag.str.data(), tag.str.size());
            break;
        default:
            break;
    }
}

void write_tag(json_writer& w, const tallix_tag& tag) {
    if (tag.key == nullptr) return;
    // A string tag without a value becomes JSON null; building a string_view from a null pointer
    // would be undefined.
    if (tag.type == TAG_CSTRING && tag.value_str == nullptr) {
        w.null_field(tag.key);
        return;
    }
    tag_view t{tag.type, tag.key, {}, 0};
    // Integers and doubles both travel as the raw eight bytes, without numeric conversion. The
    // tag's type decides in the other write_tag how they are read back.
    if (tag.type == TAG_CSTRING)
        t.str = tag.value_str;
    else
        std::memcpy(&t.bits, &tag.value_longlong, 8);
    write_tag(w, t);
}

void write_tags(json_writer& w, const tallix_tag_list& list) {
    // A null array counts as an empty list, whatever n_tag says.
    if (list.tag == nullptr) return;
    for (size_t i = 0; i < list.n_tag; ++i) write_tag(w, list.tag[i]);
}

// The tags of a cube or a cell, read in place.
void write_tags(json_writer& w, const tag_list_view& tags) {
    tags.for_each([&w](const tag_view& t) { write_tag(w, t); });
}

// a - b in two's complement, without overflow being undefined.
inline int64_t wrapping_sub(int64_t a, int64_t b) noexcept {
    // Unsigned arithmetic wraps, so a counter that ran past the top still shows its growth:
    // INT64_MIN minus INT64_MAX gives 1.
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Appends the "_delta" fields of one record and remembers its counter values.
void write_record_delta(counter_history& history, cellwise_rec_for_export& rec, std::string& key) {
    // A record without counters leaves before the history is asked for its cell.
    if (rec.metric_name.empty()) return;
    counter_history::name_value_map& counters = history.cell(rec.cell);
    // Names and values are paired by index, so only the length both vectors share is used.
    const size_t n = std::min(rec.metric_name.size(), rec.metric_value.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string_view name = rec.metric_name[i];
        const int64_t value = rec.metric_value[i];
        // The lookup works on the borrowed name; an owned std::string is built only for a counter
        // this cell has not had before, which starts from a default remembered value.
        auto it = counters.find(name);
        if (it == counters.end()) it = counters.emplace(std::string(name), counter_history::remembered{}).first;
        // Stores the new value and yields the one to subtract in the same step. With 10 remembered
        // and 25 now, the field written below is 15, and 25 is what the next export starts from.
        const int64_t previous = history.exchange(it->second, value);
        std::string_view field;
        // Prepared delta names are used where the record has them. Otherwise the name is built in
        // key, whose buffer is reused, so field is valid only until the next counter reassigns it.
        if (i < rec.delta_name.size()) {
            field = rec.delta_name[i];
        } else {
            key.assign(name).append("_delta");
            field = key;
        }
        rec.cjson_fields.longlong_field(field, wrapping_sub(value, previous));
    }
}

// Replaces an outdated history by an empty one carrying the current fingerprint. The remembered
// counter values go with the old object, so deltas start over. The new history is completed before
// the move, so an exception while building it leaves the old one in place.
void update_history(const tallix_json_exporter& exporter, const tallix* instance) {
    if (!exporter.history) return;
    if (!counter_history_check_if_need_to_update(exporter, instance)) return;
    auto fresh = std::make_unique<counter_history>();
    counter_history_fill_version_info(*fresh, exporter, instance);
    exporter.history = std::move(fresh);
}

// A metric of the current cube, resolved once and then applied to each of its cells. The names are
// borrowed: name from the instance, delta_name from the export's delta_names vector.
struct metric_desc {
    used_metric used;
    int type;
    std::string_view name;
    counter_column counters;  // counters only
    std::string_view delta_name;  // counters, with delta output: "<name>_delta"
};

// The walk over cubes and cells: builds one record at a time and hands the
// pieces of its object text to the sink. A blob that cannot be allocated
// throws std::bad_alloc rather than leaving a value out.
template <typename Sink>
void export_records(const tallix_json_exporter& exporter, const tallix* instance, int64_t ms, Sink& sink) {
    counter_history* history = exporter.history.get();
    // Each normal way out of this function closes this with end_export. An exception skips that
    // and leaves the history to the handler in run_export.
    if (history) history->begin_export();
    const instance_view view(*instance);
    // An upper limit for the number of objects, since cells without any metric value are dropped
    // later. Non-positive counts are skipped because a negative one would turn into a huge size_t.
    size_t bound = 0;
    cube_view cube;
    for (int after = -1; view.next_cube(after, &cube); after = cube.id()) {
        const int used = cube.n_cells();
        if (used > 0) bound += static_cast<size_t>(used);
    }
    // With no cells the sink is not finished, so its out stays null, and history->ts keeps its
    // value.
    if (bound == 0) {
        if (history) history->end_export();
        return;
    }
    sink.reserve(bound);

    // Every object of one export is
    //   {"name":<name>,"tags":{<tags>},"fields":{<fields>},"timestamp_ms":<ms>[,"timestamp_ms_delta":<d>]}
    // and all but the tags and fields are the same from object to object: they
    // are written once, as the text before the tags, between tags and fields,
    // and after the fields.
    const std::string_view name = name_of(exporter);
    // The map for the tags is opened by hand and left open. For the name "a" the text is
    // {"name":"a","tags":{ and the first tag follows directly.
    json_writer head;
    head.start_map();
    head.str_field("name", name.data(), name.size());
    head.str_item("tags", 4);
    head.append_raw(":{", 2);
    const std::string_view between = R"(},"fields":{)";
    // The first brace closes the fields. The text has to be made before the walk ends, because
    // history->ts is then overwritten with ms: with ts 1000 and ms 4500 the delta is 3500.
    json_writer tail;
    tail.put('}');
    tail.put(',');
    tail.longlong_field("timestamp_ms", ms);
    if (history) tail.longlong_field("timestamp_ms_delta", wrapping_sub(ms, history->ts));
    tail.end_map();
    // Drops the separator left after the closing brace; the joining sink puts its own separators
    // between objects.
    const std::string_view tail_text = tail.text().substr(0, tail.size() - 1);

    cellwise_rec_for_export rec;
    json_writer shared;
    std::string delta_key;
    std::vector<metric_desc> metrics;
    // The delta field names by metric id, each made once per export. Sized
    // once: the metrics' views into it stay valid.
    std::vector<std::string> delta_names(history ? view.n_metrics() : 0);
    size_t n_object = 0;

    for (int after = -1; view.next_cube(after, &cube); after = cube.id()) {
        // The metrics used in the cube, as registered (a container of
        // another type than its metric's is left out).
        metrics.clear();
        used_metric used;
        for (int m = -1; cube.next_metric(m, &used); m = used.id()) {
            metric_view desc;
            if (!view.metric(used.id(), &desc)) continue;
            if (desc.type != METRIC_TYPE_COUNTER && desc.type != METRIC_TYPE_HLL &&
                desc.type != METRIC_TYPE_HISTOGRAM)
                continue;
            if (used.type() != desc.type) continue;
            const bool counter = desc.type == METRIC_TYPE_COUNTER;
            std::string_view delta_name;
            if (counter && history) {
                // The name is made when the first cube using this metric is reached, and later
                // cubes find it filled.
                std::string& d = delta_names[size_t(used.id())];  // a registered id: in range
                if (d.empty()) d.assign(desc.name).append("_delta");
                delta_name = d;
            }
            metrics.push_back({used, desc.type, desc.name, counter ? cube.counters(used) : counter_column(),
                               delta_name});
        }
        // Without a usable metric no cell of this cube could produce an object, so the cells are
        // not visited.
        if (metrics.empty()) continue;

        const cells_view cells = cube.cells();
        cell_view cell;
        if (!cells.next(-1, &cell)) continue;

        // Shared tags are the same for each cell of the cube, so they are turned into text once
        // here and appended as raw bytes below.
        shared.clear();
        write_tags(shared, cube.shared_tags());
        const int64_t cube_version = history ? static_cast<int64_t>(cube.version()) : 0;

        do {
            rec.clear();
            if (history) {
                // The cube's version is part of the identity, next to its id and the cell's key,
                // so values are remembered for that version of the cube.
                const cell_key key = cell.key();
                rec.cell = {cube.id(), cube_version, key.bytes, key.hash};
            }
            for (const metric_desc& m : metrics) {
                if (m.type == METRIC_TYPE_COUNTER) {
                    int64_t value = 0;
                    // A counter without a value in this cell gets neither a value field nor a
                    // delta field.
                    if (!m.counters.get(cell.id, &value)) continue;
                    rec.cjson_fields.longlong_field(m.name, value);
                    if (history) {
                        // The three vectors grow together, which keeps index i pointing at the
                        // same counter in write_record_delta.
                        rec.metric_name.push_back(m.name);
                        rec.delta_name.push_back(m.delta_name);
                        rec.metric_value.push_back(value);
                    }
                } else {
                    char* blob_raw = nullptr;
                    size_t blob_size = 0;
                    const bool ok = cube.blob(m.used, cell.id, &blob_raw, &blob_size);
                    // Takes ownership before the result is looked at, so the blob is freed on the
                    // throw, on the skip and when str_field throws.
                    const std::unique_ptr<char, c_free_deleter> blob(blob_raw);
                    if (!ok) throw std::bad_alloc();
                    // Success with a null blob means the cell has no value for this metric, as
                    // opposed to the failed allocation above.
                    if (blob_raw == nullptr) continue;
                    rec.cjson_fields.str_field(m.name, blob_raw, blob_size);
                }
            }
            // Decided before the deltas are written, so a cell without values yields no object and
            // leaves the history untouched. It also guarantees that fields is not empty when its
            // last byte is cut off below.
            if (rec.cjson_fields.empty()) continue;

            // Order in the output is the cell's own tags, the cube's shared tags, then the global
            // tags. Each part ends in its own comma, so plain appending gives a valid list.
            write_tags(rec.cjson_tags, cell.tags);
            rec.cjson_tags.append_raw(shared.text());
            rec.cjson_tags.append_raw(exporter.global_tags_text);
            // Appends to the same fields writer, so the delta fields come after all metric values
            // of the cell.
            if (history) write_record_delta(*history, rec, delta_key);

            const std::string_view tags = rec.cjson_tags.text();
            const std::string_view fields = rec.cjson_fields.text();
            // Cuts the trailing comma from both lists: "a":1,"b":2, becomes "a":1,"b":2. Tags may
            // be empty, giving "tags":{}, hence the check that keeps size() - 1 from wrapping
            // around.
            sink.emit({head.text(), tags.substr(0, tags.empty() ? 0 : tags.size() - 1), between,
                       fields.substr(0, fields.size() - 1), tail_text});
            ++n_object;
        } while (cells.next(cell.id, &cell));
    }
    // Finishing can still run out of memory, so it comes before the history is closed. A throw
    // here is handled as a failed export.
    sink.finish();
    if (history) {
        // The time moves on only when something was emitted. After an export without objects, the
        // next time delta still counts from the last one that had some.
        if (n_object > 0) history->ts = ms;
        history->end_export();
    }
}

// Brings the history up to date, then exports. When the export fails half
// way (no memory left), what it wrote into the history was not delivered:
// the next export's deltas count from the last export delivered (and only
// when even that cannot be recorded is the history rebuilt).
template <typename Sink>
void run_export(const tallix_json_exporter& exporter, const tallix* instance, struct timeval timestamp,
                Sink& sink) {
    const int64_t ms = timestamp_to_ms(timestamp);
    update_history(exporter, instance);
    try {
        export_records(exporter, instance, ms, sink);
    } catch (...) {
        if (exporter.history && !exporter.history->export_failed()) exporter.history->filled = false;
        throw;
    }
}

// Copies one piece of an object's text to p and returns the end. The pieces
// are short (the fixed text around the tags and fields, a few tags, a few
// fields): up to 32 bytes are copied inline with overlapping word moves
// rather than through a call.
inline char* put_part(char* p, std::string_view part) noexcept {
    // The caller must have n bytes free at p; no byte past p + n is written. For n = 20 the moves
    // cover bytes 0-7, 8-15 and 12-19, and for n = 30 they cover 0-7, 8-15, 16-23 and 22-29.
    // Overlapping bytes are written twice with the same value.
    const char* src = part.data();
    const size_t n = part.size();
    auto move8 = [](char* d, const char* s) noexcept {
        uint64_t v;
        std::memcpy(&v, s, 8);
        std::memcpy(d, &v, 8);
    };
    if (n >= 8 && n <= 32) {
        move8(p, src);
        if (n > 16) {
            move8(p + 8, src + 8);
            if (n > 24) move8(p + 16, src + 16);
        }
        move8(p + n - 8, src + n - 8);
    } else if (n != 0) {
        // Skipped for an empty part, whose data() may be null, which memcpy does not allow even
        // for zero bytes.
        std::memcpy(p, src, n);
    }
    return p + n;
}

// Collects one C-allocated text per object.
struct array_sink {
    // Owns the texts until finish hands them over, so an export that throws half way frees what it
    // has collected.
    std::vector<std::unique_ptr<char, c_free_deleter>> texts;
    char** out = nullptr;

    void reserve(size_t bound) { texts.reserve(bound); }
    void emit(std::initializer_list<std::string_view> parts) {
        size_t len = 0;
        for (std::string_view part : parts) len += part.size();
        std::unique_ptr<char, c_free_deleter> text(static_cast<char*>(tx_c_malloc(len + 1)));
        if (!text) throw std::bad_alloc();
        char* p = text.get();
        for (std::string_view part : parts) p = put_part(p, part);
        *p = '\0';
        texts.push_back(std::move(text));
    }
    void finish() {
        if (texts.empty()) return;
        // The pointer array is allocated before any text is released. If that fails, the texts are
        // still owned here and get freed; after it, nothing in the loop can throw. The released
        // entries stay in the vector as nulls, so texts.size() remains the number of objects.
        out = c_alloc_array<char*>(texts.size());
        if (out == nullptr) throw std::bad_alloc();
        for (size_t i = 0; i < texts.size(); ++i) out[i] = texts[i].release();
    }
};

// Joins the objects into one JSON array text: "[", each object followed by
// ",", the last "," turned into "]". The buffer starts at 4096 bytes and doubles.
struct joined_sink {
    // Holds len bytes of text out of cap allocated ones, and is not terminated by a NUL until
    // finish.
    std::unique_ptr<char, c_free_deleter> buffer;
    size_t len = 0;
    size_t cap = 0;
    char* out = nullptr;

    void reserve(size_t) {}
    void room(size_t n) {
        // The strict comparison keeps one byte more than asked for. With cap 4096 and len 4000, a
        // request for 95 fits, while 96 doubles the buffer to 8192. An unallocated buffer has cap
        // 0 and so falls through to the first allocation.
        if (n < cap - len) return;
        size_t new_cap = cap ? cap : 4096;
        while (n >= new_cap - len) {
            // Checked before doubling, because a wrapped new_cap would make the loop condition
            // meaningless.
            if (new_cap > SIZE_MAX / 2) throw std::bad_alloc();
            new_cap *= 2;
        }
        // A failed realloc leaves the old block alive and still owned by buffer. After success the
        // old pointer is no longer valid, so it is released without being freed before the new one
        // is taken over.
        void* p = tx_c_realloc(buffer.get(), new_cap);
        if (p == nullptr) throw std::bad_alloc();
        (void)buffer.release();
        buffer.reset(static_cast<char*>(p));
        cap = new_cap;
    }
    void emit(std::initializer_list<std::string_view> parts) {
        size_t n = 0;
        for (std::string_view part : parts) n += part.size();
        // Beyond the object's bytes this asks for the separator in front of it and the closing
        // bracket.
        room(n + 2);
        // The separator precedes the object: "[" for the first, "," for later ones. Objects A and
        // B thus give [A,B and finish adds the bracket.
        char* p = buffer.get() + len;
        *p++ = len == 0 ? '[' : ',';
        for (std::string_view part : parts) p = put_part(p, part);
        len += 1 + n;
    }
    void finish() {
        // Without objects out stays null, so the export returns a null pointer instead of an empty
        // array text.
        if (len == 0) return;
        // The last emit left at least two bytes free, enough for the bracket and the terminating
        // NUL.
        room(1);
        buffer.get()[len++] = ']';
        buffer.get()[len] = '\0';
        out = buffer.release();
    }
};

}  // namespace

int64_t timestamp_to_ms(struct timeval ts) noexcept {
    const int64_t sec = static_cast<int64_t>(ts.tv_sec);
    const int64_t usec = static_cast<int64_t>(ts.tv_usec);
    // For 2 s and 345678 us the result is 2345. The unsigned multiplication makes extreme second
    // values wrap instead of overflowing a signed integer.
    return static_cast<int64_t>(static_cast<uint64_t>(sec) * 1000u + static_cast<uint64_t>(usec / 1000));
}

// Compares the stored fingerprint with the present state, taking the single values first and the
// walk over the cubes last. Cubes are compared by position, which works because
// counter_history_fill_version_info records them in the same walk order.
bool counter_history_check_if_need_to_update(const tallix_json_exporter& exporter, const tallix* instance) {
    const counter_history* history = exporter.history.get();
    if (history == nullptr) return false;
    // Also the case after a failed export whose recovery did not succeed, since the handlers then
    // clear this flag.
    if (!history->filled) return true;
    if (instance_view(*instance).version() != history->cell_version) return true;
    if (name_of(exporter) != history->exporter_name) return true;
    // Settles the case where only one side has a list, so both can be dereferenced below.
    if (exporter.global_tag_list.has_value() != history->global_tag_list.has_value()) return true;
    // NaN has to equal NaN here; otherwise a global tag holding NaN would differ from its own copy
    // and cause a rebuild at each export.
    if (exporter.global_tag_list &&
        !tag_lists_equal(exporter.global_tag_list->list(), history->global_tag_list->list(),
                         tag_nan_rule::nan_equals_nan))
        return true;
    const instance_view view(*instance);
    size_t k = 0;
    cube_view cube;
    for (int after = -1; view.next_cube(after, &cube); after = cube.id(), ++k) {
        // Catches added cubes, while the final comparison of k catches removed ones: with 3
        // recorded and 2 present, k ends at 2.
        if (k >= history->cube_ids.size()) return true;
        if (cube.id() != history->cube_ids[k]) return true;
        if (static_cast<int64_t>(cube.version()) != history->cube_version[k]) return true;
    }
    return k != history->cube_ids.size();
}

void counter_history_fill_version_info(counter_history& history, const tallix_json_exporter& exporter,
                                       const tallix* instance) {
    history.cell_version = instance_view(*instance).version();
    history.exporter_name.assign(name_of(exporter));
    history.global_tag_list.reset();
    if (exporter.global_tag_list) {
        const tallix_tag_list& list = exporter.global_tag_list->list();
        history.global_tag_list.emplace(list.tag, list.n_tag);
    }
    history.cube_ids.clear();
    history.cube_version.clear();
    const instance_view view(*instance);
    cube_view cube;
    for (int after = -1; view.next_cube(after, &cube); after = cube.id()) {
        history.cube_ids.push_back(cube.id());
        history.cube_version.push_back(static_cast<int64_t>(cube.version()));
    }
    // Set last, when the whole fingerprint is in place.
    history.filled = true;
}

}  // namespace tx

using tx::c_guard;
using tx::c_guard_void;

TX_API tallix_json_exporter* tallix_json_exporter_new(void) {
    return c_guard<tallix_json_exporter*>(nullptr, [] { return std::make_unique<tallix_json_exporter>().release(); });
}

TX_API void tallix_json_exporter_free(tallix_json_exporter* exporter) {
    // Deletes at the end of the scope; a null exporter is harmless because an empty unique_ptr
    // deletes nothing.
    std::unique_ptr<tallix_json_exporter> owned(exporter);
}

// A null name goes back to the unset state. With delta output on, a changed name makes the next
// export rebuild the history, as the name belongs to the fingerprint.
TX_API void tallix_json_exporter_set_name(tallix_json_exporter* exporter, const char* name) {
    if (exporter == nullptr) return;
    c_guard_void([&] {
        if (name == nullptr) {
            exporter->name.reset();
        } else {
            // Copied first: a failed copy leaves the earlier name in place.
            std::string copy(name);
            exporter->name = std::move(copy);
        }
    });
}

TX_API void tallix_json_exporter_set_global_tag(tallix_json_exporter* exporter, const tallix_tag* tags,
                                                size_t n_tag) {
    if (exporter == nullptr) return;
    // A rejected list changes nothing, so the earlier global tags stay in force.
    if (!tx::tags_are_valid(tags, n_tag)) return;
    c_guard_void([&] {
        // Build everything first, so that a failure leaves the earlier list in place.
        tx::tag_list_copy copy(tags, n_tag);
        tx::json_writer text;
        // The tags are turned into text once, here; exports only append the finished text to each
        // record.
        tx::write_tags(text, copy.list());
        std::string written(text.text());
        exporter->global_tag_list.emplace(std::move(copy));
        exporter->global_tags_text = std::move(written);
    });
}

TX_API void tallix_json_exporter_enable_delta(tallix_json_exporter* exporter) {
    // Enabling twice keeps the existing history and the values it remembers.
    if (exporter == nullptr || exporter->history) return;
    c_guard_void([&] { exporter->history = std::make_unique<tx::counter_history>(); });
}

TX_API void tallix_json_exporter_export_array(const tallix_json_exporter* exporter, const tallix* instance,
                                              struct timeval timestamp, char*** texts, size_t* n_text) {
    // The outputs are cleared before any other check, so the caller reads null and 0 after bad
    // arguments, a failed export or an export without objects.
    if (texts != nullptr) *texts = nullptr;
    if (n_text != nullptr) *n_text = 0;
    if (exporter == nullptr || instance == nullptr || texts == nullptr || n_text == nullptr) return;
    c_guard_void([&] {
        tx::array_sink sink;
        tx::run_export(*exporter, instance, timestamp, sink);
        if (sink.out == nullptr) return;
        *texts = sink.out;
        *n_text = sink.texts.size();
    });
}

// Returns null for a null argument as well as when no cell had a value. Otherwise the text is
// C-allocated and belongs to the caller.
TX_API char* tallix_json_exporter_export(const tallix_json_exporter* exporter, const tallix* instance,
                                         struct timeval timestamp) {
    if (exporter == nullptr || instance == nullptr) return nullptr;
    return c_guard<char*>(nullptr, [&] {
        tx::joined_sink sink;
        tx::run_export(*exporter, instance, timestamp, sink);
        return sink.out;
    });
}

// Works on records the caller has filled; the text is appended after the tags already there and
// ends in a comma like them.
TX_API void tallix_json_exporter_write_global_tags(const tallix_json_exporter* exporter,
                                                   cellwise_rec_for_export* records, size_t n_record) {
    if (exporter == nullptr || records == nullptr) return;
    c_guard_void([&] {
        for (size_t i = 0; i < n_record; ++i) records[i].cjson_tags.append_raw(exporter->global_tags_text);
    });
}

// The record-wise counterpart of the first step of an export. It belongs before
// tallix_json_exporter_write_delta, which does not compare the fingerprint itself.
TX_API void tallix_json_exporter_update_history(const tallix_json_exporter* exporter, const tallix* instance) {
    if (exporter == nullptr || instance == nullptr) return;
    c_guard_void([&] { tx::update_history(*exporter, instance); });
}

// Adds delta fields to records the caller has built, using each record's cell identity, names and
// values. Does nothing unless delta output is on, and leaves the history's time stamp as it was.
TX_API void tallix_json_exporter_write_delta(const tallix_json_exporter* exporter,
                                             cellwise_rec_for_export* records, size_t n_record) {
    if (exporter == nullptr || records == nullptr || !exporter->history) return;
    c_guard_void([&] {
        tx::counter_history& history = *exporter->history;
        history.begin_export();
        try {
            std::string key;
            for (size_t i = 0; i < n_record; ++i) tx::write_record_delta(history, records[i], key);
        } catch (...) {
            // Same rule as in run_export: deltas go back to the last completed export, and if that
            // fails the history is marked for rebuilding.
            if (!history.export_failed()) history.filled = false;
            throw;
        }
        history.end_export();
    });
}
