"""Writes the extension's line constants from the table of the listing's lines.

    python line_constants.py STEPS_MODULE LISTING OUTPUT

STEPS_MODULE is src/pelorn/_steps.py, LISTING src/pelorn/_source/mail.py and
OUTPUT the C++ header to write. Run by the build, which fails (status 1,
the mismatches on stderr) unless each entry's code stands on its line of
the listing: a traceback entry of the module then always shows the
statement that it names.
"""

import importlib.util
import sys


def load_table(path):
    """The module at `path`, loaded by file, never through the package."""
    spec = importlib.util.spec_from_file_location("_line_table", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses looks its module up
    spec.loader.exec_module(module)
    return module


def mismatches(lines, listing):
    for entry in lines.values():
        text = listing[entry.line - 1] if 0 < entry.line <= len(listing) else ""
        if entry.code not in text:
            yield f"{entry.name}: line {entry.line} of the listing is {text.strip()!r}, not {entry.code!r}"


def header(lines):
    out = [
        "// Made by scripts/line_constants.py from src/pelorn/_steps.py at build time:",
        "// the lines of the listing that the module's traceback entries report.",
        "#pragma once",
        "",
        "namespace mail::line {",
        "",
    ]
    for entry in lines.values():
        out.append(f"constexpr int {entry.name} = {entry.line};  // {entry.code}")
    out += [
        "",
        "/// The last of them: a line of a traceback entry is at most this.",
        f"constexpr int last = {max(entry.line for entry in lines.values())};",
        "",
        "}  // namespace mail::line",
        "",
    ]
    return "\n".join(out)


def main():
    table_path, listing_path, output_path = sys.argv[1:]
    lines = load_table(table_path).LINES
    with open(listing_path, encoding="utf-8") as listing_file:
        listing = listing_file.read().splitlines()
    wrong = list(mismatches(lines, listing))
    if wrong:
        sys.stderr.write("".join(f"{listing_path}: {message}\n" for message in wrong))
        return 1
    with open(output_path, "w", encoding="utf-8") as output:
        output.write(header(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
