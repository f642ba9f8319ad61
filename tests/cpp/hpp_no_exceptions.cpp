// The C++ header in a program built without exceptions: compiled (not run)
// with strict warnings as errors, every kind of call instantiated.
#include <tallix/tallix.hpp>

// Returns -1 when a recording call fails, otherwise a sum of sizes. With no exceptions to throw,
// value() aborts on an error result, so the setup needs no checks of its own.
int hpp_no_exceptions() {
    tallix4::instance inst = tallix4::instance::create().value();
    const tallix4::cube c = inst.create_cube({{"service", "web"}}).value();
    const tallix4::counter hits = inst.register_counter("hits").value();
    const tallix4::hll users = inst.register_hll("users", 12).value();
    const tallix4::histogram latency = inst.register_histogram("latency", 1, 1000, 3).value();
    const std::string_view view = "/login";
    if (!inst.incr(c, hits, {{"endpoint", view}, {"status", 200}})) return -1;
    if (!inst.add(c, users, {{"endpoint", view}}, "ann")) return -1;
    if (!inst.record(c, latency, {{"endpoint", view}}, 5)) return -1;
    // Adding up the sizes uses each list and name, which makes the compiler instantiate the result
    // type behind it.
    std::size_t n = inst.cubes().value().size() + inst.metrics().value().size() + inst.cells(c).value().size() +
                    inst.cells(c, hits).value().size() + inst.shared_tags(c).value().size() +
                    inst.metrics_used_by(c).value().size() + inst.metric_name(hits).value().size();
    const std::string blob = inst.blob(c, latency, {{"endpoint", view}}).value();
    // Feeds the exported text back through the decoder, so blob and histogram_blob are both
    // compiled here.
    n += static_cast<std::size_t>(tallix4::histogram_blob::decode(blob).value().total_count());
    tallix4::exporter ex = tallix4::exporter::create().value();
    n += ex.json(inst, timeval{}).value().size() + ex.json_objects(inst, timeval{}).value().size();
    return static_cast<int>(n);
}
