# Installation: the public headers, the shared object with its SONAME links,
# a CMake package (find_package(tallix4) gives tallix::tallix), a
# pkg-config file and the tool tallix-inspect. The static twin and the bundled HdrHistogram_c stay in the
# build tree: the shared object carries everything it needs. Component
# Runtime is the versioned shared object with LICENSE and NOTICE (it carries
# third-party code whose licenses ask for their notices in a binary
# distribution); Development is the rest (the libtallix4.so link, headers,
# CMake package, pkg-config file).
include(CMakePackageConfigHelpers)

set(TALLIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tallix4)

install(TARGETS tallix4 EXPORT tallix4Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/NOTICE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/tallix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

install(EXPORT tallix4Targets NAMESPACE tallix:: DESTINATION ${TALLIX_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tallix4Config.cmake.in
  ${CMAKE_BINARY_DIR}/tallix4Config.cmake INSTALL_DESTINATION ${TALLIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tallix4ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tallix4Config.cmake ${CMAKE_BINARY_DIR}/tallix4ConfigVersion.cmake
  DESTINATION ${TALLIX_CMAKE_DIR} COMPONENT Development)

# tallix4.pc names the prefix the files are installed under, which
# `cmake --install --prefix` may choose only at install time.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TALLIX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    set(TALLIX_INSTALL_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TALLIX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    set(TALLIX_INSTALL_${dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(TALLIX_PC_PREFIX "@TALLIX_PC_PREFIX@")  # filled in at install time
configure_file(${CMAKE_SOURCE_DIR}/cmake/tallix4.pc.in ${CMAKE_BINARY_DIR}/tallix4.pc.in @ONLY)
install(CODE "
  file(READ \"${CMAKE_BINARY_DIR}/tallix4.pc.in\" tallix_pc)
  string(REPLACE \"@TALLIX_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" tallix_pc \"\${tallix_pc}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/pkgconfig/tallix4.pc\" \"\${tallix_pc}\")
  file(INSTALL DESTINATION \"${TALLIX_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/pkgconfig/tallix4.pc\")
" COMPONENT Development)

# tallix-inspect (tools/), in a component of its own, Tools: a program that
# reads and merges exports, which neither a program linking the library nor
# a build against it needs. It carries nlohmann-json's code, so the component
# has LICENSE and NOTICE too.
if(TARGET tallix-inspect)
  install(TARGETS tallix-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/NOTICE
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Tools)
endif()
