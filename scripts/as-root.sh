# Sourced by the test scripts from the repository root, before anything else. The tests make network
# and mount namespaces and start outside peers that drop root to users of their own (nginx, prosody,
# ...), so they run as root. Run by a user with sudo, the script starts again as root through sudo
# (keeping the project's settings: QVX_*, CC, CXX, CCACHE_*, GTEST_*, the sanitizers' options), and
# its builds (every `cmake`) run as that user again, so that the build trees and the compiler cache stay
# the user's; whatever the tests wrote into the trees is given back to the user when the script ends.
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "the tests need root, or a user with sudo" >&2; exit 1; }
    qvx_keep=$(compgen -e | grep -E '^(QVX_[A-Z_]*|CC|CXX|CCACHE_[A-Z_]*|GTEST_[A-Z_]*|[A-Z]+SAN_OPTIONS)$' | paste -sd, -)
    exec sudo ${qvx_keep:+"--preserve-env=$qvx_keep"} -- "$PWD/scripts/${0##*/}" "$@"
fi
if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
    qvx_user=$(id -nu "$SUDO_UID")
    # Python run by the tests as root writes no byte code into the user's checkout.
    export PYTHONDONTWRITEBYTECODE=1
    cmake() { runuser -u "$qvx_user" -- cmake "$@"; }
    qvx_give_back() {
        local tree
        for tree in "${QVX_TEST_BUILD_DIR:-build/test}" "${QVX_TEST_BUILD_DIR:-build/test}-tsan"; do
            [ -d "$tree" ] && find "$tree" -uid 0 -exec chown -h "$SUDO_UID:$SUDO_GID" {} + 2>/dev/null
        done
        return 0
    }
    trap qvx_give_back EXIT
fi
