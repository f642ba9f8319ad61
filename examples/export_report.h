// The demo reads its own export back, as a consumer of the JSON lines would:
// each line is parsed, its HyperLogLog and histogram blobs are decoded with
// the library's C decoders (tallix_hll_base64_to_count,
// tallix_histogram_base64_decode), and the figures of one export become a
// short table: requests per endpoint and status, latency percentiles and
// distinct users per endpoint, and the top clients with their share.
//
// The lines have one shape, the exporter's:
//   {"name":"...","tags":{...},"fields":{...},"timestamp_ms":N,"timestamp_ms_delta":N}
// with strings, integers and two-decimal doubles as values; the reader takes
// exactly that (an object whose values are scalars or objects of scalars)
// and refuses anything else with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace demo {

// ------------------------------------------------------------- JSON lines

using json_scalar = std::variant<std::monostate, bool, std::int64_t, double, std::string>;  // monostate: null
using json_members = std::vector<std::pair<std::string, json_scalar>>;                      // in text order

struct export_object {
    std::string name;
    json_members tags, fields;
    std::int64_t timestamp_ms = 0;
    std::optional<std::int64_t> timestamp_ms_delta;

    // The first member of that name, or null.
    const json_scalar* tag(std::string_view key) const { return find(tags, key); }
    const json_scalar* field(std::string_view key) const { return find(fields, key); }

private:
    static const json_scalar* find(const json_members& members, std::string_view key);
};

// One line of the export; nothing, with the reason in error, when the text is
// not one such object.
std::optional<export_object> read_export_object(std::string_view line, std::string& error);

// ---------------------------------------------------------- the figures

// Requests of one endpoint and status: the counter's value (since the start,
// the aggregate accumulates) and its growth during the interval ("_delta").
struct request_count {
    std::int64_t total = 0, period = 0;
};

struct endpoint_figures {
    std::map<std::int64_t, request_count> by_status;
    // From the latency histogram blob; count -1 when the export had none.
    std::int64_t latency_count = -1, p50_us = -1, p99_us = -1;
    double users = -1;  // the HyperLogLog estimate; -1 when the export had none

    std::int64_t requests_total() const;
    std::int64_t requests_period() const;
};

struct client_figures {
    std::string name;
    std::int64_t total = 0, period = 0;
};

// The figures of one export (one period's JSON lines).
struct export_figures {
    std::map<std::string, endpoint_figures> endpoints;  // by path
    std::vector<client_figures> top_clients;            // most requests first (then by name)
    std::optional<std::int64_t> timestamp_ms;
    std::size_t lines = 0;
    std::uint64_t bytes = 0;              // of the lines, with their newlines
    std::vector<std::string> problems;    // lines or blobs that could not be read

    std::int64_t requests_total() const;
    std::int64_t requests_period() const;
};

// Reads the lines of one export of the demo's layout: the views "requests"
// (counter requests per endpoint and status), "endpoints" (histogram
// latency_us and HyperLogLog users per endpoint) and "top_clients" (counter
// requests per client).
export_figures read_export(const std::vector<std::string>& lines);

// Which request counts a table shows.
enum class counts { period, total };

// The table of one export: a row per endpoint and a row "all", then the top
// clients (at most top_n, in blocks of five) with their share of all
// requests since the start. Latency and distinct users are since the start
// whatever counts says.
void print_table(std::FILE* out, const export_figures& f, counts which, std::size_t top_n);

// 1234567 as "1,234,567".
std::string grouped(std::int64_t v);

}  // namespace demo
