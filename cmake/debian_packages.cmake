# The Debian packages, one per installation component, made by CPack's DEB generator
# (scripts/package): the library, its development files, the tool, the Python package, and the
# debug information the others are stripped of. Their dependencies on Debian's own libraries
# come from dpkg-shlibdeps; each package of this project needs the library of the same version.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemra-config)
set(CPACK_PACKAGE_VENDOR "the vemra-config developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "settings of host applications in a directory of XML files, shared safely")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the vemra-config developers")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development python debug)
if(VEMRA_CONFIG_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
set(vemra_library_dependency "libvemra-config1 (= ${PROJECT_VERSION}-1)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvemra-config1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "configuration module: settings in a directory of XML files\n The shared library libvemra_config.so.1 with its two entry tables, which host\n applications load to read and write their settings.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvemra-config-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${vemra_library_dependency})
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "configuration module: development files\n The C header vemra_config.h, the C++17 interface vemra_config.hpp, pkg-config\n files and the CMake package VemraConfig.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vemra-config)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# The tool loads the library at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS ${vemra_library_dependency})
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "configuration module: the command-line tool\n vemra-config reads and changes settings, backs a directory up and restores it,\n and follows changes as they happen.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vemra-config)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${vemra_library_dependency}")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "configuration module: the Python package\n The package vemra_config over the library's second entry table, with ctypes.")

set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME libvemra-config1-dbg)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS ${vemra_library_dependency})
set(CPACK_COMPONENT_DEBUG_DESCRIPTION
  "configuration module: debug information\n The debug information of the library and the tool, which their packages are\n stripped of.")

include(CPack)
