// The C++ header on its own: first and only include of this translation
// unit, compiled with strict warnings as errors (see tests/CMakeLists.txt).
// The function touches every kind of tag argument so that the templates are
// instantiated under those flags too.
#include <tallix/tallix.hpp>

int hpp_alone_cells() {
    tallix4::instance inst = tallix4::instance::create().value();
    const tallix4::cube c = inst.create_cube({{"service", "web"}}).value();
    const tallix4::counter requests = inst.register_counter("requests").value();
    const std::string key = "region";
    const std::string_view value = "eu-west";
    const unsigned long long big = 7;
    const float ratio = 0.25f;
    const short small = -3;
    const std::uint8_t byte = 200;
    if (!inst.incr(c, requests,
                   {{"endpoint", "/login"}, {"status", 200}, {key, value}, {value, key}, {"big", big},
                    {"ratio", ratio}, {"small", small}, {"byte", byte}, {"ok", true}}))
        return -1;
    if (!inst.incr(c, requests, {})) return -1;
    int total = 0;
    for (const tallix4::cell& cell : inst.cells(c).value()) total += static_cast<int>(inst.get(c, requests, cell).value());
    return total;
}
