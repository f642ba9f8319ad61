// Figures a test reports about its own run (operations checked, failures
// injected, memory in use): printed to stdout and, when TALLIX_FIGURES names a
// file, appended to it as "name: value" lines, so that a test run leaves them
// where the report script reads them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace figures {

inline void report(const std::string& name, const std::string& value) {
    std::printf("[figure] %s: %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
    if (const char* path = std::getenv("TALLIX_FIGURES"); path != nullptr && *path != '\0') {
        if (std::FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s: %s\n", name.c_str(), value.c_str());
            std::fclose(f);
        }
    }
}

inline void report(const std::string& name, long long value) {
    report(name, std::to_string(value));
}

}  // namespace figures
