#!/usr/bin/env bash
# The library without the tool, as other projects build it: a small project takes the source
# tree with FetchContent and links VemraConfig::vemra_config and VemraConfig::vemra_config_cpp,
# and gets neither the tool nor the tests; and the source tree built on its own with
# -DVEMRA_CONFIG_TOOLS=OFF -DBUILD_TESTING=OFF installs the library and the Python package
# without the tool.
#
#   subproject_test.sh SOURCE
set -euo pipefail
source_tree=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "subproject test: $*" >&2
    exit 1
}
jobs=$(nproc)

mkdir "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(consumer C CXX)
include(CTest)
include(FetchContent)
FetchContent_Declare(vemra_config SOURCE_DIR "$source_tree")
FetchContent_MakeAvailable(vemra_config)
add_executable(c_host c_host.c)
target_compile_options(c_host PRIVATE -std=c11 -Wall -Wextra -Werror)
target_link_libraries(c_host PRIVATE VemraConfig::vemra_config)
add_executable(cpp_host cpp_host.cpp)
set_target_properties(cpp_host PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
target_compile_options(cpp_host PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(cpp_host PRIVATE VemraConfig::vemra_config_cpp)
CMAKE
cat >"$work/consumer/c_host.c" <<'C'
#include <stdio.h>
#include <vemra_config.h>

int main(int argc, char** argv) {
    ConfigModuleHandle module = NULL;
    if (argc != 2 || Vemra_Config_Module_V1.create(argv[1], NULL, &module) != CFG_OK) return 2;
    ConfigKey key = {0};
    key.path = "Printing/Margins/Top";
    key.valueType = Integer;
    ConfigValue value = {0};
    int result = 1;
    if (Vemra_Config_Module_V1.getValue(module, &key, &value) == CFG_OK && value.type == Integer) {
        printf("%d\n", value.integer);
        result = 0;
    }
    Vemra_Config_Module_V1.destroy(module);
    return result;
}
C
cat >"$work/consumer/cpp_host.cpp" <<'CPP'
#include <cstdio>
#include <vemra_config.hpp>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        vemra::Config config(argv[1]);
        std::printf("%d\n", config.value_or(vemra::Section::personal, "Printing/Margins/Left", -1));
    } catch (const vemra::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
CPP
cmake -S "$work/consumer" -B "$work/consumer-build" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "the consumer does not configure"; }
cmake --build "$work/consumer-build" -j "$jobs" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "the consumer does not build"; }
[ "$("$work/consumer-build/c_host" "$source_tree/examples/config")" = 20 ] ||
    fail "the C host did not read 20"
[ "$("$work/consumer-build/cpp_host" "$source_tree/examples/config")" = 15 ] ||
    fail "the C++ host did not read 15"
built=$(find "$work/consumer-build" -name vemra-config -type f -o -name '*_test' -type f)
[ -z "$built" ] || fail "the consumer's build holds the tool or tests: $built"
listed=$(ctest --test-dir "$work/consumer-build" -N)
! grep -q 'Test *#' <<<"$listed" || fail "the consumer's tests include the library's: $listed"

cmake -S "$source_tree" -B "$work/library-build" -DVEMRA_CONFIG_TOOLS=OFF -DBUILD_TESTING=OFF \
    >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "the library alone does not configure"; }
cmake --build "$work/library-build" -j "$jobs" --target installable >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "the library alone does not build"; }
cmake --install "$work/library-build" --prefix "$work/prefix" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "the library alone does not install"; }
[ -e "$work/prefix/lib/libvemra_config.so.1" ] || fail "the library was not installed"
[ -e "$work/prefix/include/vemra_config.hpp" ] || fail "the C++ header was not installed"
[ -n "$(find "$work/prefix" -path '*/vemra_config/__init__.py' -print -quit)" ] ||
    fail "the Python package was not installed"
[ ! -e "$work/prefix/bin/vemra-config" ] || fail "the tool was installed, though not built"
echo "the library in another project, and alone: fine"
