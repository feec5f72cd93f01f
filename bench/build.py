"""Builds the benchmark's two extensions into a scratch folder.

* the pure-Python reference of the translation, compiled by Cython 3 as it
  stands: the file is copied unchanged into the folder (so that Cython sees
  no package around it) and compiled with annotation typing off, so that the
  ``payload: dict`` annotations stay unenforced as in Python;
* ``_timer``, the C timing loops.

Both are compiled by the interpreter's own compiler and flags (setuptools'
build_ext). Usage: build.py REFERENCE OUTDIR; prints a JSON object with the
paths of the two extension files.
"""

import contextlib
import io
import json
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent

CYTHON_DIRECTIVES = {
    "language_level": 3,
    "binding": True,
    "annotation_typing": False,
}


def build(reference, outdir):
    from Cython.Build import cythonize
    from setuptools import Distribution, Extension

    outdir = pathlib.Path(outdir)
    source = outdir / "src"
    source.mkdir(parents=True, exist_ok=True)
    copy = source / reference.name
    shutil.copyfile(reference, copy)
    name = copy.stem
    cython_ext = cythonize(
        [Extension(name, [str(copy)])],
        compiler_directives=CYTHON_DIRECTIVES,
        build_dir=str(outdir / "c"),
        quiet=True,
        force=True,
    )
    timer_ext = Extension("_timer", [str(HERE / "_timer.c")])
    dist = Distribution({"name": "pelorn-bench", "ext_modules": [*cython_ext, timer_ext]})
    command = dist.get_command_obj("build_ext")
    command.build_lib = str(outdir / "lib")
    command.build_temp = str(outdir / "tmp")
    command.force = True
    dist.run_command("build_ext")
    return {
        "cython": command.get_ext_fullpath(name),
        "cython_name": name,
        "timer": command.get_ext_fullpath("_timer"),
    }


def main():
    reference, outdir = pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]
    log = io.StringIO()
    try:
        with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
            paths = build(reference, outdir)
    except BaseException:
        sys.stderr.write(log.getvalue())
        raise
    print(json.dumps(paths))


if __name__ == "__main__":
    main()
