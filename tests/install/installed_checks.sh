# Checks of installed binaries shared by the install tests; sourced, not run. The sourcing
# script defines fail MESSAGE, which reports and exits.

# Whether the ELF file FILE has the section SECTION. The whole output goes into a variable:
# under pipefail, a grep -q that stops reading early fails the pipeline of a writer it cut off.
has_section() {
    local sections
    sections=$(readelf -S -W "$1" 2>/dev/null)
    grep -q " $2 " <<<"$sections"
}

# The build ID of the ELF file FILE.
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/.*Build ID: //p'; }

# BINARY is stripped, and its debug information, of the same build, lies in
# .debug/BINARY.debug beside it, where a debugger looks.
check_debug_information_apart() {
    local binary=$1
    local debug
    debug="$(dirname "$binary")/.debug/$(basename "$binary").debug"
    ! has_section "$binary" .debug_info || fail "$binary carries debug information"
    has_section "$debug" .debug_info || fail "no debug information in $debug"
    [ "$(build_id "$binary")" = "$(build_id "$debug")" ] ||
        fail "$debug belongs to another build than $binary"
}
