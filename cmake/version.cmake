# The project's version is written once, in the public header; this reads it
# (before project(), which takes it as TALLIX_VERSION) and refuses a header
# whose version string does not spell its numbers.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/tallix/tallix.h _tallix_version_lines
  REGEX "^#define TALLIX_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part MAJOR MINOR PATCH)
  set(_tallix_${part} "")
  foreach(line IN LISTS _tallix_version_lines)
    if(line MATCHES "^#define TALLIX_VERSION_${part} +([0-9]+)$")
      set(_tallix_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(_tallix_${part} STREQUAL "")
    message(FATAL_ERROR "include/tallix/tallix.h: no number in #define TALLIX_VERSION_${part}")
  endif()
endforeach()
set(TALLIX_VERSION ${_tallix_MAJOR}.${_tallix_MINOR}.${_tallix_PATCH})
string(REPLACE "." "\\." _tallix_version_re ${TALLIX_VERSION})
if(NOT "${_tallix_version_lines}" MATCHES "#define TALLIX_VERSION_STRING +\"${_tallix_version_re}\"")
  message(FATAL_ERROR "include/tallix/tallix.h: TALLIX_VERSION_STRING is not \"${TALLIX_VERSION}\"")
endif()
# A changed header configures the build again, so that a new version reaches
# everything that takes it from here.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/../include/tallix/tallix.h)
