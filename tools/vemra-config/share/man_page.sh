#!/bin/sh
# Writes the manual page of the tool from its own help: the overview from "--help", its
# examples and exit statuses as sections of their own, and a section with the help of each
# command.
# Usage: man_page.sh TOOL VERSION OUTPUT
set -eu
tool=$1
version=$2
output=$3
include=$(mktemp)
help=$(mktemp)
trap 'rm -f "$include" "$help"' EXIT
"$tool" --help >"$help"

# roff: a backslash is written \e, and a line must not start with "." or "'".
roff() {
    sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

# The lines of the tool's help after the heading $1, up to the next empty line or heading.
help_block() {
    awk -v heading="$1" '
        $0 == heading { inside = 1; next }
        inside && ($0 == "" || $0 ~ /^[A-Z][a-z ]*:$/) { exit }
        inside { print }
    ' "$help"
}

{
    echo "[=EXAMPLES]"
    # One paragraph for each, so that they never run together.
    help_block "Examples:" | sed 's/^ *//' | roff | while IFS= read -r example; do
        printf '.PP\n.nf\n%s\n.fi\n' "$example"
    done
    echo "[=EXIT STATUS]"
    # "  N  text" starts a status; deeper lines go on with it.
    help_block "Exit status:" | roff | awk '
        /^  [0-9]  / { sub(/^  /, ""); status = substr($0, 1, 1); sub(/^[0-9]  /, "");
                       printf ".TP\n.B %s\n%s\n", status, $0; next }
        /^     / { sub(/^ +/, ""); print; next }
        { exit }
    '
    awk 'found && /^A failure prints/ { printing = 1 } /^Exit status:$/ { found = 1 }
         printing { print }' "$help" | roff | sed '1s/^/.PP\n/'
    echo "[COMMANDS]"
    for command in init get set delete reset query list tree dump load edit watch help; do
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
    echo ".TP"
    echo ".B VISUAL, EDITOR"
    echo "The editor of edit: VISUAL when set, else EDITOR, else vi."
    echo "[SEE ALSO]"
    echo ".BR bash (1),"
    echo ".BR fish (1),"
    echo ".BR zsh (1)"
    echo "for the completions installed with the tool;"
    echo ".BR jq (1)"
    echo "for the JSON of get, list, tree, dump and watch."
    echo "The documentation of the library and the C, C++ and Python interfaces comes with the"
    echo "sources (README.md and docs/)."
} >"$include"

help2man --no-info --no-discard-stderr --section 1 \
    --name "read and write the settings of a configuration directory" \
    --version-string "$version" --include "$include" --output "$output" "$tool"
