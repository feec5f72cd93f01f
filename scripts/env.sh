# Shared set-up of the project's commands: Debian packages when missing, a
# virtual environment, and the package built and installed into it.
# Sourced by scripts/demo and scripts/test; not run on its own.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${PELORN_VENV:-$root/.venv}

# Installs the Debian packages named, once, where the machine lacks them.
# apt-get's output is kept and shown only when it fails.
apt_install() {
    local sudo=() log
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    log=$(mktemp)
    if [ -z "${apt_updated:-}" ]; then
        if ! "${sudo[@]}" apt-get update -qq >"$log" 2>&1; then
            cat "$log" >&2
            rm -f "$log"
            return 1
        fi
        apt_updated=1
    fi
    if ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}

# A C++ compiler (CXX, by default g++), the interpreter's headers and its venv module.
ensure_toolchain() {
    case "${CXX:-g++}" in
        clang++*) command -v "${CXX}" >/dev/null || apt_install clang ;;
        *) command -v "${CXX:-g++}" >/dev/null || apt_install g++ ;;
    esac
    command -v "$python" >/dev/null || apt_install python3 python3-dev python3-venv
    supported "$python" || return 1
    "$python" - <<'PY' || apt_install python3-dev
import os, sys, sysconfig
sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)
PY
    "$python" -c 'import ensurepip, venv' 2>/dev/null || apt_install python3-venv
}

# The labels of the supported interpreters (scripts/interpreters), of those
# that come from $1 (here or root) when it is given.
interpreters() {
    local label where rest
    while read -r label where rest; do
        [ -n "$label" ] && [ "${label:0:1}" != "#" ] || continue
        [ -z "${1:-}" ] || [ "$where" = "$1" ] || continue
        echo "$label"
    done <"$root/scripts/interpreters"
}

# The label of interpreter $1, as scripts/interpreters writes it: X.Y, or
# X.Yt for a free-threaded build.
interpreter_label() {
    "$1" -c 'import sys, sysconfig; print("%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))'
}

# Whether interpreter $1 is one of the supported; when not, says so in one
# line. Checked before anything is made with it.
supported() {
    local label
    label=$(interpreter_label "$1" 2>/dev/null) && interpreters | grep -qxF "$label" && return
    echo "pelorn: $1 is ${label:+CPython $label, }not a supported interpreter:" \
        "$(interpreters | paste -sd ' ') (scripts/interpreters)" >&2
    return 1
}

# Whether $1 is an interpreter that runs (a pyenv shim of a version that is
# not selected does not).
runs() {
    [ -n "$1" ] && "$1" -c 'import sys' >/dev/null 2>&1
}

# The interpreter for a version (X.Y: the command pythonX.Y, then pyenv's
# X.Y.*), a command name (pythonX.Y whose pyenv shim does not run, because
# that version is not selected, is looked up as X.Y) or a path; empty when
# none.
find_python() {
    local wanted=$1 found
    found=$(command -v "$wanted" 2>/dev/null)
    if [[ $wanted =~ ^[0-9]+\.[0-9]+$ ]]; then
        found=$(command -v "python$wanted" 2>/dev/null)
    elif ! runs "$found" && [[ $wanted =~ ^python([0-9]+\.[0-9]+)$ ]]; then
        wanted=${BASH_REMATCH[1]}
    fi
    runs "$found" && { echo "$found"; return; }
    if [[ $wanted =~ ^[0-9]+\.[0-9]+$ ]]; then
        for found in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$wanted".*/bin/"python$wanted"; do
            runs "$found" && { echo "$found"; return; }
        done
    fi
}

# What tells interpreters apart for an extension built for one of them.
interpreter_id() {
    "$1" -c 'import sys, sysconfig; print(sys.version, sysconfig.get_config_var("EXT_SUFFIX"))' 2>/dev/null
}

# What the installed wheel was built from: the interpreter, the compiler and
# its flags, the build's arguments, and every file that goes into the build.
build_stamp() {
    interpreter_id "$venv/bin/python"
    echo "${CXX:-} ${CXXFLAGS:-} ${LDFLAGS:-} $*"
    # Not the bytecode that Python writes beside a source (the build's own
    # scripts import the step table from src/): it changes nothing built.
    (cd "$root" && find meson.build pyproject.toml LICENSE docs/pypi.md mail src scripts/line_constants.py \
        -name __pycache__ -prune -o -type f ! -name '*.pyc' -print0 | sort -z | xargs -0 sha256sum)
}

# Makes the virtual environment (anew with FRESH=1, or when it was made for
# another interpreter than $python), builds the wheel and installs it with
# the extras named ("test", "bench", or "" for none). The wheel is built again
# only when what it is built from changed (build_stamp) or FRESH=1. The
# project's own builds treat warnings as errors. Further arguments go to the
# wheel build (for example -Csetup-args=-Db_sanitize=address,undefined).
install_package() {
    local extras=$1 wheels wheel stamp
    shift
    ensure_toolchain
    if [ -z "${FRESH:-}" ] && [ -x "$venv/bin/python" ] &&
        [ "$(interpreter_id "$venv/bin/python")" != "$(interpreter_id "$python")" ]; then
        echo "pelorn: $venv was made for another interpreter; making it anew for $python" >&2
        rm -rf "$venv"
    fi
    if [ -n "${FRESH:-}" ] || [ ! -x "$venv/bin/python" ]; then
        rm -rf "$venv"
        make_venv "$venv" "$python"
    fi
    check_pip "$venv/bin/python"
    stamp=$(build_stamp "$@" | sha256sum)
    if [ "$(cat "$venv/.pelorn-build" 2>/dev/null)" != "$stamp" ]; then
        rm -f "$venv/.pelorn-build"
        wheels=$(mktemp -d)
        "$venv/bin/python" -m pip wheel -q --no-deps -w "$wheels" -Csetup-args=-Dwerror=true "$@" "$root"
        wheel=$(echo "$wheels"/pelorn-*.whl)
        "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
        rm -rf "$wheels"
        echo "$stamp" >"$venv/.pelorn-build"
    fi
    if [ -n "$extras" ]; then
        mapfile -t requirements < <("$venv/bin/python" "$root/scripts/requirements.py" "$extras")
        "$venv/bin/python" -m pip install -q "${requirements[@]}"
    fi
    use_standin
}

# A new virtual environment $1 of interpreter $2, with constraints.txt's
# pip in it (a venv's own can be older than the scripts need: Debian 12's is
# 23.0.1).
make_venv() {
    "$2" -m venv "$1" &&
        "$1/bin/python" -m pip install -q "$("$1/bin/python" "$root/scripts/requirements.py" --names pip)" &&
        check_pip "$1/bin/python"
}

# Whether the pip of interpreter $1 is 23.1 or newer, whose wheel builds take
# -C (--config-settings); when not, says so in one line.
check_pip() {
    local version
    version=$("$1" -c 'import importlib.metadata as m; print(m.version("pip"))' 2>/dev/null) || version=none
    [ "$(printf '%s\n' 23.1 "$version" | sort -V | head -n 1)" = 23.1 ] && [ "$version" != none ] && return
    echo "pelorn: the scripts need pip 23.1 or newer, and $1 has pip $version (FRESH=1 makes the environment anew with constraints.txt's)" >&2
    return 1
}

# Installs the packages named into the environment, as constraints.txt pins
# them.
install_pinned() {
    local pins
    mapfile -t pins < <("$venv/bin/python" "$root/scripts/requirements.py" --names "$@")
    "$venv/bin/python" -m pip install -q "${pins[@]}"
}

# The stand-in base library goes at the end of sys.path, through a .pth file:
# a real kest_mail installed in the environment is found first.
use_standin() {
    local site
    site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    echo "$root/standin" >"$site/kest_mail_standin.pth"
}

# The interpreter of the commands: PYTHON (see find_python), by default python3.
python=$(find_python "${PYTHON:-python3}" || true)
[ -n "$python" ] || [ -z "${PYTHON:-}" ] || {
    echo "pelorn: no interpreter $PYTHON (a command, a path, or X.Y for pythonX.Y or pyenv's X.Y.*)" >&2
    exit 1
}
python=${python:-python3}
