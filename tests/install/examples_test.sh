#!/usr/bin/env bash
# Runs the C++ and the Python example hosts one after the other over a copy of the bundled
# settings and checks what they print: each reads the settings, counts the runs of both and
# prints the same tree. Each is given the directory as users give it, relative to the working
# directory.
#
#   examples_test.sh CPP_HOST PYTHON EXAMPLES
set -euo pipefail
cpp_host=$1
python=$2
examples=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$examples"/config/*.xml "$work/"

tree=$'Margins\n  Top\n  Left\nDuplex\nPaper size'
expected_cpp=$'language de-DE, top margin 20\nrun 1\n'"$tree"
actual=$(cd "$(dirname "$work")" && "$cpp_host" "$(basename "$work")")
[ "$actual" = "$expected_cpp" ] || { printf 'C++ host printed:\n%s\n' "$actual" >&2; exit 1; }

expected_python=$'language de-DE, top margin 20\nrun 2\n'"$tree"
actual=$(cd "$(dirname "$work")" &&
    PYTHONPATH="$examples/../python" "$python" "$examples/python/settings_host.py" "$(basename "$work")")
[ "$actual" = "$expected_python" ] || { printf 'Python host printed:\n%s\n' "$actual" >&2; exit 1; }
grep -q 'LastHost value="Python"' "$work/Personal.xml" || { echo "no LastHost in Personal.xml" >&2; exit 1; }
echo "examples: fine"
