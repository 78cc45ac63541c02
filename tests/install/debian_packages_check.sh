#!/usr/bin/env bash
# Checks the Debian packages of scripts/package as a user of them meets them: their
# dependencies are met on this machine once they are installed together (dpkg --dry-run), and,
# unpacked into a scratch root, the tool reads and writes settings through the packaged
# library, a C host builds against the -dev package with pkg-config and a C++ host with
# find_package, the Python package reads through the packaged library, the binaries are
# stripped and the -dbg package holds their debug information. Together the packages hold
# exactly the files that cmake --install put below INSTALLED (with DESTDIR, for the same
# prefix), so that no installation rule is left out of every package.
#
#   debian_packages_check.sh PACKAGES INSTALLED SOURCE
set -euo pipefail
packages=$1
installed=$2
source_tree=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "package check: $*" >&2
    exit 1
}
# shellcheck source=installed_checks.sh
source "$(dirname "$0")/installed_checks.sh"

expected=(libvemra-config1 libvemra-config-dev vemra-config python3-vemra-config libvemra-config1-dbg)
debs=()
for name in "${expected[@]}"; do
    deb=$(find "$packages" -maxdepth 1 -name "${name}_*.deb" -print -quit)
    [ -n "$deb" ] || fail "no package $name in $packages"
    [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb is not the package $name"
    contents=$(dpkg-deb -c "$deb")
    grep -q "usr/share/doc/$name/copyright" <<<"$contents" || fail "$name has no copyright file"
    debs+=("$deb")
done
version=$(dpkg-deb -f "${debs[0]}" Version)
for deb in "${debs[@]:1}"; do
    grep -qF "libvemra-config1 (= $version)" <<<"$(dpkg-deb -f "$deb" Depends)" ||
        fail "$(basename "$deb") does not depend on libvemra-config1 (= $version)"
done
grep -q libxml2 <<<"$(dpkg-deb -f "${debs[0]}" Depends)" || fail "libvemra-config1 does not depend on libxml2"
# Installed together, nothing is missing (nothing is installed: a dry run).
dpkg --dry-run --install "${debs[@]}" >"$work/dry-run" 2>&1 ||
    { cat "$work/dry-run" >&2; fail "the packages cannot be installed together on this machine"; }

scratch="$work/root"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$scratch"
done
files_below() { (cd "$1" && find . \( -type f -o -type l \) ! -name '*.pyc' | sort); }
files_below "$installed" >"$work/installed-files"
files_below "$scratch" >"$work/packaged-files"
diff "$work/installed-files" "$work/packaged-files" >"$work/file-difference" ||
    { cat "$work/file-difference" >&2; fail "the packages do not hold what cmake --install installs (< only installed, > only packaged)"; }

libdir=$(dirname "$(find "$scratch/usr/lib" -name libvemra_config.so.1 -print -quit)")
[ -d "$libdir" ] || fail "no libvemra_config.so.1 in the scratch root"
cp -r "$source_tree/examples/config" "$work/config"

# The tool finds the library of its own root, not one of the machine's.
tool="$scratch/usr/bin/vemra-config"
run_tool() { env -u VEMRA_CONFIG_LIBRARY "$tool" --dir "$work/config" "$@"; }
# The loader's own account of what it loaded: "file=PATH [0];  dynamically loaded by ...".
loaded=$(LD_DEBUG=files run_tool get Printing/Margins/Top 2>&1 >/dev/null |
    sed -n 's/.*file=\(.*libvemra_config[^ ]*\) .*dynamically loaded by.*/\1/p' | sed -n 1p)
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libvemra_config.so.1")" ] ||
    fail "the packaged tool does not load the packaged library but '$loaded'"
run_tool set Printing/Margins/Top 21 --int
[ "$(run_tool get Printing/Margins/Top)" = 21 ] || fail "the packaged tool did not read back 21"
[ -s "$scratch/usr/share/man/man1/vemra-config.1" ] || fail "no manual page"
[ -s "$scratch/usr/share/bash-completion/completions/vemra-config" ] || fail "no bash completion"

# A C host built against the -dev package with pkg-config, run against the packaged library.
cat >"$work/host.c" <<'C'
#include <stdio.h>
#include <vemra_config.h>

int main(int argc, char** argv) {
    ConfigModuleHandle module = NULL;
    if (argc != 2 || Vemra_Config_Module_V2.create(argv[1], NULL, &module) != CFG_OK) return 2;
    ConfigKey key = {0};
    key.path = "Printing/Margins/Top";
    key.valueType = Integer;
    ConfigValue value = {0};
    int result = 1;
    if (Vemra_Config_Module_V2.getValue(module, &key, &value) == CFG_OK && value.type == Integer) {
        printf("%d %s\n", value.integer, Vemra_Config_Module_V2.version());
        result = 0;
    }
    Vemra_Config_Module_V2.destroy(module);
    return result;
}
C
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$work/host.c" -o "$work/host" \
    $(pkg-config --cflags --libs vemra-config) -Wl,-rpath,"$libdir"
[ "$("$work/host" "$work/config")" = "21 ${version%-*}" ] ||
    fail "the C host did not read 21 through the packaged library"

# A C++ host built with find_package against the scratch root.
mkdir "$work/cpp"
cat >"$work/cpp/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(host CXX)
find_package(VemraConfig 1.0 REQUIRED)
add_executable(host host.cpp)
target_link_libraries(host PRIVATE VemraConfig::vemra_config_cpp)
CMAKE
cat >"$work/cpp/host.cpp" <<'CPP'
#include <cstdio>
#include <vemra_config.hpp>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        vemra::Config config(argv[1]);
        std::printf("%d\n", config.value_or(vemra::Section::personal, "Printing/Margins/Top", -1));
    } catch (const vemra::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
CPP
cmake -S "$work/cpp" -B "$work/cpp-build" -DCMAKE_PREFIX_PATH="$scratch/usr" \
    -DCMAKE_BUILD_RPATH="$libdir" >"$work/log" 2>&1 && cmake --build "$work/cpp-build" >>"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "the C++ host does not build with find_package"; }
[ "$("$work/cpp-build/host" "$work/config")" = 21 ] || fail "the C++ host did not read 21"

# The Python package, with its metadata, through the packaged library.
python_packages="$scratch/usr/lib/python3/dist-packages"
read_top='import sys, importlib.metadata, vemra_config; cfg = vemra_config.Config(sys.argv[1]); print(cfg.get("Printing/Margins/Top"), vemra_config.library_path(), importlib.metadata.version("vemra-config"))'
[ "$(env -u VEMRA_CONFIG_LIBRARY PYTHONPATH="$python_packages" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -c "$read_top" "$work/config")" = "21 $libdir/libvemra_config.so.1 ${version%-*}" ] ||
    fail "the packaged Python package did not read 21 through the packaged library"

# Stripped binaries; their debug information in the -dbg package, of the same build.
for binary in "$libdir/libvemra_config.so.${version%-*}" "$tool"; do
    check_debug_information_apart "$binary"
done
echo "Debian packages: installable together; tool, C and C++ hosts and Python package work from a scratch root"
