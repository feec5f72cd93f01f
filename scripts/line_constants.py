"""Finds the listing's lines that the module reports, and writes them for C++ and Python.

    python line_constants.py STEPS_MODULE LISTING HEADER TABLE

STEPS_MODULE is src/pelorn/_steps.py, whose literal CODES names each line by
the code that stands on it, within a scope of the listing: "" the whole
file, a dotted path ("PelornMail", "PelornMail.parse_payload") a class or a
method, from its first decorator to its last line. LISTING is
src/pelorn/_source/mail.py. Each code must stand exactly once in its scope,
comments left out; the build fails otherwise (status 1, each problem on
stderr), so that a traceback entry of the module always shows the statement
it names, wherever the listing's lines move. With each line, the variable
of the list comprehension that starts there, if one does. HEADER is the C++
header of the constants (mail::line, mail::loop_variable) and TABLE the Python table that the package installs
(pelorn/_lines.py, read by pelorn._steps). Runs on the build's interpreter
and imports nothing of the package: CODES is read from its syntax tree.
"""

import ast
import io
import sys
import tokenize

CODES_NAME = "CODES"


def read_codes(steps_text):
    """The literal {scope: {name: code}} assigned to CODES in the steps module's text."""
    for statement in ast.parse(steps_text).body:
        if isinstance(statement, ast.Assign):
            targets = statement.targets
        elif isinstance(statement, ast.AnnAssign):
            targets = [statement.target]
        else:
            continue
        if any(isinstance(target, ast.Name) and target.id == CODES_NAME for target in targets):
            return ast.literal_eval(statement.value)
    raise ValueError(f"no literal {CODES_NAME} = {{...}}")


def without_comments(listing_text):
    """The listing's physical lines, each cut where a comment starts."""
    lines = listing_text.splitlines()
    tokens = tokenize.generate_tokens(io.StringIO(listing_text).readline)
    for token in tokens:
        if token.type == tokenize.COMMENT:
            row, column = token.start
            lines[row - 1] = lines[row - 1][:column]
    return lines


def scope_range(tree, scope, last_line):
    """The first and last line of the class or function that the dotted
    `scope` names (its decorators included), or of the whole file for ""."""
    if not scope:
        return 1, last_line
    body = tree.body
    for part in scope.split("."):
        found = [node for node in body
                 if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == part]
        if len(found) != 1:
            raise LookupError(f"scope {scope!r}: {len(found)} definitions of {part!r}")
        node = found[0]
        body = node.body
    return min([node.lineno] + [decorator.lineno for decorator in node.decorator_list]), node.end_lineno


def derive(codes, listing_text):
    """({name: line}, [problem, ...]): the line on which each name's code
    stands once in its scope, and what keeps the others from having one."""
    tree = ast.parse(listing_text)
    lines = without_comments(listing_text)
    found, problems = {}, []
    for scope, names in codes.items():
        try:
            first, last = scope_range(tree, scope, len(lines))
        except LookupError as error:
            problems.append(f"{error} (for {', '.join(names)})")
            continue
        where = f"scope {scope!r}" if scope else "the file"
        for name, code in names.items():
            numbers = [number for number in range(first, last + 1) for _ in range(lines[number - 1].count(code))]
            if len(numbers) == 1:
                found[name] = numbers[0]
            elif not numbers:
                problems.append(f"{name}: {code!r} not found in {where}")
            else:
                problems.append(f"{name}: {code!r} found on lines {', '.join(map(str, numbers))} of {where}")
    return found, problems


def loop_variables(listing_text, found):
    """({name: variable}, [problem, ...]): for each found line that starts a
    list comprehension, the variable of its first `for` (what the frame of a
    comprehension of its own shows, before 3.12)."""
    starting = {}
    for node in ast.walk(ast.parse(listing_text)):
        if isinstance(node, ast.ListComp):
            starting.setdefault(node.lineno, []).append(node)
    variables, problems = {}, []
    for name, number in found.items():
        comprehensions = starting.get(number, [])
        if len(comprehensions) > 1:
            problems.append(f"{name}: {len(comprehensions)} list comprehensions start on line {number}")
        elif comprehensions:
            target = comprehensions[0].generators[0].target
            if isinstance(target, ast.Name):
                variables[name] = target.id
            else:
                problems.append(f"{name}: the comprehension on line {number} binds no single name")
    return variables, problems


def header(codes, found, variables):
    out = [
        "// Made by scripts/line_constants.py at build time, from the codes of",
        "// src/pelorn/_steps.py found in the listing: the lines that the module's",
        "// traceback entries report.",
        "#pragma once",
        "",
        "namespace mail::line {",
        "",
    ]
    for names in codes.values():
        for name, code in names.items():
            out.append(f"constexpr int {name} = {found[name]};  // {code}")
    out += [
        "",
        "/// The last of them: a line of a traceback entry is at most this.",
        f"constexpr int last = {max(found.values())};",
        "",
        "}  // namespace mail::line",
        "",
        "/// The variable of the list comprehension on each of those lines (nullptr:",
        "/// none), as the listing binds it.",
        "namespace mail::loop_variable {",
        "",
    ]
    for names in codes.values():
        for name in names:
            value = f'"{variables[name]}"' if name in variables else "nullptr"
            out.append(f"constexpr const char *{name} = {value};")
    out += [
        "",
        "}  // namespace mail::loop_variable",
        "",
    ]
    return "\n".join(out)


def table(codes, found, variables):
    out = [
        '"""The listing\'s lines by the name of their step: made by',
        "scripts/line_constants.py at build time, from the codes of pelorn/_steps.py",
        'found in the listing; pelorn._steps reads them."""',
        "",
        "LINE_OF: dict[str, int] = {",
    ]
    for names in codes.values():
        for name in names:
            out.append(f'    "{name}": {found[name]},')
    out += ["}", "", "# The variable of the list comprehension on each line that has one.",
            "LOOP_VARIABLE_OF: dict[str, str] = {"]
    for names in codes.values():
        for name in names:
            if name in variables:
                out.append(f'    "{name}": "{variables[name]}",')
    out += ["}", ""]
    return "\n".join(out)


def main():
    steps_path, listing_path, header_path, table_path = sys.argv[1:]
    with open(steps_path, encoding="utf-8") as steps_file:
        codes = read_codes(steps_file.read())
    with open(listing_path, encoding="utf-8") as listing_file:
        listing_text = listing_file.read()
    found, problems = derive(codes, listing_text)
    variables, more_problems = loop_variables(listing_text, found)
    problems += more_problems
    if problems:
        sys.stderr.write("".join(f"{listing_path}: {problem}\n" for problem in problems))
        return 1
    for path, text in [(header_path, header(codes, found, variables)),
                       (table_path, table(codes, found, variables))]:
        with open(path, "w", encoding="utf-8") as output:
            output.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
