# Third-party dependencies, one interface target each, linked by the folders
# of src/ that use them (CMakeLists.txt): tallix_boost, tallix_xxhash and
# tallix_hdr_histogram.

# Boost.Unordered (header-only).
find_package(Boost 1.81 REQUIRED)
add_library(tallix_boost INTERFACE)
target_link_libraries(tallix_boost INTERFACE Boost::headers)

# xxHash, used header-only (XXH_INLINE_ALL) so that no symbol of it is exported.
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
add_library(tallix_xxhash INTERFACE)
target_include_directories(tallix_xxhash INTERFACE ${XXHASH_INCLUDE_DIR})

# HdrHistogram_c: an installed copy first, else the sources that
# scripts/setup.sh fetched into third_party/.
add_library(tallix_hdr_histogram INTERFACE)
find_path(HDR_INCLUDE_DIR hdr/hdr_histogram.h)
find_library(HDR_LIBRARY NAMES hdr_histogram_static hdr_histogram)
if(HDR_INCLUDE_DIR AND HDR_LIBRARY)
  message(STATUS "HdrHistogram_c: installed (${HDR_LIBRARY})")
  target_include_directories(tallix_hdr_histogram INTERFACE ${HDR_INCLUDE_DIR})
  target_link_libraries(tallix_hdr_histogram INTERFACE ${HDR_LIBRARY})
  set(TALLIX_HDR_HEADER_DIR ${HDR_INCLUDE_DIR}/hdr)
else()
  set(HDR_SRC ${CMAKE_SOURCE_DIR}/third_party/HdrHistogram_c/src)
  if(NOT EXISTS ${HDR_SRC}/hdr_histogram.c)
    message(FATAL_ERROR "HdrHistogram_c not found: run scripts/setup.sh first")
  endif()
  message(STATUS "HdrHistogram_c: bundled sources (${HDR_SRC})")
  add_library(tallix_hdr STATIC ${HDR_SRC}/hdr_histogram.c)
  target_include_directories(tallix_hdr PUBLIC ${HDR_SRC})
  set_target_properties(tallix_hdr PROPERTIES C_VISIBILITY_PRESET hidden C_STANDARD 11)
  # Its slot arithmetic at the very top of a 63-bit range wraps; -fwrapv makes
  # that wrap defined (and gives the right highest equivalent value there).
  target_compile_options(tallix_hdr PRIVATE -w -fwrapv)
  # Its allocations go through allocation functions of the library's own
  # (utils/c_api.h), which tests can replace to make them fail or count them.
  target_compile_definitions(tallix_hdr PRIVATE
    malloc=tx_hdr_malloc calloc=tx_hdr_calloc realloc=tx_hdr_realloc free=tx_hdr_free)
  if(TALLIX_FUZZ)
    # Edge coverage only: comparison tracing in its per-slot loops would make
    # every fuzz run over a large histogram crawl.
    target_compile_options(tallix_hdr PRIVATE -fno-sanitize-coverage=trace-cmp)
  endif()
  # hdr/hdr_histogram.h include form, as with an installed copy.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/hdr_include/hdr)
  foreach(h hdr_histogram.h hdr_atomic.h hdr_tests.h)
    configure_file(${HDR_SRC}/${h} ${CMAKE_BINARY_DIR}/hdr_include/hdr/${h} COPYONLY)
  endforeach()
  target_include_directories(tallix_hdr_histogram INTERFACE ${CMAKE_BINARY_DIR}/hdr_include)
  target_link_libraries(tallix_hdr_histogram INTERFACE tallix_hdr)
  set(TALLIX_HDR_HEADER_DIR ${CMAKE_BINARY_DIR}/hdr_include/hdr)
endif()

# Newer HdrHistogram_c releases call the lowest-value field lowest_discernible_value.
file(READ ${TALLIX_HDR_HEADER_DIR}/hdr_histogram.h _hdr_header)
if(_hdr_header MATCHES "lowest_discernible_value")
  target_compile_definitions(tallix_hdr_histogram INTERFACE TALLIX_HDR_LOWEST_FIELD=lowest_discernible_value)
else()
  target_compile_definitions(tallix_hdr_histogram INTERFACE TALLIX_HDR_LOWEST_FIELD=lowest_trackable_value)
endif()
target_link_libraries(tallix_hdr_histogram INTERFACE m)
