/*
 * Reads an export of request metrics, one JSON object per line, back into figures and prints them
 * as a text table. read_export hands each line to a recursive descent reader that returns an
 * object's name, time stamps, tags and fields; add_object then uses the "view" tag to decide which
 * figures the object feeds. A line that fails at either stage leaves a numbered entry in the
 * problems list and reading goes on, so the figures may be partial. print_table works from the
 * finished figures alone and relies on the client order that read_export sets up.
 */
#include "export_report.h"

#include <tallix/tallix.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <numeric>

namespace demo {

using namespace std::string_view_literals;

// ------------------------------------------------------------- JSON lines

const json_scalar* export_object::find(const json_members& members, std::string_view key) {
    // A linear scan in the order of the line, so with a duplicated key the first one wins. The
    // result points into members and is good only as long as that container is neither changed nor
    // destroyed.
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

namespace {

// A reader of one line: a recursive descent over the object, failing with a
// message at the first character it cannot take.
class line_reader {
public:
    // The reader keeps a view, not a copy, so the text must outlive it. One reader serves one call
    // of object(), because the position and the error are never reset.
    explicit line_reader(std::string_view text) : s_(text) {}

    std::optional<export_object> object(std::string& error) {
        export_object o;
        // Presence is tracked apart from the values so that an empty "tags":{} passes while an
        // absent "tags" is refused. "timestamp_ms_delta" has no flag because it may be left out.
        bool have_name = false, have_tags = false, have_fields = false, have_ts = false;
        const bool ok = members([&](std::string key) {
            if (key == "tags" || key == "fields") {
                json_members& m = key == "tags" ? o.tags : o.fields;
                (key == "tags" ? have_tags : have_fields) = true;
                // The inner members() call shares the position with the outer one, so the outer
                // loop resumes right after the nested object's closing brace. A second "tags" or
                // "fields" object in a line adds to the first instead of replacing it.
                return members([&](std::string k) {
                    json_scalar v;
                    if (!scalar(v)) return false;
                    m.emplace_back(std::move(k), std::move(v));
                    return true;
                });
            }
            // The value is read before the key is looked at, so even an ignored member must hold a
            // scalar; a nested object or array under an unknown key fails the line.
            json_scalar v;
            if (!scalar(v)) return false;
            if (key == "name") {
                const std::string* name = std::get_if<std::string>(&v);
                if (name == nullptr) return fail("\"name\" is not a string");
                o.name = *name;
                have_name = true;
            } else if (key == "timestamp_ms" || key == "timestamp_ms_delta") {
                // Only a number written without '.' or an exponent arrives as an integer: 1000 is
                // accepted here, 1e3 is not.
                const std::int64_t* n = std::get_if<std::int64_t>(&v);
                if (n == nullptr) return fail("\"" + key + "\" is not an integer");
                if (key == "timestamp_ms") {
                    o.timestamp_ms = *n;
                    have_ts = true;
                } else {
                    o.timestamp_ms_delta = *n;
                }
            }
            return true;  // any other member is not the demo's concern
        });
        // These checks run only after a clean parse. Otherwise the reader already holds the
        // message of the first failure, and the position still marks where it stopped.
        if (ok) {
            space();
            if (pos_ != s_.size()) fail("text after the object");
            else if (!have_name || !have_tags || !have_fields || !have_ts)
                fail("\"name\", \"tags\", \"fields\" or \"timestamp_ms\" is missing");
        }
        // Each failing path goes through fail(), so a non-empty message is the one sign of
        // failure, for syntax and for missing members alike. The position is counted from 1 in the
        // message.
        if (!error_.empty()) {
            error = error_ + " (at character " + std::to_string(pos_ + 1) + ")";
            return std::nullopt;
        }
        return o;
    }

private:
    // Keeps the first message only, since the callers that unwind may report again. It returns
    // false so that a reading method can fail in a single return statement.
    bool fail(std::string what) {
        if (error_.empty()) error_ = std::move(what);
        return false;
    }
    void space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
            ++pos_;
    }
    // Skips white space even when the character does not match, so a failure reported next points
    // at the offending character and not at the blanks before it.
    bool take(char c) {
        space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // "{" [key ":" value ("," key ":" value)*] "}", with on_member reading
    // each value.
    template <class F>
    bool members(F&& on_member) {
        if (!take('{')) return fail("an object was expected");
        // The empty object has to be caught here, because the loop below demands a key at once.
        // For the same reason a trailing comma, as in {"a":1,}, fails with "a string was
        // expected".
        if (take('}')) return true;
        do {
            space();
            std::string key;
            if (!string(key)) return false;
            if (!take(':')) return fail("':' was expected");
            if (!on_member(std::move(key))) return false;
        } while (take(','));
        return take('}') || fail("',' or '}' was expected");
    }

    bool scalar(json_scalar& out) {
        space();
        if (pos_ == s_.size()) return fail("a value was expected");
        const char c = s_[pos_];
        if (c == '"') {
            std::string v;
            if (!string(v)) return false;
            out = std::move(v);
            return true;
        }
        // A word matches by its prefix alone. In "truex" the value true is taken and the leftover
        // x then fails in members(), which wants ',' or '}' next. A default json_scalar stands for
        // null.
        for (const auto& [word, value] : {std::pair{"true"sv, json_scalar(true)}, std::pair{"false"sv, json_scalar(false)},
                                          std::pair{"null"sv, json_scalar()}})
            if (s_.substr(pos_).starts_with(word)) {
                pos_ += word.size();
                out = value;
                return true;
            }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail(c == '{' || c == '[' ? "a nested value where the export writes none" : "a value was expected");
    }

    // Collects the longest run of number characters, then requires from_chars to use up all of it.
    // "1-2" is collected whole but parsing stops at the '-', so it is refused; so is "+5", as
    // from_chars takes no leading plus.
    bool number(json_scalar& out) {
        std::size_t end = pos_;
        bool integral = true;
        while (end < s_.size() && std::string_view("+-0123456789.eE").find(s_[end]) != std::string_view::npos) {
            if (s_[end] == '.' || s_[end] == 'e' || s_[end] == 'E') integral = false;
            ++end;
        }
        const char* first = s_.data() + pos_;
        const char* last = s_.data() + end;
        if (integral) {
            std::int64_t v = 0;
            const auto [p, ec] = std::from_chars(first, last, v);
            // from_chars reports a value outside 64 bits through ec, so 9223372036854775808 is an
            // error and is not rounded to a double.
            if (ec != std::errc() || p != last) return fail("a bad or too large integer");
            out = v;
        } else {
            double v = 0;
            const auto [p, ec] = std::from_chars(first, last, v);
            if (ec != std::errc() || p != last) return fail("a bad number");
            out = v;
        }
        // Moves on only after success, so that an error message gives the place where the number
        // starts.
        pos_ = end;
        return true;
    }

    // Expects a code point up to 0x10FFFF that is not a surrogate; string() sees to both. For
    // example 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(std::uint32_t& out) {
        if (s_.size() - pos_ < 4) return fail("a short \\u escape");
        // Parsing into an unsigned type admits no sign, and base 16 admits no "0x" prefix.
        // Comparing the end pointer demands four digits: "12g4" stops after two and fails.
        const auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, out, 16);
        if (ec != std::errc() || p != s_.data() + pos_ + 4) return fail("a bad \\u escape");
        pos_ += 4;
        return true;
    }

    // Does not skip white space itself, so callers do that first. On failure out may hold the part
    // read so far.
    bool string(std::string& out) {
        if (pos_ == s_.size() || s_[pos_] != '"') return fail("a string was expected");
        ++pos_;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text,
            // would otherwise be negative and be refused as control characters. As it is, they are
            // copied through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as an unclosed
            // string.
            if (pos_ == s_.size()) break;
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_).starts_with("\\u")) {
                        pos_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else {
                            // The second escape is not the low half of a pair, but it has been
                            // consumed already. So the replacement character is written for the
                            // first, and the second goes out below as itself, or as a replacement
                            // too if it is a surrogate.
                            append_utf8(out, 0xFFFD);
                            cp = low >= 0xD800 && low < 0xE000 ? 0xFFFD : low;
                        }
                    } else if (cp >= 0xD800 && cp < 0xE000) {
                        cp = 0xFFFD;  // a lone surrogate
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail("a bad escape in a string");
            }
        }
        return fail("a string is never closed");
    }

    std::string_view s_;
    // Index of the next unread character, never beyond s_.size(); hex4() needs that for its
    // subtraction not to wrap.
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

std::optional<export_object> read_export_object(std::string_view line, std::string& error) {
    return line_reader(line).object(error);
}

// ---------------------------------------------------------- the figures

std::int64_t endpoint_figures::requests_total() const {
    // An endpoint known only from the "endpoints" view has no statuses and yields 0.
    std::int64_t n = 0;
    for (const auto& [status, c] : by_status) n += c.total;
    return n;
}
std::int64_t endpoint_figures::requests_period() const {
    std::int64_t n = 0;
    for (const auto& [status, c] : by_status) n += c.period;
    return n;
}
std::int64_t export_figures::requests_total() const {
    std::int64_t n = 0;
    for (const auto& [path, e] : endpoints) n += e.requests_total();
    return n;
}
std::int64_t export_figures::requests_period() const {
    std::int64_t n = 0;
    for (const auto& [path, e] : endpoints) n += e.requests_period();
    return n;
}

namespace {

// Null both for an absent member and for one of another type, so callers check once for either. A
// status written as "200" in quotes therefore counts as missing.
const std::string* string_of(const json_scalar* v) { return v != nullptr ? std::get_if<std::string>(v) : nullptr; }
const std::int64_t* integer_of(const json_scalar* v) { return v != nullptr ? std::get_if<std::int64_t>(v) : nullptr; }

// Lets unique_ptr release the decoded histogram through the library's own function, on the early
// return as well.
struct histogram_deleter {
    void operator()(hdr_histogram* h) const noexcept { tallix_histogram_free(h); }
};

// One object into the figures; false, with a problem noted, when it does not
// have the demo's shape.
bool add_object(export_figures& f, const export_object& o, std::size_t line) {
    const auto problem = [&](const std::string& what) {
        f.problems.push_back("line " + std::to_string(line) + ": " + what);
        return false;
    };
    // The first object read fixes the time stamp for the whole export, even if that object is
    // rejected further down. Later objects with another stamp add nothing to the figures.
    if (!f.timestamp_ms) f.timestamp_ms = o.timestamp_ms;
    else if (*f.timestamp_ms != o.timestamp_ms) return problem("a time stamp other than the export's");

    const std::string* view = string_of(o.tag("view"));
    if (view == nullptr) return problem("no tag \"view\"");

    if (*view == "requests") {
        const std::string* path = string_of(o.tag("endpoint"));
        const std::int64_t* status = integer_of(o.tag("status"));
        const std::int64_t* total = integer_of(o.field("requests"));
        const std::int64_t* delta = integer_of(o.field("requests_delta"));
        // Checked before the map is touched, so that a rejected object does not leave an empty
        // endpoint row behind.
        if (path == nullptr || status == nullptr || total == nullptr || delta == nullptr)
            return problem("a requests object without endpoint, status, requests or requests_delta");
        request_count& c = f.endpoints[*path].by_status[*status];
        // Adds instead of assigning: several objects with the same endpoint and status, differing
        // in other tags, are summed into one count.
        c.total += *total;
        c.period += *delta;
        return true;
    }
    if (*view == "endpoints") {
        const std::string* path = string_of(o.tag("endpoint"));
        if (path == nullptr) return problem("an endpoints object without endpoint");
        // Creates the row if the "requests" view has not done so yet, so the two views may come in
        // either order. Both blobs are optional, and an absent one leaves its figures as they
        // were.
        endpoint_figures& e = f.endpoints[*path];
        if (const std::string* blob = string_of(o.field("latency_us"))) {
            const std::unique_ptr<hdr_histogram, histogram_deleter> h(tallix_histogram_base64_decode(blob->c_str()));
            if (!h) return problem("the latency_us blob of " + *path + " does not decode");
            e.latency_count = tallix_histogram_value_total_count(h.get());
            e.p50_us = tallix_histogram_value_at_percentile(h.get(), 50);
            e.p99_us = tallix_histogram_value_at_percentile(h.get(), 99);
        }
        if (const std::string* blob = string_of(o.field("users"))) {
            e.users = tallix_hll_base64_to_count(blob->c_str());
            // Written as a negation so that NaN is refused along with negative results.
            if (!(e.users >= 0)) return problem("the users blob of " + *path + " does not decode");
        }
        return true;
    }
    if (*view == "top_clients") {
        const std::string* client = string_of(o.tag("client"));
        const std::int64_t* total = integer_of(o.field("requests"));
        const std::int64_t* delta = integer_of(o.field("requests_delta"));
        if (client == nullptr || total == nullptr || delta == nullptr)
            return problem("a top_clients object without client, requests or requests_delta");
        f.top_clients.push_back({*client, *total, *delta});
        return true;
    }
    return problem("an unknown view \"" + *view + "\"");
}

}  // namespace

export_figures read_export(const std::vector<std::string>& lines) {
    export_figures f;
    for (const std::string& line : lines) {
        ++f.lines;
        // The extra byte stands for the newline, which is not part of the line.
        f.bytes += line.size() + 1;
        std::string error;
        // The result of add_object can be ignored because it has noted its own problem. Lines are
        // counted before this point, so the numbers in the messages start at 1.
        if (const std::optional<export_object> o = read_export_object(line, error)) add_object(f, *o, f.lines);
        else f.problems.push_back("line " + std::to_string(f.lines) + ": " + error);
    }
    // Largest total first; equal totals are ordered by name, so the table does not depend on the
    // order of the lines.
    std::sort(f.top_clients.begin(), f.top_clients.end(), [](const client_figures& a, const client_figures& b) {
        return a.total != b.total ? a.total > b.total : a.name < b.name;
    });
    return f;
}

// ------------------------------------------------------------- the table

std::string grouped(std::int64_t v) {
    // Negating the smallest 64-bit value directly would overflow. Adding 1 first keeps the
    // negation in range, and the final 1 is added as unsigned: for -5 that is 4 + 1.
    const std::string digits = std::to_string(v < 0 ? -(v + 1) + std::uint64_t{1} : std::uint64_t(v));
    std::string out = v < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes wherever the number of digits still to come is a multiple of three: with
        // 1234567, before i = 1 (six left) and i = 4 (three left), giving 1,234,567.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

namespace {

std::string milliseconds(std::int64_t us) {
    // A negative value means there is no figure, and the table shows a dash; 1234 microseconds
    // become "1.234".
    if (us < 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", double(us) / 1000);
    return buf;
}

}  // namespace

void print_table(std::FILE* out, const export_figures& f, counts which, std::size_t top_n) {
    // The status columns are the union over all endpoints, so that the rows line up. Sorting has
    // to come first, as std::unique drops only adjacent duplicates.
    std::vector<std::int64_t> statuses;
    for (const auto& [path, e] : f.endpoints)
        for (const auto& [status, c] : e.by_status) statuses.push_back(status);
    std::sort(statuses.begin(), statuses.end());
    statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());

    const auto count = [which](const request_count& c) { return which == counts::period ? c.period : c.total; };
    std::fprintf(out, "  %-14s %10s", "endpoint", "requests");
    for (const std::int64_t s : statuses) std::fprintf(out, " %9lld", static_cast<long long>(s));
    std::fprintf(out, " %8s %8s %7s\n", "p50 ms", "p99 ms", "users");

    std::map<std::int64_t, std::int64_t> all_by_status;
    std::int64_t all = 0;
    for (const auto& [path, e] : f.endpoints) {
        std::int64_t requests = 0;
        for (const auto& [status, c] : e.by_status) requests += count(c);
        all += requests;
        std::fprintf(out, "  %-14s %10s", path.c_str(), grouped(requests).c_str());
        for (const std::int64_t s : statuses) {
            const auto it = e.by_status.find(s);
            // An endpoint that never returned this status still prints 0, which keeps the later
            // columns in place.
            const std::int64_t n = it == e.by_status.end() ? 0 : count(it->second);
            all_by_status[s] += n;
            std::fprintf(out, " %9s", grouped(n).c_str());
        }
        std::fprintf(out, " %8s %8s %7s\n", milliseconds(e.p50_us).c_str(), milliseconds(e.p99_us).c_str(),
                     e.users < 0 ? "-" : grouped(std::llround(e.users)).c_str());
    }
    // This row ends after the status counts: percentiles cannot be added up, and a user seen at
    // two endpoints would be counted twice.
    std::fprintf(out, "  %-14s %10s", "all", grouped(all).c_str());
    for (const std::int64_t s : statuses) std::fprintf(out, " %9s", grouped(all_by_status[s]).c_str());
    std::fputc('\n', out);

    // The clients' counts start when they entered the top K: their shares
    // are lower bounds.
    const std::int64_t since_start = f.requests_total();
    const std::size_t n = std::min(top_n, f.top_clients.size());
    // Prints blocks of five clients, the label on the first block only. With n = 7 the blocks
    // cover 0 to 4 and 5 to 6; with n = 0 nothing is printed.
    for (std::size_t first = 0; first < n; first += 5) {
        const std::size_t last = std::min(n, first + 5);
        std::fprintf(out, "  %-14s", first == 0 ? "top clients" : "");
        for (std::size_t i = first; i < last; ++i) std::fprintf(out, " %11s", f.top_clients[i].name.c_str());
        std::fprintf(out, "\n  %-14s", "  requests");
        for (std::size_t i = first; i < last; ++i) std::fprintf(out, " %11s", grouped(f.top_clients[i].total).c_str());
        std::fprintf(out, "\n  %-14s", "  share");
        for (std::size_t i = first; i < last; ++i) {
            char share[32];
            // Without any requests the share is shown as 0.0, which avoids a division by zero.
            std::snprintf(share, sizeof share, "%.1f %%",
                          since_start > 0 ? 100.0 * double(f.top_clients[i].total) / double(since_start) : 0.0);
            std::fprintf(out, " %11s", share);
        }
        std::fputc('\n', out);
    }
}

}  // namespace demo
