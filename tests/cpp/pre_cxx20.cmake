# Compiled as C++ older than C++20, tallix/tallix.hpp stops at one diagnostic
# that says what it needs (the compiler's excerpt of the source line is left
# out); as C++20 it compiles without a word.
#
#   cmake -DCXX=<compiler> -DCXX_ID=<GNU|Clang> -DINCLUDE=<include dir> -P pre_cxx20.cmake
set(header ${INCLUDE}/tallix/tallix.hpp)
if(CXX_ID MATCHES "Clang")
  set(no_excerpt -fno-caret-diagnostics)
else()
  set(no_excerpt -fno-diagnostics-show-caret)
endif()
foreach(std c++98 c++11 c++14 c++17 gnu++17 c++20)
  execute_process(COMMAND ${CXX} -std=${std} -Wall -Wextra -fsyntax-only ${no_excerpt}
                          -fdiagnostics-color=never -x c++ -I${INCLUDE} ${header}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(STRIP "${out}${err}" said)
  # clang closes with a count of the errors; that line is the compiler's own.
  string(REGEX REPLACE "\n?[0-9]+ errors? generated\\.$" "" said "${said}")
  if(std STREQUAL "c++20")
    if(NOT rc EQUAL 0 OR NOT said STREQUAL "")
      message(FATAL_ERROR "-std=${std}: exit ${rc}, expected a silent success:\n${said}")
    endif()
    continue()
  endif()
  string(REGEX MATCHALL "\n" newlines "${said}")
  list(LENGTH newlines n_newlines)
  if(rc EQUAL 0 OR NOT n_newlines EQUAL 0
     OR NOT said MATCHES "tallix\\.hpp:[0-9]+:[0-9]+: error: (#error )?\"tallix/tallix\\.hpp needs C\\+\\+20")
    message(FATAL_ERROR "-std=${std}: exit ${rc}, expected the one line of the header's #error:\n${said}")
  endif()
  message(STATUS "-std=${std}: ${said}")
endforeach()
