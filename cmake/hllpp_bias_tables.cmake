# Writes the HyperLogLog++ bias-correction tables from the project's data
# file, as the C++ header the library is built with:
#   cmake -DIN=<json> -DOUT=<header> -P hllpp_bias_tables.cmake
# or as the Java class of the Java reader of HLL blobs (committed, and
# compared with a fresh copy by the test java_bias_tables):
#   cmake -DLANG=java -DIN=data/hllpp_bias_tables.json
#         -DOUT=bindings/java/tallix4/HllBiasTables.java -P cmake/hllpp_bias_tables.cmake
# Every table is read from the file; nothing here knows a value.
file(READ ${IN} json)
if(NOT DEFINED LANG)
  set(LANG cxx)
endif()

set(body "")
set(rows "")
set(java_methods "")
set(java_raw "")
set(java_bias "")
foreach(p RANGE 4 18)
  string(JSON n_raw LENGTH "${json}" raw_estimate ${p})
  string(JSON n_bias LENGTH "${json}" bias ${p})
  if(NOT n_raw EQUAL n_bias)
    message(FATAL_ERROR "${IN}: precision ${p} has ${n_raw} raw estimates but ${n_bias} biases")
  endif()
  if(n_raw LESS 2)
    message(FATAL_ERROR "${IN}: precision ${p} has too short a table (${n_raw})")
  endif()
  foreach(table raw_estimate bias)
    string(JSON type TYPE "${json}" ${table} ${p})
    if(NOT type STREQUAL "ARRAY")
      message(FATAL_ERROR "${IN}: ${table}[${p}] is not an array")
    endif()
    string(JSON text GET "${json}" ${table} ${p})
    string(REGEX REPLACE "[][ \t\r\n]" "" text "${text}")
    string(REPLACE "," ";" values "${text}")
    list(LENGTH values n)
    if(NOT n EQUAL n_raw)
      message(FATAL_ERROR "${IN}: ${table}[${p}] holds ${n} values, expected ${n_raw}")
    endif()
    foreach(v IN LISTS values)
      if(NOT v MATCHES "^-?[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?$")
        message(FATAL_ERROR "${IN}: ${table}[${p}] holds a value that is not a number: ${v}")
      endif()
    endforeach()
    # Java: eight values to a line, in a method per table (a class's
    # initialiser is limited to 64 KiB of code).
    set(lines "")
    set(line "")
    set(k 0)
    foreach(v IN LISTS values)
      string(APPEND line " ${v},")
      math(EXPR k "${k} + 1")
      if(k EQUAL 8)
        string(APPEND lines "           ${line}\n")
        set(line "")
        set(k 0)
      endif()
    endforeach()
    if(NOT line STREQUAL "")
      string(APPEND lines "           ${line}\n")
    endif()
    string(APPEND java_methods "    private static double[] ${table}${p}() {\n        return new double[] {\n${lines}        };\n    }\n\n")
    string(REPLACE ";" ", " values "${values}")
    string(APPEND body "inline constexpr double ${table}_${p}[${n_raw}] = {${values}};\n")
  endforeach()
  string(APPEND rows "    {raw_estimate_${p}, bias_${p}, ${n_raw}},\n")
  string(APPEND java_raw " raw_estimate${p}(),")
  string(APPEND java_bias " bias${p}(),")
endforeach()

if(LANG STREQUAL "java")
  string(REGEX REPLACE "\n$" "" java_methods "${java_methods}")
  set(out "// Generated from data/hllpp_bias_tables.json by cmake/hllpp_bias_tables.cmake:
//   cmake -DLANG=java -DIN=data/hllpp_bias_tables.json \\
//         -DOUT=bindings/java/tallix4/HllBiasTables.java -P cmake/hllpp_bias_tables.cmake
// Do not edit: change the data file and run the command again (the test
// java_bias_tables fails while this file differs from what it writes).
//
// The empirical bias-correction data of HyperLogLog++ (Heule, Nunkesser and
// Hall, 2013) that libtallix4 is built with, as doubles, for precisions 4
// to 18.
package tallix4;

final class HllBiasTables {
    private HllBiasTables() {}

    /** Mean raw estimates at the sample points, indexed by precision - 4. */
    static final double[][] RAW_ESTIMATE = {${java_raw}};
    /** Mean bias at the same sample points, indexed by precision - 4. */
    static final double[][] BIAS = {${java_bias}};

${java_methods}}
")
  string(REPLACE ",}" "}" out "${out}")
  string(REPLACE "{ " "{" out "${out}")
  file(WRITE ${OUT} "${out}")
  # -DCOMPARE=<committed file>: fail unless it is what was just written.
  if(DEFINED COMPARE)
    file(READ ${COMPARE} committed)
    if(NOT committed STREQUAL out)
      message(FATAL_ERROR "${COMPARE} is not what data/hllpp_bias_tables.json gives now; write it again with\n"
        "  cmake -DLANG=java -DIN=data/hllpp_bias_tables.json -DOUT=bindings/java/tallix4/HllBiasTables.java "
        "-P cmake/hllpp_bias_tables.cmake")
    endif()
  endif()
  return()
endif()

set(out "// Generated at build time from data/hllpp_bias_tables.json by
// cmake/hllpp_bias_tables.cmake. Do not edit: change the data file instead.
#pragma once

#include <cstddef>

namespace tx::hllpp {

${body}
struct bias_table {
    const double* raw_estimate;  // mean raw estimate at each sample point
    const double* bias;          // mean bias at the same sample point
    std::size_t length;
};

// Indexed by precision - 4, precisions 4 to 18.
inline constexpr bias_table tables[15] = {
${rows}};

}  // namespace tx::hllpp
")
file(WRITE ${OUT} "${out}")
