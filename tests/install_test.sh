#!/usr/bin/env bash
# Installs the build tree BUILD into a temporary prefix and builds a small C host against the
# installed library twice, with pkg-config and with find_package, then runs both and the
# installed tool.
#
#   install_test.sh BUILD [SANITIZERS]
set -euo pipefail
build=$1
sanitizers=${2:-}
flags=()
[ -z "$sanitizers" ] || flags=("-fsanitize=$sanitizers")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() {
    echo "install test: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name vemra-config.pc)
[ -n "$pc" ] || fail "no vemra-config.pc installed"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$libdir/libvemra_config.so.1.0.0" ] || fail "no libvemra_config.so.1.0.0 in $libdir"
[ "$(readlink "$libdir/libvemra_config.so.1")" = libvemra_config.so.1.0.0 ] ||
    fail "libvemra_config.so.1 does not name libvemra_config.so.1.0.0"
[ "$(readlink "$libdir/libvemra_config.so")" = libvemra_config.so.1 ] ||
    fail "libvemra_config.so does not name libvemra_config.so.1"
[ -f "$prefix/include/vemra_config.h" ] || fail "no include/vemra_config.h"
[ -x "$prefix/bin/vemra-config" ] || fail "no bin/vemra-config"

mkdir "$work/config"
cat >"$work/config/Personal.Printing.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<daxo_vemrakit>
  <Printing>
    <Margins>
      <Top value="20"/>
    </Margins>
  </Printing>
</daxo_vemrakit>
XML

# The host writes Top + 1 and prints what it reads back.
mkdir "$work/consumer"
cat >"$work/consumer/consumer.c" <<'C'
#include <stdio.h>
#include <vemra_config.h>

int main(int argc, char** argv) {
    const VemraConfigModuleV1* table = &Vemra_Config_Module_V1;
    ConfigModuleHandle module = NULL;
    if (argc != 2 || table->create(argv[1], NULL, &module) != CFG_OK) {
        return 2;
    }
    ConfigKey key = {0};
    key.path = "Printing/Margins/Top";
    key.valueType = Integer;
    ConfigValue value = {0};
    int result = 3;
    if (table->getValue(module, &key, &value) == CFG_OK && value.type == Integer) {
        value.integer += 1;
        if (table->setValue(module, &key, &value) == CFG_OK &&
            table->getValue(module, &key, &value) == CFG_OK) {
            printf("%d\n", value.integer);
            result = 0;
        }
    }
    table->destroy(module);
    return result;
}
C

PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion vemra-config)" = 1.0.0 ] || fail "pkg-config version is not 1.0.0"
# shellcheck disable=SC2046
cc "${flags[@]}" -std=c11 -Wall -Wextra -Werror "$work/consumer/consumer.c" -o "$work/by-pkg-config" \
    $(pkg-config --cflags --libs vemra-config) \
    -Wl,-rpath,"$(pkg-config --variable=libdir vemra-config)"
[ "$("$work/by-pkg-config" "$work/config")" = 21 ] || fail "the pkg-config host did not read 21"

cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(consumer C)
find_package(VemraConfig 1.0 REQUIRED)
if(NOT VemraConfig_VERSION VERSION_EQUAL 1.0.0)
  message(FATAL_ERROR "VemraConfig ${VemraConfig_VERSION}")
endif()
add_executable(consumer consumer.c)
target_compile_options(consumer PRIVATE -std=c11 -Wall -Wextra -Werror)
target_link_libraries(consumer PRIVATE VemraConfig::vemra_config)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
[ "$("$work/consumer-build/consumer" "$work/config")" = 22 ] ||
    fail "the find_package host did not read 22"

# The installed tool finds the installed library by itself.
[ "$(env -u VEMRA_CONFIG_LIBRARY "$prefix/bin/vemra-config" --dir "$work/config" \
    get Printing/Margins/Top)" = 22 ] || fail "the installed tool did not read 22"
echo "installed layout, pkg-config and find_package hosts: fine"
