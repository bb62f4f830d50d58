# Sourced after tools/venv.sh: zig from the ziglang package on PyPI,
# installed once into a venv of its own under $BRELLIX_CACHE (default
# ~/.cache/brellix), under a lock so that two runs at once do not both
# install it. Its caches (the first build of libc++, musl or glibc stubs for
# a target takes a few minutes) live there too and are kept between runs.
#   ZIG     the command, as an array: "${ZIG[@]}" c++ -target ...
#   CACHE   the cache folder
zig_version=0.15.2
CACHE=${BRELLIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brellix}
zig_env=$CACHE/ziglang-$zig_version
mkdir -p "$CACHE"
(
    flock 9
    if [ ! -f "$zig_env/.installed" ]; then
        rm -rf "$zig_env"
        py=$(find_python 3.13 || find_python 3.12) || { echo "python3.13 or 3.12 needed for zig" >&2; exit 1; }
        "$py" -m venv "$zig_env"
        "$zig_env/bin/python" -m pip install -q --disable-pip-version-check "ziglang==$zig_version"
        touch "$zig_env/.installed"
    fi
) 9>"$CACHE/.lock"
export ZIG_GLOBAL_CACHE_DIR=$CACHE/zig-$zig_version ZIG_LOCAL_CACHE_DIR=$CACHE/zig-$zig_version
ZIG=("$zig_env/bin/python" -m ziglang)
