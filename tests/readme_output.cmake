# Runs a README sample and compares its standard output with the block the
# README shows for it: cmake -DPROGRAM=... -DEXPECTED=... -P readme_output.cmake
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}")
endif()
file(READ ${EXPECTED} shown)
if(NOT "${printed}" STREQUAL "${shown}")
  message(FATAL_ERROR "${PROGRAM} printed\n${printed}\nbut README.md shows\n${shown}")
endif()
