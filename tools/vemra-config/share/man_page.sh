#!/bin/sh
# Writes the manual page of the tool from its own help: the overview from "--help", and a
# section with the help of each command.
# Usage: man_page.sh TOOL VERSION OUTPUT
set -eu
tool=$1
version=$2
output=$3
include=$(mktemp)
trap 'rm -f "$include"' EXIT

# roff: a backslash is written \e, and a line must not start with "." or "'".
roff() {
    sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

{
    echo "[COMMANDS]"
    for command in init get set delete query list tree dump load watch; do
        echo ".SS $command"
        echo ".nf"
        "$tool" "$command" --help | roff
        echo ".fi"
    done
    echo "[FILES]"
    echo "In the configuration directory: Personal.xml and Shared.xml, the files of the two"
    echo "sections; Personal.NAME.xml and Shared.NAME.xml for keys below NAME kept in a file of"
    echo "their own; a .lock file beside each, which every program using the directory locks."
    echo "[ENVIRONMENT]"
    echo ".TP"
    echo ".B VEMRA_CONFIG_LIBRARY"
    echo "The configuration library to load when --library is not given."
} >"$include"

help2man --no-info --no-discard-stderr --section 1 \
    --name "read and write the settings of a configuration directory" \
    --version-string "$version" --include "$include" --output "$output" "$tool"
