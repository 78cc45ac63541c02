# Sourced by the scripts: installs the Debian packages a step needs when any is missing.
# Usage: require_packages package...
require_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -q
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# What building and testing the library needs.
build_packages=(cmake make g++ gcc pkg-config binutils libxml2-dev libicu-dev
    libboost-dev libboost-filesystem-dev libboost-date-time-dev googletest libgtest-dev
    gcc-multilib libcli11-dev nlohmann-json3-dev strace bindfs help2man e2fsprogs
    python3 python3-pytest python3-setuptools python3-pip python3-mypy fish zsh python3-venv dpkg-dev file)

# Configures (when needed) and builds into DIR with the remaining cmake arguments.
build_tree() {
    local directory=$1
    shift
    cmake -S . -B "$directory" "$@" >/dev/null
    cmake --build "$directory" -j "$(nproc)"
}
