"""Builds the benchmark's extensions into a scratch folder.

* each Python peer (bench/peers/naive.py, fast.py), compiled by Cython 3 as
  it stands: the file is copied unchanged into the folder (so that Cython
  sees no package around it) and compiled with annotation typing off, so
  that the ``payload: dict`` annotations stay unenforced as in Python;
* ``_timer``, the C timing loops;
* with ``--floor``, ``_floor`` (bench/_floor.cpp and the module's address
  splitter): the least C API work of the translation, for the profile.

All are compiled and linked with the compiler, flags and linker that the
interpreter was built with (its sysconfig), as an extension build of the
interpreter would; no setuptools is needed. The builds run side by side.
Usage: build.py OUTDIR [--floor]; prints a JSON object: "cython" maps each
peer to its module name and extension file, "timer" is the timing loops'
file, "floor" the floor's.
"""

import concurrent.futures
import json
import pathlib
import shlex
import shutil
import subprocess
import sys
import sysconfig

HERE = pathlib.Path(__file__).resolve().parent
# The Python peers of the module, by name.
PEERS = {"naive": HERE / "peers" / "naive.py", "fast": HERE / "peers" / "fast.py"}

CYTHON_DIRECTIVES = {
    "language_level": "3",
    "binding": "True",
    "annotation_typing": "False",
}


def config(name):
    return shlex.split(sysconfig.get_config_var(name) or "")


def compile_extension(source, name, outdir):
    """Compiles the C file `source` into the extension module `name`."""
    obj = outdir / f"{name}.o"
    target = outdir / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    include = sysconfig.get_paths()["include"]
    subprocess.run(
        [*config("CC"), *config("CFLAGS"), *config("CCSHARED"), "-I", include, "-c", str(source), "-o", str(obj)],
        check=True,
    )
    subprocess.run([*config("LDSHARED"), str(obj), "-o", str(target)], check=True)
    return target


def compile_cpp_extension(sources, name, outdir):
    """Compiles the C++ files `sources` into the extension module `name`,
    with the module's own headers (mail/) on the include path."""
    include = sysconfig.get_paths()["include"]
    objects = []
    for source in sources:
        obj = outdir / f"{name}.{source.stem}.o"
        subprocess.run(
            [*config("CXX"), "-std=c++20", "-fno-exceptions", "-fno-rtti", *config("OPT"), *config("CCSHARED"),
             "-I", include, "-I", str(HERE.parent / "mail"), "-c", str(source), "-o", str(obj)],
            check=True,
        )
        objects.append(str(obj))
    target = outdir / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    subprocess.run([*config("LDCXXSHARED"), *objects, "-o", str(target)], check=True)
    return target


def floor_build(outdir):
    """The floor (bench/_floor.cpp), with the module's address splitter."""
    return str(compile_cpp_extension([HERE / "_floor.cpp", HERE.parent / "mail" / "addresses.cpp"], "_floor", outdir))


def cython_build(source, outdir, extra_directives=None):
    """The Cython build of the Python file `source`: (module name, extension
    file). `extra_directives` are added to CYTHON_DIRECTIVES (the throughput
    benchmark declares the build free-threading compatible with them)."""
    # Its own folder per build, so that the objects of parallel builds never meet.
    outdir = outdir / source.stem
    outdir.mkdir(parents=True, exist_ok=True)
    copy = outdir / source.name
    shutil.copyfile(source, copy)
    name = copy.stem
    generated = outdir / f"{name}.c"
    directives = ",".join(f"{key}={value}" for key, value in {**CYTHON_DIRECTIVES, **(extra_directives or {})}.items())
    subprocess.run(
        [sys.executable, "-m", "cython", "--directive", directives, "-o", str(generated), str(copy)],
        check=True,
    )
    return name, str(compile_extension(generated, name, outdir))


def build(outdir, with_floor=False):
    outdir = pathlib.Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    sysconfig.get_config_vars()  # read once here: the first reading is not safe from several threads
    with concurrent.futures.ThreadPoolExecutor() as pool:
        cython = {peer: pool.submit(cython_build, source, outdir) for peer, source in PEERS.items()}
        timer = pool.submit(compile_extension, HERE / "_timer.c", "_timer", outdir)
        floor = pool.submit(floor_build, outdir) if with_floor else None
        paths = {
            "cython": {peer: future.result() for peer, future in cython.items()},
            "timer": str(timer.result()),
        }
        if floor is not None:
            paths["floor"] = floor.result()
        return paths


def main():
    print(json.dumps(build(sys.argv[1], with_floor="--floor" in sys.argv[2:])))


if __name__ == "__main__":
    main()
