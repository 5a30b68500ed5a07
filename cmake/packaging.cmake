# What other builds find: a CMake package, a pkg-config file, and the
# packages CPack makes (a .deb on Linux, a zip from the Windows build).
include(CMakePackageConfigHelpers)

add_library(zarazoz232_headers INTERFACE)
target_include_directories(zarazoz232_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(zarazoz232_headers PROPERTIES EXPORT_NAME headers)
set_target_properties(ZARAZOZ232 PROPERTIES EXPORT_NAME module)
target_link_libraries(ZARAZOZ232 INTERFACE zarazoz232_headers)
install(TARGETS zarazoz232_headers EXPORT ZARAZOZ232Targets)

set(ZARAZOZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZARAZOZ232)
install(EXPORT ZARAZOZ232Targets NAMESPACE ZARAZOZ232:: DESTINATION ${ZARAZOZ_CMAKE_DIR})
configure_package_config_file(cmake/ZARAZOZ232Config.cmake.in ${PROJECT_BINARY_DIR}/package/ZARAZOZ232Config.cmake
  INSTALL_DESTINATION ${ZARAZOZ_CMAKE_DIR})
# 1.x serves a request for 1.0; a request for 2.0 finds nothing.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ZARAZOZ232ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/ZARAZOZ232Config.cmake
              ${PROJECT_BINARY_DIR}/package/ZARAZOZ232ConfigVersion.cmake
        DESTINATION ${ZARAZOZ_CMAKE_DIR})

# Relative to its own folder, so it is right for any --prefix.
set(ZARAZOZ_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZARAZOZ_PC_TO_PREFIX "/${ZARAZOZ_PC_DIR}" "/")
string(REGEX REPLACE "/$" "" ZARAZOZ_PC_TO_PREFIX "${ZARAZOZ_PC_TO_PREFIX}")
configure_file(cmake/zarazoz232.pc.in ${PROJECT_BINARY_DIR}/package/zarazoz232.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zarazoz232.pc DESTINATION ${ZARAZOZ_PC_DIR})

set(CPACK_PACKAGE_NAME zarazoz232)
set(CPACK_PACKAGE_VENDOR "ZARAZOZ232 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CAN-bus interface module for an adapter on an RS-232 port")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(zarazoz_windows win64)
  else()
    set(zarazoz_windows win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zarazoz232-${PROJECT_VERSION}-${zarazoz_windows})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES TRUE)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/USING-THE-DLL.txt DESTINATION .)
  # Import libraries from the export lists, for hosts that link instead of
  # loading (MSVC's link takes them as they are).
  string(REGEX REPLACE "g\\+\\+(-posix|-win32)?$" "dlltool" zarazoz_dlltool_guess "${CMAKE_CXX_COMPILER}")
  find_program(ZARAZOZ_DLLTOOL NAMES ${zarazoz_dlltool_guess} dlltool REQUIRED)
  foreach(pair "ZARAZOZ232|${PROJECT_SOURCE_DIR}/src/platform/zarazoz232.def"
               "DeVo232|${PROJECT_SOURCE_DIR}/devo232/devo232.def")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 dll)
    list(GET pair 1 def)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/lib/${dll}.lib
      COMMAND ${ZARAZOZ_DLLTOOL} -d ${def} -D ${dll}.dll -l ${PROJECT_BINARY_DIR}/lib/${dll}.lib
      DEPENDS ${def} VERBATIM)
    list(APPEND zarazoz_import_libraries ${PROJECT_BINARY_DIR}/lib/${dll}.lib)
  endforeach()
  add_custom_target(zarazoz_import_libraries ALL DEPENDS ${zarazoz_import_libraries})
  install(FILES ${zarazoz_import_libraries} DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZARAZOZ232 developers <zarazoz232@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3-can)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "CAN-bus interface module for an adapter on an RS-232 port\n The module, its serial library, their headers, CMake and pkg-config files,\n the host tool and the adapter emulator, and a python-can interface.")
endif()
include(CPack)
