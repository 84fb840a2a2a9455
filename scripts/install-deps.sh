#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt (building and running the program), and of every
# further list named as an argument (packages-test.txt for the tests, packages-bench.txt for the
# benchmarks), that are not installed yet. Needs root (or sudo). A list's line with {clang} is read
# once clang is installed, {clang} replaced by its major version (the sanitizer runtime that matches
# the installed compiler, whatever the release ships).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
updated=

# The packages of the lists that are not installed yet; with $1 = clang, only the lines with {clang}.
missing_packages() {
    local pass=$1 list pkg version=
    shift
    if [ "$pass" = clang ]; then
        version=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
    fi
    for list in packages.txt "$@"; do
        while read -r pkg; do
            pkg=${pkg%%#*}
            pkg=$(echo "$pkg" | tr -d '[:space:]')
            [ -n "$pkg" ] || continue
            if [[ "$pkg" == *"{clang}"* ]]; then
                [ "$pass" = clang ] || continue
                [ -n "$version" ] || { echo "clang is not installed: $pkg is left out" >&2; continue; }
                pkg=${pkg//\{clang\}/$version}
            elif [ "$pass" = clang ]; then
                continue
            fi
            if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
                echo "$pkg"
            fi
        done < "$here/$list"
    done
}

install_missing() {
    local missing=()
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "installing: ${missing[*]}"
    if [ -z "$updated" ]; then
        "${sudo_cmd[@]}" apt-get update -qq
        updated=1
    fi
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing plain "$@"
install_missing clang "$@"
