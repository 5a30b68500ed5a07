# What other builds find: a CMake package, a pkg-config file, and the
# packages CPack makes (a .deb on Linux, a zip from the Windows build).
include(CMakePackageConfigHelpers)

# Guides from docs/ into a package's documentation folder, compressed as
# Debian keeps documents over 4 kB.
function(zarazoz_install_guides component package)
  if(WIN32 OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  find_program(ZARAZOZ_GZIP gzip REQUIRED)
  foreach(page IN LISTS ARGN)
    set(out ${PROJECT_BINARY_DIR}/package/doc/${package}/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/package/doc/${package}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/${page} ${PROJECT_BINARY_DIR}/package/doc/${package}/${page}
      COMMAND ${ZARAZOZ_GZIP} -9nf ${PROJECT_BINARY_DIR}/package/doc/${package}/${page}
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page} VERBATIM)
    list(APPEND outs ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
  add_custom_target(zarazoz_guides_${component} ALL DEPENDS ${outs})
endfunction()


set(ZARAZOZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZARAZOZ232)
install(EXPORT ZARAZOZ232Targets NAMESPACE ZARAZOZ232:: DESTINATION ${ZARAZOZ_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/ZARAZOZ232Config.cmake.in ${PROJECT_BINARY_DIR}/package/ZARAZOZ232Config.cmake
  INSTALL_DESTINATION ${ZARAZOZ_CMAKE_DIR})
# 1.x serves a request for 1.0; a request for 2.0 finds nothing.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ZARAZOZ232ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/ZARAZOZ232Config.cmake
              ${PROJECT_BINARY_DIR}/package/ZARAZOZ232ConfigVersion.cmake
        DESTINATION ${ZARAZOZ_CMAKE_DIR} COMPONENT development)

# Relative to its own folder, so it is right for any --prefix.
set(ZARAZOZ_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZARAZOZ_PC_TO_PREFIX "/${ZARAZOZ_PC_DIR}" "/")
string(REGEX REPLACE "/$" "" ZARAZOZ_PC_TO_PREFIX "${ZARAZOZ_PC_TO_PREFIX}")
configure_file(cmake/zarazoz232.pc.in ${PROJECT_BINARY_DIR}/package/zarazoz232.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zarazoz232.pc DESTINATION ${ZARAZOZ_PC_DIR} COMPONENT development)
# What a host's developer reads: the module's behaviour, and its Windows builds.
zarazoz_install_guides(development libzarazoz232-dev module.md windows.md)

set(CPACK_PACKAGE_NAME zarazoz232)
set(CPACK_PACKAGE_VENDOR "ZARAZOZ232 developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(zarazoz_windows win64)
  else()
    set(zarazoz_windows win32)
  endif()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CAN-bus interface module for an adapter on an RS-232 port")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zarazoz232-${PROJECT_VERSION}-${zarazoz_windows})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES TRUE)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/USING-THE-DLL.txt DESTINATION . COMPONENT libraries)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT libraries)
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
  install(FILES ${zarazoz_import_libraries} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
else()
  # Four packages as Debian splits a library: the libraries, the tools, the
  # development files and the python-can interface.
  set(ZARAZOZ_MAINTAINER "ZARAZOZ232 developers <maintainers@zarazoz232.org>" CACHE STRING
      "The packages' maintainer, name <address>")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL libraries tools development python)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARAZOZ_MAINTAINER}")
  # No common summary: each package's synopsis is its description's first line.
  # A Debian revision: the packaging is this project's own, as Debian's
  # changelog.Debian.gz says.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Stripped by the debug-symbol packages' own extraction, which needs the
  # unstripped files.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(same_version "(= ${PROJECT_VERSION}-1)")

  set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME libzarazoz232)
  set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
  # The loader's cache learns of the libraries through dpkg's trigger;
  # package.sh takes out the ldconfig calls CPack adds besides.
  file(WRITE ${PROJECT_BINARY_DIR}/package/libraries-control/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/libraries-control/triggers)
  set(CPACK_COMPONENT_LIBRARIES_DESCRIPTION
    "CAN-bus interface module and its serial library\nThe ZARAZOZ232 module, which hosts load by its file name and drive through\nfive entry points, and DeVo232, the serial link library it loads beside\nitself to reach a CAN adapter on an RS-232 port.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zarazoz232-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzarazoz232 ${same_version}")
  # The extcap's reader, the completion's loader, and the bus's other tools.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark, bash-completion, can-utils, python3-zarazoz232-can")
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "host tool and adapter emulator for ZARAZOZ232\nzarazoz232 sends, dumps and replays CAN frames through the module in the\nways of can-utils; zarazoz232-adapter plays a CAN adapter on a\npseudo-terminal, for work without hardware.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzarazoz232-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libzarazoz232 ${same_version}")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "development files for the ZARAZOZ232 CAN-bus module\nThe headers of the module and of its serial library, the typed loader for\nC++17 hosts, a CMake package and a pkg-config file.")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zarazoz232-can)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-can, libzarazoz232 (>= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "zarazoz232-tools")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "python-can interface for the ZARAZOZ232 CAN-bus module\nThe interface zarazoz232 of python-can: a CAN bus through the module, for\npython-can's tools (logger, player, viewer) and programs.")
  set(control ${PROJECT_BINARY_DIR}/package/python-control)
  foreach(script postinst prerm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/python3-zarazoz232-can.${script} ${control}/${script}
                   COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA "${control}/postinst;${control}/prerm")

  # Each package's copyright and changelog, as Debian keeps them.
  set(ZARAZOZ_VERSION ${PROJECT_VERSION}-1)
  find_program(ZARAZOZ_GZIP gzip REQUIRED)
  foreach(pair "libraries|libzarazoz232" "tools|zarazoz232-tools" "development|libzarazoz232-dev"
               "python|python3-zarazoz232-can")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 component)
    list(GET pair 1 PACKAGE)
    set(doc ${PROJECT_BINARY_DIR}/package/doc/${PACKAGE})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${doc}/copyright @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${doc}/changelog.Debian @ONLY)
    execute_process(COMMAND ${ZARAZOZ_GZIP} -9nf ${doc}/changelog.Debian)
    # The packages' alone: a source install (every component at once) leaves
    # them out, as nothing of Debian's reads them there.
    install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PACKAGE} COMPONENT ${component} EXCLUDE_FROM_ALL)
    if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/debian/${PACKAGE}.lintian-overrides)
      configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${PACKAGE}.lintian-overrides ${doc}/overrides/${PACKAGE} COPYONLY)
      install(FILES ${doc}/overrides/${PACKAGE} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
              COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
  endforeach()
endif()
include(CPack)
