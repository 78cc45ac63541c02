#!/bin/sh
# The library must define exactly one dynamic symbol, the entry table, and carry its SONAME.
set -eu
library=$1
symbols=$(nm -D --defined-only "$library" | awk '{print $NF}')
if [ "$symbols" != "Vemra_Config_Module_V1" ]; then
    echo "unexpected dynamic symbols:"; echo "$symbols"; exit 1
fi
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libvemra_config.so.1" ]; then
    echo "unexpected SONAME: $soname"; exit 1
fi
echo "exports and SONAME as expected"
