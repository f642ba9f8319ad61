// The installed C++ interface: the library's version against the header's,
// owning handles, tags in place, results as values.
#include <tallix/tallix.hpp>

#include <cstdio>
#include <string>

// Each failed step returns its own exit code, 7 for the version check and 1 to 6 for the steps
// after it, so the status alone tells which one failed.
int main() {
    if (tallix4::library_version_string() != tallix4::version_string) return 7;
    auto inst = tallix4::instance::create();
    if (!inst) return 1;
    auto hits = inst->register_counter("hits");
    auto cube = inst->create_cube({{"service", "api"}});
    if (!hits || !cube) return 2;
    if (!inst->incr(*cube, *hits, {{"code", 200}, {"path", "/"}}, 3)) return 3;
    auto n = inst->get(*cube, *hits, {{"code", 200}, {"path", "/"}});
    if (!n || *n != 3) return 4;

    auto e = tallix4::exporter::create();
    if (!e) return 5;
    // The text must hold the value 3 along with the name, so an export that merely lists the
    // counter fails.
    auto json = e->json(*inst, timeval{1700000000, 0});
    if (!json || json->find("\"hits\":3") == std::string::npos) return 6;
    // The std::string gives printf's %s a null-terminated pointer.
    const std::string version(tallix4::library_version_string());
    std::printf("C++ interface consumer ok (libtallix4 %s)\n", version.c_str());
    return 0;
}
