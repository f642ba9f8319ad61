# The code samples of README.md are programs that the tests build and run, so
# the documentation cannot drift from the library.
#
# Every ```c and ```cpp block is one complete program. It is built as a user
# would build it: against the public header and the shared library, as C11 or
# C++20, with -Wall -Wextra -Werror and with assertions on whatever the build
# type; a #line directive makes compiler messages point into README.md. Its
# test (readme_sample_<n>, numbered in reading order) runs it and expects exit
# status 0. A block announced by the comment line
#   <!-- printed by the sample above -->
# is the exact standard output of the sample before it, and its test compares
# the two. Any other fenced block stops the configuration: the README holds no
# code that the tests do not check. Samples that start threads carry the label
# "threads" as well.

set(TALLIX_README ${CMAKE_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TALLIX_README})
find_package(Threads REQUIRED)

file(READ ${TALLIX_README} readme_rest)
set(readme_dir ${CMAKE_CURRENT_BINARY_DIR}/readme)
set(readme_line 1)
set(readme_n 0)
set(readme_pending "")

# Adds the test of the sample read last, if any: it runs the program, and
# compares what it prints with the file `expected` unless that is empty.
macro(readme_add_test expected)
  if(NOT readme_pending STREQUAL "")
    if("${expected}" STREQUAL "")
      add_test(NAME ${readme_pending} COMMAND ${readme_pending})
    else()
      add_test(NAME ${readme_pending}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${readme_pending}> -DEXPECTED=${expected}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/readme_output.cmake)
    endif()
    if(readme_pending_threads)
      set_tests_properties(${readme_pending} PROPERTIES LABELS "unit;threads")
    else()
      set_tests_properties(${readme_pending} PROPERTIES LABELS "unit")
    endif()
    set(readme_pending "")
  endif()
endmacro()

while(TRUE)
  # The next fence opens at the start of a line.
  string(FIND "${readme_rest}" "\n```" fence)
  if(fence EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${readme_rest}" 0 ${fence} before)
  math(EXPR after_fence "${fence} + 4")
  string(SUBSTRING "${readme_rest}" ${after_fence} -1 readme_rest)
  string(FIND "${readme_rest}" "\n" eol)
  if(eol EQUAL -1)
    message(FATAL_ERROR "README.md: a code block is never closed")
  endif()
  string(SUBSTRING "${readme_rest}" 0 ${eol} lang)
  string(STRIP "${lang}" lang)
  math(EXPR body_start "${eol} + 1")
  string(SUBSTRING "${readme_rest}" ${body_start} -1 readme_rest)
  string(FIND "${readme_rest}" "\n```" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "README.md: a ```${lang} block is never closed")
  endif()
  string(SUBSTRING "${readme_rest}" 0 ${close} body)
  string(APPEND body "\n")
  math(EXPR after_close "${close} + 4")
  string(SUBSTRING "${readme_rest}" ${after_close} -1 readme_rest)

  # Line of the block's first line of code: the lines before the fence, the
  # fence's own line, one more.
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines n_before)
  math(EXPR body_line "${readme_line} + ${n_before} + 2")
  string(REGEX MATCHALL "\n" newlines "${body}")
  list(LENGTH newlines n_body)
  # The closing fence's newline is still ahead in the rest of the text.
  math(EXPR readme_line "${body_line} + ${n_body}")

  if(lang STREQUAL "c" OR lang STREQUAL "cpp")
    readme_add_test("")
    math(EXPR readme_n "${readme_n} + 1")
    set(name readme_sample_${readme_n})
    set(src ${readme_dir}/${name}.${lang})
    file(WRITE ${src}.new "#line ${body_line} \"${TALLIX_README}\"\n${body}")
    configure_file(${src}.new ${src} COPYONLY)  # rewritten only when it changed
    add_executable(${name} ${src})
    if(lang STREQUAL "c")
      set_target_properties(${name} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    else()
      set_target_properties(${name} PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
    endif()
    target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -UNDEBUG)
    target_link_libraries(${name} PRIVATE tallix4 Threads::Threads m)
    set(readme_pending ${name})
    set(readme_pending_threads OFF)
    if(body MATCHES "pthread_create|std::thread|std::jthread")
      set(readme_pending_threads ON)
    endif()
  elseif(before MATCHES "<!-- printed by the sample above -->[ \t\n]*$")
    if(readme_pending STREQUAL "")
      message(FATAL_ERROR "README.md line ${body_line}: printed output without a sample before it")
    endif()
    set(expected ${readme_dir}/${readme_pending}.out)
    file(WRITE ${expected}.new "${body}")
    configure_file(${expected}.new ${expected} COPYONLY)
    readme_add_test(${expected})
  else()
    message(FATAL_ERROR "README.md line ${body_line}: a ```${lang} block that no test checks "
                        "(samples are ```c or ```cpp, output is announced by its comment)")
  endif()
endwhile()
readme_add_test("")
