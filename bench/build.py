"""Builds the benchmark's two extensions into a scratch folder.

* the pure-Python reference of the translation, compiled by Cython 3 as it
  stands: the file is copied unchanged into the folder (so that Cython sees
  no package around it) and compiled with annotation typing off, so that the
  ``payload: dict`` annotations stay unenforced as in Python;
* ``_timer``, the C timing loops.

Both are compiled and linked with the compiler, flags and linker that the
interpreter was built with (its sysconfig), as an extension build of the
interpreter would; no setuptools is needed. Usage: build.py REFERENCE OUTDIR;
prints a JSON object with the paths of the two extension files.
"""

import json
import pathlib
import shlex
import shutil
import subprocess
import sys
import sysconfig

HERE = pathlib.Path(__file__).resolve().parent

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


def build(reference, outdir):
    outdir = pathlib.Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    copy = outdir / reference.name
    shutil.copyfile(reference, copy)
    name = copy.stem
    generated = outdir / f"{name}.c"
    directives = ",".join(f"{key}={value}" for key, value in CYTHON_DIRECTIVES.items())
    subprocess.run(
        [sys.executable, "-m", "cython", "--directive", directives, "-o", str(generated), str(copy)],
        check=True,
    )
    return {
        "cython": str(compile_extension(generated, name, outdir)),
        "cython_name": name,
        "timer": str(compile_extension(HERE / "_timer.c", "_timer", outdir)),
    }


def main():
    reference, outdir = pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]
    print(json.dumps(build(reference, outdir)))


if __name__ == "__main__":
    main()
