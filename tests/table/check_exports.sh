#!/bin/sh
# The library must define exactly two dynamic symbols, the entry tables, and carry its SONAME.
set -eu
library=$1
symbols=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)
expected=$(printf '%s\n' Vemra_Config_Module_V1 Vemra_Config_Module_V2)
if [ "$symbols" != "$expected" ]; then
    echo "unexpected dynamic symbols:"; echo "$symbols"; exit 1
fi
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libvemra_config.so.1" ]; then
    echo "unexpected SONAME: $soname"; exit 1
fi
echo "exports and SONAME as expected"
