#!/usr/bin/env bash
# Installs the build tree BUILD into a temporary prefix and builds a small C host against the
# installed library twice, with pkg-config and with find_package, and a small C++ host of the
# C++ interface the same two ways; runs them, the installed tool and the installed Python
# package with its metadata, and installs the build's wheel into a new virtual environment
# without a network. With STRIPPED "stripped" (an optimised build), the installed binaries are
# stripped and their debug information lies where a debugger finds it.
#
#   install_test.sh BUILD VERSION WHEEL STRIPPED [SANITIZERS]
set -euo pipefail
build=$1
version=$2
wheel=$3
stripped=$4
sanitizers=${5:-}
flags=()
[ -z "$sanitizers" ] || flags=("-fsanitize=$sanitizers")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() {
    echo "install test: $*" >&2
    exit 1
}
# shellcheck source=installed_checks.sh
source "$(dirname "$0")/installed_checks.sh"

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
[ -f "$prefix/include/vemra_config.hpp" ] || fail "no include/vemra_config.hpp"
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
# The C++ host writes Top + 1 in a batch and prints what it reads back.
cat >"$work/consumer/consumer.cpp" <<'CPP'
#include <cstdio>
#include <vemra_config.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    try {
        vemra::Config config(argv[1]);
        const auto personal = vemra::Section::personal;
        const int top = config.value_or(personal, "Printing/Margins/Top", 0);
        config.change(personal).set("Printing/Margins/Top", top + 1).apply();
        std::printf("%d\n", config.integer(personal, "Printing/Margins/Top").value_or(-1));
    } catch (const vemra::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
CPP
# shellcheck disable=SC2046
c++ "${flags[@]}" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$work/consumer/consumer.cpp" \
    -o "$work/cpp-by-pkg-config" $(pkg-config --cflags --libs vemra-config-cpp) \
    -Wl,-rpath,"$(pkg-config --variable=libdir vemra-config)"
[ "$("$work/cpp-by-pkg-config" "$work/config")" = 23 ] || fail "the C++ pkg-config host did not read 23"

# A host that loads the library itself needs only the header: no link with the library.
cat >"$work/consumer/loader.cpp" <<'CPP'
#include <cstdio>
#include <vemra_config.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    try {
        vemra::Config config(vemra::Library::load(argv[1]), argv[2]);
        std::printf("%d\n", config.value_or(vemra::Section::personal, "Printing/Margins/Top", -1));
    } catch (const vemra::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
CPP
# shellcheck disable=SC2046
c++ "${flags[@]}" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$work/consumer/loader.cpp" \
    -o "$work/cpp-loader" $(pkg-config --cflags vemra-config-cpp) -ldl
[ "$("$work/cpp-loader" "$libdir/libvemra_config.so.1" "$work/config")" = 23 ] ||
    fail "the C++ host loading the library did not read 23"

mkdir "$work/cpp-consumer"
cp "$work/consumer/consumer.cpp" "$work/cpp-consumer/"
cat >"$work/cpp-consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(consumer CXX)
find_package(VemraConfig 1.0 REQUIRED)
add_executable(consumer consumer.cpp)
set_target_properties(consumer PROPERTIES CXX_EXTENSIONS OFF)
target_compile_options(consumer PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(consumer PRIVATE VemraConfig::vemra_config_cpp)
CMAKE
cmake -S "$work/cpp-consumer" -B "$work/cpp-consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
cmake --build "$work/cpp-consumer-build" >/dev/null
[ "$("$work/cpp-consumer-build/consumer" "$work/config")" = 24 ] ||
    fail "the C++ find_package host did not read 24"

# The installed Python package, where Debian's python3 looks for this prefix, finds the
# installed library by itself.
python=/usr/bin/python3
python_version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
packages="$prefix/lib/python$python_version/dist-packages"
[ -f "$packages/vemra_config/__init__.py" ] || fail "no vemra_config in $packages"
python_environment=(env -u VEMRA_CONFIG_LIBRARY PYTHONDONTWRITEBYTECODE=1)
if [[ "$sanitizers" == *address* ]]; then
    python_environment+=(LD_PRELOAD="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
        ASAN_OPTIONS=detect_leaks=0)
fi
read_top='import sys, vemra_config; cfg = vemra_config.Config(sys.argv[1]); print(cfg.get("Printing/Margins/Top"), vemra_config.library_path())'
[ "$("${python_environment[@]}" PYTHONPATH="$packages" "$python" -c "$read_top" "$work/config")" = \
    "24 $libdir/libvemra_config.so.1" ] || fail "the installed Python package did not read 24 through $libdir"

# It is installed as a distribution, with the project's version, for pip and importlib.
read_versions='import importlib.metadata, vemra_config; print(importlib.metadata.version("vemra-config"), vemra_config.__version__)'
[ "$(PYTHONPATH="$packages" "$python" -c "$read_versions")" = "$version $version" ] ||
    fail "the installed Python package does not carry version $version in its dist-info"
# grep reads to the end: one that stops at the first match would end pip with a broken pipe.
PYTHONPATH="$packages" "$python" -m pip show -f vemra-config 2>/dev/null | grep 'vemra_config/_installed.py' >/dev/null ||
    fail "the installed package's RECORD misses the file that install wrote"

# The build's wheel installs into a plain virtual environment without a network, and takes the
# library named.
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index "$wheel" || fail "pip could not install $wheel"
[ "$(env -C "$work" "$work/venv/bin/python" -c "$read_versions")" = "$version $version" ] ||
    fail "the wheel's package does not carry version $version"
[ "$("${python_environment[@]}" VEMRA_CONFIG_LIBRARY="$libdir/libvemra_config.so.1" \
    "$work/venv/bin/python" -c "$read_top" "$work/config" | cut -d' ' -f1)" = 24 ] ||
    fail "the package installed from the wheel did not read 24"

# Stripped binaries, and their debug information where .gnu_debuglink leads a debugger.
if [ "$stripped" = stripped ]; then
    for binary in "$libdir/libvemra_config.so.$version" "$prefix/bin/vemra-config"; do
        check_debug_information_apart "$binary"
        has_section "$binary" .gnu_debuglink || fail "$binary names no debug information file"
        [ "$(readelf -p .gnu_debuglink "$binary" | sed -n 's/^ *\[ *0\] *//p')" = "$(basename "$binary").debug" ] ||
            fail "$binary names another debug information file than .debug/$(basename "$binary").debug"
    done
fi
echo "installed layout, pkg-config and find_package hosts in C and C++, Python package: fine"
