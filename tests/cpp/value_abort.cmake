# The program of value_abort.cpp must end abnormally, after its message, and
# never return the 0 of the failed result.
#
#   cmake -DPROGRAM=<value_abort> -P value_abort.cmake
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "value() of a failed result returned (exit ${rc}) instead of aborting:\n${err}")
endif()
string(STRIP "${err}" err)
if(NOT err STREQUAL "tallix4: value() of a failed result: invalid tag")
  message(FATAL_ERROR "unexpected message (${rc}):\n${err}")
endif()
