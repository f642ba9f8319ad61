// One version everywhere: the header's macros, what the shared object
// answers at run time and the name it carries, the CMake project, the
// build's pkg-config file and CMake package, and the Python package (its
// source and the distribution pip installs from it). Linked
// against the shared object itself (not the static twin), as a program is.
#include <tallix/tallix.h>
#include <tallix/tallix.hpp>

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

// The number is for the preprocessor too.
#if !(TALLIX_VERSION_NUMBER >= 4000000 && TALLIX_VERSION_NUMBER / 1000000 == TALLIX_VERSION_MAJOR)
#error "TALLIX_VERSION_NUMBER does not work in #if"
#endif

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first group of the first line of a text that matches line_re.
std::optional<std::string> find_line(const std::string& text, const char* line_re) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(line_re, std::regex::multiline))) return std::nullopt;
    return m[1].str();
}

template <class T>
std::optional<T> read_at(const std::string& file, std::uint64_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, file.data() + offset, sizeof(T));
    return v;
}

// DT_SONAME of a 64-bit ELF shared object, from its dynamic section.
std::optional<std::string> elf_soname(const std::string& file) {
    const auto eh = read_at<Elf64_Ehdr>(file, 0);
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    auto section = [&](std::uint64_t i) { return read_at<Elf64_Shdr>(file, eh->e_shoff + i * eh->e_shentsize); };
    for (std::uint64_t i = 0; i < eh->e_shnum; ++i) {
        const auto dyn = section(i);
        if (!dyn || dyn->sh_type != SHT_DYNAMIC) continue;
        const auto strtab = section(dyn->sh_link);
        if (!strtab) return std::nullopt;
        for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dyn->sh_size; off += sizeof(Elf64_Dyn)) {
            const auto d = read_at<Elf64_Dyn>(file, dyn->sh_offset + off);
            if (!d || d->d_tag == DT_NULL) break;
            if (d->d_tag != DT_SONAME || d->d_un.d_val >= strtab->sh_size) continue;
            const std::uint64_t at = strtab->sh_offset + d->d_un.d_val;
            if (at >= file.size()) return std::nullopt;
            return std::string(file.c_str() + at, strnlen(file.c_str() + at, file.size() - at));
        }
    }
    return std::nullopt;
}

const std::string kHeader = TALLIX_VERSION_STRING;
const std::string kMajor = std::to_string(TALLIX_VERSION_MAJOR);

}  // namespace

TEST(Version, HeaderMacrosSpellOneVersion) {
    EXPECT_EQ(kHeader, kMajor + "." + std::to_string(TALLIX_VERSION_MINOR) + "." +
                           std::to_string(TALLIX_VERSION_PATCH));
    EXPECT_EQ(TALLIX_VERSION_NUMBER,
              TALLIX_VERSION_MAJOR * 1000000 + TALLIX_VERSION_MINOR * 1000 + TALLIX_VERSION_PATCH);
}

TEST(Version, EveryPlaceGivesTheHeadersVersion) {
    const std::string library = TALLIX_SHARED_OBJECT;
    const std::string pc = read_file(TALLIX_PKG_CONFIG_FILE);
    const std::string package = read_file(TALLIX_CMAKE_PACKAGE_VERSION_FILE);
    const std::string python = read_file(TALLIX_PYTHON_PACKAGE_INIT);
    const struct {
        const char* where;
        std::optional<std::string> version;
    } places[] = {
        {"tallix_version_string()", tallix_version_string()},
        {"tallix_version_number()", std::to_string(tallix_version_number() / 1000000) + "." +
                                        std::to_string(tallix_version_number() / 1000 % 1000) + "." +
                                        std::to_string(tallix_version_number() % 1000)},
        {"tallix4::library_version_string()", std::string(tallix4::library_version_string())},
        {"tallix4::version_string", std::string(tallix4::version_string)},
        {"CMake project version", TALLIX_PROJECT_VERSION},
        {"shared object file name", find_line(library, "^.*/libtallix4\\.so\\.([0-9.]+)$")},
        {"tallix4.pc Version", find_line(pc, "^Version: (\\S+)$")},
        {"tallix4ConfigVersion.cmake PACKAGE_VERSION", find_line(package, "^set\\(PACKAGE_VERSION \"([^\"]+)\"\\)$")},
        {"Python tallix.__version__", find_line(python, "^__version__ = \"([^\"]+)\"$")},
    };
    for (const auto& p : places) {
        ASSERT_TRUE(p.version.has_value()) << p.where << ": no version found";
        EXPECT_EQ(*p.version, kHeader) << p.where;
    }
    EXPECT_EQ(tallix_version_number(), TALLIX_VERSION_NUMBER);
    EXPECT_EQ(tallix4::library_version_number(), tallix4::version_number);
}

// pip's view of the Python package: the version of the distribution that
// the test python_package installed (setuptools takes it from
// tallix.__version__, as bindings/python/pyproject.toml says).
TEST(Version, InstalledPythonPackageGivesTheHeadersVersion) {
    const std::string file = TALLIX_PYTHON_INSTALLED_VERSION_FILE;
    if (file.empty()) GTEST_SKIP() << "this build does not install the Python package";
    if (!std::ifstream(file)) {
        // python_package skipped (no venv or pip) or was not run first.
        if (TALLIX_REQUIRE_TOOLS) FAIL() << "no " << file << " (run through ctest: python_package writes it)";
        GTEST_SKIP() << "no " << file << ": the Python package was not installed";
    }
    EXPECT_EQ(find_line(read_file(file.c_str()), "^(\\S+)$").value_or("(no version)"), kHeader) << file;
}

// The SONAME carries the major version, and so does the library's name
// (libtallix4, the tallix4 package and namespace): a new major version is a
// new name as well.
TEST(Version, SonameIsTheMajorVersion) {
    const std::optional<std::string> soname = elf_soname(read_file(TALLIX_SHARED_OBJECT));
    ASSERT_TRUE(soname.has_value()) << "no SONAME in " << TALLIX_SHARED_OBJECT;
    EXPECT_EQ(*soname, "libtallix" + kMajor + ".so." + kMajor);
}
