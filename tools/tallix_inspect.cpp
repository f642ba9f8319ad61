// tallix-inspect: reads the JSON lines that libtallix4's exporter writes and
// prints what they hold, or merges them across files (hosts, periods) into
// JSON lines of the same form. See usage() for the options.
//
// Each input line holds one exported object, or a JSON array of them (the
// single text of tallix_json_exporter_export()). The lines are parsed with
// nlohmann-json's event interface into a small tree that keeps what the
// exporter wrote as it wrote it: keys in their order, tags of equal names
// side by side, and the text of every floating-point tag (the exporter
// writes "%.2f"), so that merged objects carry the same tags.
//
// Whatever a line holds, the tool goes on: a line that is not JSON, an object
// without its name, tags or fields, a field that is neither a counter nor a
// valid blob, or two values that cannot be merged are reported on standard error with the
// file and line, and the exit status is then 1.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tallix/tallix.hpp>

namespace {

using nlohmann::json;

// ------------------------------------------------------------- JSON values

struct jmember;

// One JSON value; k says which of the other members is in use, and the rest keep their defaults. A
// whole number within the int64 range is kept as integer whatever its sign, so uinteger only holds
// values above INT64_MAX.
struct jvalue {
    enum class kind { null, boolean, integer, uinteger, floating, string, object, array };
    kind k = kind::null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    // For floating this is the literal as it stood in the input, so "1.50" is written back as 1.50
    // and not as 1.5.
    std::string s;  // a string's value, or a floating-point number's text
    // jmember is still incomplete here. std::vector permits that as long as the type is completed
    // before any member of the vector is used, so jmember has to be defined right after this
    // struct.
    std::vector<jmember> members;
    std::vector<jvalue> items;
};

struct jmember {
    std::string key;
    jvalue value;
};

// Builds a jvalue from nlohmann-json's parse events. Nesting is limited, so
// that no input can make the tree's recursive release overflow the stack.
class tree_builder {
public:
    // Containers open at once, counting the outermost. The 64th nested object or array is still
    // accepted, the 65th ends the parse.
    static constexpr std::size_t max_depth = 64;

    // put() never returns null, so the scalar events always let the parser go on. A parse is
    // stopped by returning false, as open(), binary() and parse_error() do.
    bool null() { return put(jvalue{}) != nullptr; }
    bool boolean(bool v) {
        jvalue x;
        x.k = jvalue::kind::boolean;
        x.b = v;
        return put(std::move(x)) != nullptr;
    }
    bool number_integer(json::number_integer_t v) {
        jvalue x;
        x.k = jvalue::kind::integer;
        x.i = v;
        return put(std::move(x)) != nullptr;
    }
    // The parser sends whole numbers without a minus sign here and negative ones to
    // number_integer. Folding the small ones into integer lets read_field() and read_record() test
    // a single kind: 5 becomes integer 5, while 9223372036854775808 stays uinteger and is refused
    // there as a counter or time stamp.
    bool number_unsigned(json::number_unsigned_t v) {
        jvalue x;
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
            x.k = jvalue::kind::integer;
            x.i = static_cast<std::int64_t>(v);
        } else {
            x.k = jvalue::kind::uinteger;
            x.u = v;
        }
        return put(std::move(x)) != nullptr;
    }
    // The converted double is ignored and only the token's text kept. The parser also comes here
    // with whole numbers too large for 64 bits, so 18446744073709551616 ends up as floating with
    // its digits intact.
    bool number_float(json::number_float_t, const json::string_t& text) {
        jvalue x;
        x.k = jvalue::kind::floating;
        x.s = text;
        return put(std::move(x)) != nullptr;
    }
    bool string(json::string_t& v) {
        jvalue x;
        x.k = jvalue::kind::string;
        x.s = std::move(v);
        return put(std::move(x)) != nullptr;
    }
    // JSON text has no binary values; the event interface asks for the method all the same.
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(jvalue::kind::object); }
    // Only remembers the key. The value event that follows moves it into the new member through
    // put(), so a nested object's own keys can reuse key_ without harming the outer one.
    bool key(json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(jvalue::kind::array); }
    bool end_array() { return close(); }
    // Returning false makes sax_parse() return false rather than throw; the message is kept for
    // read_lines() to report.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    jvalue& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    // Stores a finished scalar or a container just opened in the innermost open container, or as
    // the root when none is open. The returned address is where the value now lives, which open()
    // needs in order to fill it further.
    jvalue* put(jvalue v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        jvalue& top = *stack_.back();
        if (top.k == jvalue::kind::object) {
            top.members.push_back({std::move(key_), std::move(v)});
            return &top.members.back().value;
        }
        top.items.push_back(std::move(v));
        return &top.items.back();
    }
    // Attaches the empty container to its parent first and then makes it the innermost one. Since
    // it is already in its final place, close() has nothing to move and only pops.
    bool open(jvalue::kind k) {
        if (stack_.size() >= max_depth) {
            // No parse_error event follows a handler that returns false, so the reason has to be
            // set here for read_lines() to find it.
            error_ = "nested more than " + std::to_string(max_depth) + " levels deep";
            return false;
        }
        jvalue v;
        v.k = k;
        // The parent does not grow while this value is open, so the pointer stays valid.
        stack_.push_back(put(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    jvalue root_;
    // The open containers from the outermost to the innermost, as pointers into the tree under
    // root_.
    std::vector<jvalue*> stack_;
    std::string key_;
    std::string error_;
};

// dump() adds the quotes and the escapes. It throws on invalid UTF-8, but strings that came
// through the parser have already been checked for that.
void write_string(std::string& out, const std::string& s) { out += json(s).dump(); }

// Appends v as compact JSON with members in stored order, without sorting or removing duplicates.
// The recursion is bounded because tree_builder limits the nesting. merger relies on equal trees
// giving equal text, as it uses the result as a key.
void write_value(std::string& out, const jvalue& v) {
    switch (v.k) {
        case jvalue::kind::null: out += "null"; return;
        case jvalue::kind::boolean: out += v.b ? "true" : "false"; return;
        case jvalue::kind::integer: out += std::to_string(v.i); return;
        case jvalue::kind::uinteger: out += std::to_string(v.u); return;
        case jvalue::kind::floating: out += v.s; return;
        case jvalue::kind::string: write_string(out, v.s); return;
        case jvalue::kind::object:
            out += '{';
            for (std::size_t n = 0; n < v.members.size(); ++n) {
                if (n != 0) out += ',';
                write_string(out, v.members[n].key);
                out += ':';
                write_value(out, v.members[n].value);
            }
            out += '}';
            return;
        case jvalue::kind::array:
            out += '[';
            for (std::size_t n = 0; n < v.items.size(); ++n) {
                if (n != 0) out += ',';
                write_value(out, v.items[n]);
            }
            out += ']';
            return;
    }
}

std::string text_of(const jvalue& v) {
    std::string out;
    write_value(out, v);
    return out;
}

// Linear search where the first of several equal keys wins; null when there is none. The pointer
// leads into the given object and is valid only as long as that object is.
const jvalue* member(const jvalue& object, std::string_view key) {
    for (const jmember& m : object.members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// ---------------------------------------------------------------- reporting

struct options {
    bool merge = false;
    double stddevs = 2.0;
    std::vector<std::string> drop_tags;
    std::string output;
    std::vector<std::string> files;
};

// Counts the calls of report(). run() turns a nonzero count into exit status 1 after all the input
// has been worked through.
long g_errors = 0;

// One problem with the input, reported with where it was found.
void report(const std::string& where, const std::string& what) {
    ++g_errors;
    std::cerr << "tallix-inspect: " << where << ": " << what << '\n';
}

// ------------------------------------------------------------------ fields

enum class field_kind { counter, hll, histogram };

const char* kind_name(field_kind k) {
    switch (k) {
        case field_kind::counter: return "counter";
        case field_kind::hll: return "HyperLogLog";
        case field_kind::histogram: return "histogram";
    }
    return "?";
}

// A field's value, checked: a counter, or a valid blob of either kind.
struct field_value {
    field_kind kind = field_kind::counter;
    std::int64_t count = 0;
    std::string blob;
    int precision = 0;  // of an HLL blob
};

// Decides the kind from the value alone, not from the field's name. A problem is reported here, so
// callers just skip a field that comes back empty.
std::optional<field_value> read_field(const jmember& f, const std::string& where) {
    const jvalue& v = f.value;
    field_value out;
    if (v.k == jvalue::kind::integer) {
        out.count = v.i;
        return out;
    }
    if (v.k != jvalue::kind::string) {
        report(where, "field \"" + f.key + "\" is neither a counter (a 64-bit integer) nor a blob (a string)");
        return std::nullopt;
    }
    out.blob = v.s;
    // The HyperLogLog test comes first; any string that fails it has to decode as a histogram or
    // is refused.
    if (tallix4::is_hll_blob(v.s)) {
        // Called to validate the blob and learn its precision. The bounds themselves are not used,
        // so the 0.0 standard errors do not matter.
        const auto bounds = tallix4::hll_blob_bounds(v.s, 0.0);
        if (!bounds) {
            report(where, "field \"" + f.key + "\": not a valid HyperLogLog blob (" +
                              std::string(tallix4::message(bounds.error())) + ")");
            return std::nullopt;
        }
        out.kind = field_kind::hll;
        out.precision = bounds->precision;
        return out;
    }
    // Decoded only as a check; the blob is kept as text, and print_record() decodes it again for
    // the figures.
    if (!tallix4::histogram_blob::decode(v.s)) {
        report(where, "field \"" + f.key + "\": neither a HyperLogLog nor a histogram blob");
        return std::nullopt;
    }
    out.kind = field_kind::histogram;
    return out;
}

// ----------------------------------------------------------------- objects

// The name, tags, fields and time stamp of one exported object.
struct record {
    std::string name;
    const jvalue* tags = nullptr;
    const jvalue* fields = nullptr;
    std::optional<std::int64_t> timestamp_ms;
};

// Stops at the first problem, so a bad object gives one report. On success tags and fields are
// non-null objects and can be dereferenced without a test; the fields' values are left for
// read_field() to check.
std::optional<record> read_record(const jvalue& v, const std::string& where) {
    if (v.k != jvalue::kind::object) {
        report(where, "not a JSON object");
        return std::nullopt;
    }
    record r;
    const jvalue* name = member(v, "name");
    r.tags = member(v, "tags");
    r.fields = member(v, "fields");
    const jvalue* ts = member(v, "timestamp_ms");
    if (name == nullptr || name->k != jvalue::kind::string) {
        report(where, "no \"name\" string");
        return std::nullopt;
    }
    if (r.tags == nullptr || r.tags->k != jvalue::kind::object) {
        report(where, "no \"tags\" object");
        return std::nullopt;
    }
    if (r.fields == nullptr || r.fields->k != jvalue::kind::object) {
        report(where, "no \"fields\" object");
        return std::nullopt;
    }
    // The time stamp may be absent, but if it is there it has to be an integer: a null, a string
    // or a floating-point number rejects the whole object.
    if (ts != nullptr) {
        if (ts->k != jvalue::kind::integer) {
            report(where, "\"timestamp_ms\" is not a 64-bit integer");
            return std::nullopt;
        }
        r.timestamp_ms = ts->i;
    }
    r.name = name->s;
    return r;
}

// ------------------------------------------------------------------- print

std::string fixed(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Appends a header line and then one indented line per readable field. A field that read_field()
// refuses leaves no line, only its report on standard error.
void print_record(std::string& out, const record& r, const options& opt, const std::string& where) {
    out += r.name;
    out += ' ';
    write_value(out, *r.tags);
    if (r.timestamp_ms) out += " timestamp_ms=" + std::to_string(*r.timestamp_ms);
    out += '\n';
    for (const jmember& f : r.fields->members) {
        const std::optional<field_value> v = read_field(f, where);
        if (!v) continue;
        out += "  " + f.key + "  " + kind_name(v->kind) + "  ";
        switch (v->kind) {
            case field_kind::counter: out += std::to_string(v->count); break;
            case field_kind::hll: {
                // Computed anew because read_field() asked with 0.0 standard errors, and here the
                // bounds should lie as far out as --stddevs says.
                const auto e = tallix4::hll_blob_bounds(v->blob, opt.stddevs);
                if (!e) {  // checked above: only memory can be missing
                    out += "?";
                    report(where, "field \"" + f.key + "\": " + std::string(tallix4::message(e.error())));
                    break;
                }
                // relative_error is a fraction and shown in percent, so 0.025 prints as 2.50 %.
                char buf[160];
                std::snprintf(buf, sizeof buf, "%s [%s, %s] (%g standard errors of %.2f %%, precision %d)",
                              fixed(e->estimate).c_str(), fixed(e->lower).c_str(), fixed(e->upper).c_str(),
                              opt.stddevs, 100 * e->relative_error, e->precision);
                out += buf;
                break;
            }
            case field_kind::histogram: {
                const auto h = tallix4::histogram_blob::decode(v->blob);
                if (!h) {
                    out += "?";
                    report(where, "field \"" + f.key + "\": " + std::string(tallix4::message(h.error())));
                    break;
                }
                out += "count=" + std::to_string(h->total_count()) +
                       " p50=" + std::to_string(h->value_at_percentile(50.0)) +
                       " p90=" + std::to_string(h->value_at_percentile(90.0)) +
                       " p99=" + std::to_string(h->value_at_percentile(99.0)) + " max=" + std::to_string(h->max());
                break;
            }
        }
        out += '\n';
    }
}

// ------------------------------------------------------------------- merge

struct merged_field {
    std::string name;
    field_value value;
    std::string origin;  // where it was first seen
};

struct merged_object {
    std::string name;
    jvalue tags;  // an object
    std::vector<merged_field> fields;
    // The largest time stamp among the merged objects, empty while none of them had one.
    std::optional<std::int64_t> timestamp_ms;
};

// Collects records by name and remaining tags. Everything stays in memory until write(), because
// any later line may still add to an object seen earlier.
class merger {
public:
    // Keeps a reference, so the options must outlive the merger.
    explicit merger(const options& opt) : opt_(opt) {}

    // Finds or creates the merged object for r, then folds in the fields one by one. A refused
    // field does not hold back the others, and an object whose fields are all refused is still
    // written, with empty fields. A name occurring twice within one record is merged like two
    // records would be.
    void add(const record& r, const std::string& where) {
        jvalue tags;
        tags.k = jvalue::kind::object;
        for (const jmember& t : r.tags->members) {
            bool dropped = false;
            // No early exit, so every listed key is compared. All tags of a dropped name go,
            // including repeated ones.
            for (const std::string& d : opt_.drop_tags) dropped = dropped || t.key == d;
            if (!dropped) tags.members.push_back(t);
        }
        // The tags' text is part of the key, so the same tags in another order, or 1.0 against
        // 1.00, make separate objects. JSON text escapes newlines, so the last newline in the key
        // always separates name from tags, even if the name contains one. With host dropped,
        // {"host":"a","dc":"x"} and {"host":"b","dc":"x"} both give {"dc":"x"} and meet in one
        // object.
        const std::string key = r.name + '\n' + text_of(tags);
        // objects_.size() is the index the new object will get if the key is new; for a known key
        // the stored index is left alone.
        auto [it, fresh] = index_.try_emplace(key, objects_.size());
        if (fresh) {
            merged_object o;
            o.name = r.name;
            o.tags = std::move(tags);
            objects_.push_back(std::move(o));
        }
        merged_object& o = objects_[it->second];
        // Keeps the maximum whatever the order of the files: 1000, 3000, 2000 ends at 3000. A
        // record without a time stamp changes nothing.
        if (r.timestamp_ms && (!o.timestamp_ms || *o.timestamp_ms < *r.timestamp_ms)) o.timestamp_ms = r.timestamp_ms;
        for (const jmember& f : r.fields->members) {
            std::optional<field_value> v = read_field(f, where);
            if (v) merge_field(o, f.key, std::move(*v), where);
        }
    }

    // Objects and their fields come out in the order they were first seen, not in hash order, so
    // the same input gives the same output. The tags have been filtered in add() already.
    void write(std::string& out) const {
        for (const merged_object& o : objects_) {
            out += "{\"name\":";
            write_string(out, o.name);
            out += ",\"tags\":";
            write_value(out, o.tags);
            out += ",\"fields\":{";
            for (std::size_t n = 0; n < o.fields.size(); ++n) {
                if (n != 0) out += ',';
                write_string(out, o.fields[n].name);
                out += ':';
                if (o.fields[n].value.kind == field_kind::counter)
                    out += std::to_string(o.fields[n].value.count);
                else
                    write_string(out, o.fields[n].value.blob);
            }
            out += '}';
            if (o.timestamp_ms) out += ",\"timestamp_ms\":" + std::to_string(*o.timestamp_ms);
            out += "}\n";
        }
    }

private:
    // The first value of a name is stored as it is and fixes the kind; later ones are combined
    // into it. Names stay unique in o.fields because a new entry is added only when the search
    // found none.
    void merge_field(merged_object& o, const std::string& name, field_value v, const std::string& where) {
        merged_field* into = nullptr;
        for (merged_field& f : o.fields)
            if (f.name == name) into = &f;
        if (into == nullptr) {
            o.fields.push_back({name, std::move(v), where});
            return;
        }
        // Prefix for the reports below. It shows the tags after --drop-tag, so it names the merged
        // object rather than the input one; where adds the input's place.
        const std::string field = "field \"" + name + "\" of " + o.name + " " + text_of(o.tags);
        field_value& acc = into->value;
        // The first kind seen wins. A counter arriving where a histogram is stored is reported
        // with both places, and the stored value remains as it was.
        if (acc.kind != v.kind) {
            report(where, field + " is a " + kind_name(v.kind) + " here but a " + kind_name(acc.kind) + " at " +
                              into->origin + "; left out");
            return;
        }
        switch (v.kind) {
            case field_kind::counter:
                if (__builtin_add_overflow(acc.count, v.count, &acc.count))
                    report(where, field + ": the sum passes the range of a 64-bit counter; left out");
                return;
            case field_kind::hll: {
                auto u = tallix4::unite_hll_blobs(acc.blob, v.blob);
                if (u.error() == tallix4::errc::precision_mismatch) {
                    report(where, field + ": HyperLogLog precision " + std::to_string(v.precision) +
                                      " cannot be united with precision " + std::to_string(acc.precision) +
                                      " (at " + into->origin + "); left out, as a merge of instances leaves it");
                } else if (!u) {
                    report(where, field + ": " + std::string(tallix4::message(u.error())) + "; left out");
                } else {
                    acc.blob = std::move(u).value();
                }
                return;
            }
            case field_kind::histogram: {
                auto s = tallix4::add_histogram_blobs(acc.blob, v.blob);
                if (!s) {
                    report(where, field + ": " + std::string(tallix4::message(s.error())) + "; left out");
                    return;
                }
                // Dropped values do not make the addition fail: the loss is reported, which sets
                // the exit status to 1, and the sum of the rest is still stored below.
                if (s->dropped > 0)
                    report(where, field + ": " + std::to_string(s->dropped) +
                                      " values beyond the range of the histogram at " + into->origin + " left out");
                acc.blob = std::move(s->blob);
                return;
            }
        }
    }

    // A reference, not a copy; see the constructor.
    const options& opt_;
    std::vector<merged_object> objects_;
    // Maps name and tags to a position in objects_. Positions stay right when the vector grows,
    // which pointers to its elements would not.
    std::unordered_map<std::string, std::size_t> index_;
};

// -------------------------------------------------------------------- input

// Reads one source line by line, handing every object to `take`.
template <class F>
void read_lines(std::istream& in, const std::string& file, F&& take) {
    std::string line;
    for (long n = 1; std::getline(in, line); ++n) {
        // Files are opened in binary mode, so the carriage return of a CRLF line end is still
        // there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are passed over without a report but still counted, so the line numbers
        // match what an editor shows.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const std::string where = file + ":" + std::to_string(n);
        tree_builder tree;
        bool parsed = false;
        try {
            parsed = json::sax_parse(line, &tree);
        } catch (const std::exception& e) {
            // For what is thrown instead of being passed to parse_error(); the line is given up
            // and reading goes on with the next.
            report(where, std::string("not JSON: ") + e.what());
            continue;
        }
        if (!parsed) {
            // error() is empty if the parse stopped without a reason being recorded, hence the
            // fallback text.
            report(where, "not JSON: " + (tree.error().empty() ? std::string("parse error") : tree.error()));
            continue;
        }
        const jvalue& root = tree.root();
        if (root.k == jvalue::kind::array) {
            for (std::size_t i = 0; i < root.items.size(); ++i) {
                const std::string at = where + ": object " + std::to_string(i + 1);
                if (const std::optional<record> r = read_record(root.items[i], at)) take(*r, at);
            }
        } else if (const std::optional<record> r = read_record(root, where)) {
            take(*r, where);
        }
    }
    // The loop ends in the same way at the end of the input and on a failed read; only badbit
    // tells them apart.
    if (in.bad()) report(file, "read error");
}

void usage(std::ostream& os) {
    os << "Usage: tallix-inspect [OPTIONS] [FILE...]\n"
          "\n"
          "Reads the JSON lines that libtallix4's exporter writes (one object per line, or one\n"
          "array of objects per line) from each FILE, or from standard input when no FILE\n"
          "is given or FILE is -.\n"
          "\n"
          "Without --merge it prints every object: its name, tags and timestamp_ms, then a\n"
          "line per field: a counter's value, a HyperLogLog estimate with its bounds, a\n"
          "histogram's count, p50, p90, p99 and max.\n"
          "\n"
          "With --merge it combines the objects of equal name and tags, across lines and\n"
          "files (hosts, periods): counters are summed, HyperLogLog blobs united, histogram\n"
          "blobs added, as merging the instances would (a counter's _delta field is summed\n"
          "too); the latest timestamp_ms is kept, timestamp_ms_delta left out.\n"
          "It writes one JSON line per combined object, which the library's decoders read.\n"
          "\n"
          "Options:\n"
          "  -m, --merge          merge the objects instead of printing them\n"
          "  -d, --drop-tag KEY   with --merge: leave the tag KEY out of every object (for\n"
          "                       example host, to merge the exports of several hosts);\n"
          "                       may be given more than once\n"
          "  -s, --stddevs K      bounds of HyperLogLog estimates K standard errors from\n"
          "                       the estimate (default 2: about 95 %); the standard error\n"
          "                       is 1.04 / sqrt(2^precision) of the estimate\n"
          "  -o, --output FILE    write to FILE instead of standard output\n"
          "  -h, --help           print this help\n"
          "      --version        print the version of the library\n"
          "\n"
          "Exit status: 0 when everything was read (and merged); 1 when a file, a line, an\n"
          "object, a blob or a merge of two values failed, each reported on standard error\n"
          "with its file and line while the rest goes on; 2 for a usage error.\n";
}

// Parses the command line: 0 to go on, otherwise the exit status.
int parse_options(int argc, char** argv, options& opt, bool& done) {
    done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again as an option or file. The value may itself begin with a dash. Forms such
        // as --output=FILE are not split and count as unknown options.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "tallix-inspect: " << a << " needs " << what << " (see --help)\n";
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            usage(std::cout);
            done = true;
            return 0;
        }
        if (a == "--version") {
            std::cout << "tallix-inspect (libtallix4 " << tallix4::library_version_string() << ")\n";
            done = true;
            return 0;
        }
        if (a == "-m" || a == "--merge") {
            opt.merge = true;
        } else if (a == "-d" || a == "--drop-tag") {
            const char* v = value("a tag name");
            if (v == nullptr) return 2;
            opt.drop_tags.emplace_back(v);
        } else if (a == "-s" || a == "--stddevs") {
            const char* v = value("a number");
            if (v == nullptr) return 2;
            char* end = nullptr;
            // strtod() sets errno on a range error but does not clear it on success, so it has to
            // be zero beforehand.
            errno = 0;
            opt.stddevs = std::strtod(v, &end);
            // Refuses an empty argument (end == v), trailing text as in "2x", and range errors.
            // Writing !(x >= 0) instead of x < 0 also catches NaN, which compares false with
            // everything; the upper limit catches infinity.
            if (end == v || *end != '\0' || errno != 0 || !(opt.stddevs >= 0) || opt.stddevs > 1e6) {
                std::cerr << "tallix-inspect: --stddevs takes a number from 0 to 1000000, not '" << v << "'\n";
                return 2;
            }
        } else if (a == "-o" || a == "--output") {
            const char* v = value("a file name");
            if (v == nullptr) return 2;
            opt.output = v;
        } else if (a == "--") {
            // Everything after -- is a file name, even with a leading dash. A lone "-" still means
            // standard input, since run() decides that by the name.
            for (++i; i < argc; ++i) opt.files.emplace_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "tallix-inspect: unknown option " << a << " (see --help)\n";
            return 2;
        } else {
            opt.files.push_back(a);
        }
    }
    // Checked after the loop so that --drop-tag may come before --merge on the command line.
    if (!opt.drop_tags.empty() && !opt.merge) {
        std::cerr << "tallix-inspect: --drop-tag goes with --merge (see --help)\n";
        return 2;
    }
    if (opt.files.empty()) opt.files.emplace_back("-");
    return 0;
}

// Opens the output, feeds every input to print_record() or the merger, and works out the exit
// status. An unusable output ends the run with 2 before any input is read, whereas an unreadable
// input is reported and the next one tried.
int run(int argc, char** argv) {
    options opt;
    bool done = false;
    if (const int status = parse_options(argc, argv, opt, done); status != 0 || done) return status;

    // Declared outside the if because out may refer to it until the end of the function.
    std::ofstream file_out;
    if (!opt.output.empty()) {
        file_out.open(opt.output, std::ios::binary | std::ios::trunc);
        if (!file_out) {
            std::cerr << "tallix-inspect: cannot write " << opt.output << ": " << std::strerror(errno) << '\n';
            return 2;
        }
    }
    std::ostream& out = opt.output.empty() ? std::cout : file_out;

    merger merged(opt);
    std::string text;
    for (const std::string& name : opt.files) {
        const std::string shown = name == "-" ? "<stdin>" : name;
        auto take = [&](const record& r, const std::string& where) {
            if (opt.merge) {
                merged.add(r, where);
            } else {
                print_record(text, r, opt, where);
                // Written after each record, so printing needs memory for one record only and
                // shows results while input is still arriving. With --merge nothing is written
                // until all the input is read.
                out << text;
                text.clear();
            }
        };
        if (name == "-") {
            read_lines(std::cin, shown, take);
            continue;
        }
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            report(shown, std::string("cannot read: ") + std::strerror(errno));
            continue;
        }
        read_lines(in, shown, take);
    }
    if (opt.merge) {
        merged.write(text);
        out << text;
    }
    // Buffered output may fail only when it is really written, for instance on a full disk, so the
    // stream is flushed before its state is tested.
    out.flush();
    if (!out) {
        std::cerr << "tallix-inspect: writing " << (opt.output.empty() ? "standard output" : opt.output)
                  << " failed\n";
        return 1;
    }
    // Reported problems do not hold back the output; they only show in the status.
    return g_errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tallix-inspect: " << e.what() << '\n';
        return 1;
    }
}
