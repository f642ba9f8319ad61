# Writes the C++ header of the HyperLogLog++ bias-correction tables from the
# project's data file: cmake -DIN=<json> -DOUT=<header> -P hllpp_bias_tables.cmake
# Every table is read from the file; nothing here knows a value.
file(READ ${IN} json)

set(body "")
set(rows "")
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
    string(REPLACE ";" ", " values "${values}")
    string(APPEND body "inline constexpr double ${table}_${p}[${n_raw}] = {${values}};\n")
  endforeach()
  string(APPEND rows "    {raw_estimate_${p}, bias_${p}, ${n_raw}},\n")
endforeach()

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
