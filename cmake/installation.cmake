# Installation: the library with its SONAME links, its headers, the tool, pkg-config files, a
# CMake package whose find_package(VemraConfig) gives the targets VemraConfig::vemra_config and
# VemraConfig::vemra_config_cpp (the C++ interface), the Python package, and the debug
# information of an optimised build; and the Debian packages made of them (scripts/package).
#
# Every rule belongs to the component of the Debian package it goes into: runtime
# (libvemra-config1), development (libvemra-config-dev), tool (vemra-config), python
# (python3-vemra-config) and debug (libvemra-config1-dbg); scripts/package --check fails for a
# rule without one, whose file would be in no package. The target "installable" builds
# everything these rules install, so that cmake --install works after building it alone, as
# scripts/run does.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
add_custom_target(installable)
add_dependencies(installable vemra_config)

set(vemra_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/VemraConfig)
install(TARGETS vemra_config vemra_config_cpp EXPORT VemraConfigTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES include/vemra_config.h include/vemra_config.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(VEMRA_CONFIG_TOOLS)
  install(TARGETS vemra-config RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES ${PROJECT_BINARY_DIR}/vemra-config.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tool)
  install(FILES tools/vemra-config/share/vemra-config.bash RENAME vemra-config
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)
  install(FILES tools/vemra-config/share/vemra-config.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT tool)
  install(FILES tools/vemra-config/share/_vemra-config
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tool)
  add_dependencies(installable vemra-config vemra-config-man-page)
endif()
install(EXPORT VemraConfigTargets NAMESPACE VemraConfig:: DESTINATION ${vemra_package_dir}
  COMPONENT development)
configure_package_config_file(cmake/VemraConfigConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VemraConfigConfig.cmake INSTALL_DESTINATION ${vemra_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VemraConfigConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VemraConfigConfig.cmake
  ${PROJECT_BINARY_DIR}/VemraConfigConfigVersion.cmake DESTINATION ${vemra_package_dir}
  COMPONENT development)
file(RELATIVE_PATH VEMRA_PREFIX_FROM_PKGCONFIG "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VEMRA_PREFIX_FROM_PKGCONFIG "${VEMRA_PREFIX_FROM_PKGCONFIG}")
configure_file(cmake/vemra-config.pc.in ${PROJECT_BINARY_DIR}/vemra-config.pc @ONLY)
set(VEMRA_DL_LIBRARY "")
if(CMAKE_DL_LIBS)
  set(VEMRA_DL_LIBRARY -l${CMAKE_DL_LIBS})
endif()
configure_file(cmake/vemra-config-cpp.pc.in ${PROJECT_BINARY_DIR}/vemra-config-cpp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vemra-config.pc ${PROJECT_BINARY_DIR}/vemra-config-cpp.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The debug information, in .debug/ beside each binary, where debuggers look for the file that
# the binary's .gnu_debuglink names.
vemra_debug_information_file(vemra_config library_debug_file)
if(library_debug_file)
  install(FILES ${library_debug_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/.debug COMPONENT debug)
endif()
if(VEMRA_CONFIG_TOOLS)
  vemra_debug_information_file(vemra-config tool_debug_file)
  if(tool_debug_file)
    install(FILES ${tool_debug_file} DESTINATION ${CMAKE_INSTALL_BINDIR}/.debug COMPONENT debug)
  endif()
endif()

# The licence, in the form Debian keeps it: share/doc/PACKAGE/copyright of each package.
foreach(component_package runtime:libvemra-config1 development:libvemra-config-dev
    tool:vemra-config python:python3-vemra-config debug:libvemra-config1-dbg)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES LICENSE RENAME copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component})
endforeach()

# The Python package: a wheel made in the build (build/python/dist/, for pip in any virtual
# environment, with no network), and the same wheel unpacked by cmake --install where Debian's
# python3 finds it for the prefix chosen at install time. Its version is the project's.
find_program(VEMRA_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VEMRA_PYTHON python3)
set(VEMRA_PYTHON_VERSION 3)
if(VEMRA_PYTHON)
  execute_process(COMMAND ${VEMRA_PYTHON} -c "import sys; print('%d.%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE VEMRA_PYTHON_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(VEMRA_PYTHON)
  file(GLOB vemra_python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/vemra_config/*)
  set(VEMRA_PYTHON_WHEEL
    ${PROJECT_BINARY_DIR}/python/dist/vemra_config-${PROJECT_VERSION}-py3-none-any.whl)
  add_custom_command(OUTPUT ${VEMRA_PYTHON_WHEEL}
    COMMAND ${VEMRA_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/python_wheel.py build
            ${PROJECT_SOURCE_DIR}/python ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/LICENSE
            ${PROJECT_BINARY_DIR}/python/dist
    DEPENDS ${vemra_python_sources} ${PROJECT_SOURCE_DIR}/python/pyproject.toml
            ${PROJECT_SOURCE_DIR}/python/README.md ${PROJECT_SOURCE_DIR}/LICENSE
            ${PROJECT_SOURCE_DIR}/cmake/python_wheel.py
    COMMENT "Making the Python wheel"
    VERBATIM)
  add_custom_target(python-wheel ALL DEPENDS ${VEMRA_PYTHON_WHEEL})
  add_dependencies(installable python-wheel)
  configure_file(cmake/install_python_package.cmake.in
    ${PROJECT_BINARY_DIR}/install_python_package.cmake @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/install_python_package.cmake COMPONENT python)
endif()

include(cmake/debian_packages.cmake)
