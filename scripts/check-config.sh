# Sourced by the test scripts: sets `configure`, the CMake arguments shared by both sanitizer trees,
# and exports the compiler and compiler-cache settings they use.
# Both sanitizer trees are compiled for a short build ("Check": -O0, no debug information), with
# clang and lld where present (clang compiles these trees about twice as fast as g++ at the same
# level, lld links the sanitizer programs faster than ld), and through ccache when it is installed
# (a warm cache only shortens a run; a cold one costs a few per cent).
# Both trees are unity builds: a target's sources are compiled in batches of 16, so the headers they
# share are parsed once a batch (about a third of the compile time of one source at a time; the
# sources that cannot share a batch are listed in cmake/QvxLibrary.cmake).
configure=(-DCMAKE_BUILD_TYPE=Check -DQVX_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
if command -v clang++ >/dev/null 2>&1 && command -v clang >/dev/null 2>&1; then
    export CC=${CC:-clang} CXX=${CXX:-clang++}
fi
if command -v ld.lld >/dev/null 2>&1; then
    configure+=(-DQVX_LINKER=lld)
fi
if command -v ccache >/dev/null 2>&1 && [ -z "${QVX_NO_CCACHE:-}" ]; then
    configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Paths below the repository are hashed relative to it, so a clone in another folder finds the
    # objects of an earlier one.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
# The tests start Python hundreds of times. Where `python3` is a version manager's shim (pyenv's runs
# bash and several more programs to choose the interpreter: about 2.4 CPU-seconds a start on a loaded
# core, against 0.3 for the interpreter itself, and 4 s of wall time), the interpreter it chooses is put
# first on the PATH of the tests, as `python3` in build/python-path.
qvx_python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null || true)
if [ -n "$qvx_python" ] && [ -x "$qvx_python" ] && [ "$(command -v python3)" != "$qvx_python" ]; then
    mkdir -p build/python-path
    ln -sfn "$qvx_python" build/python-path/python3
    export PATH=$PWD/build/python-path:$PATH
fi
