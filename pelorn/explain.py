"""Which step of a translation failed, on which payload field, and whose fault it was.

``explain(error)`` reads the traceback entries that pelorn.mail gives an
exception leaving ``parse_payload`` or ``parse_attachment``: the entries of
the installed listing ``pelorn/_source/mail.py`` at the line of the failing
step, with their frames' locals, and the frames of whatever the step called
below them. It needs neither pelorn.mail nor kest_mail to be importable.
"""

from __future__ import annotations

import dataclasses
import os
import sys
import types
from typing import Any, Literal

__all__ = ["Failure", "Step", "STEPS", "explain", "exception_line"]

Origin = Literal["payload", "callee", "module"]

LISTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_source", "mail.py")

# The names of the listing's code whose entries are the module's: its
# helpers below the class never bear them.
_ENTRY_NAMES = frozenset({"parse_payload", "parse_attachment", "<listcomp>"})


def _standard(module: str, name: str) -> object:
    """What the module's global `name` holds unless someone replaced it: the
    standard library's object, read when a failure is explained (importing
    nothing; None if the library module is not loaded, when no global of the
    module can be it)."""
    return _attribute(sys.modules.get(module), name)


@dataclasses.dataclass(frozen=True)
class Step:
    """One step of the translation: a line of the listing and what it does."""

    line: int
    code: str  # the part of the listing's line that the step evaluates
    does: str
    field: str | None  # the payload field it reads, as a user writes it
    callee: str | None = None  # what it calls that can fail on its own


# The one table of the steps that a traceback entry can report; tests check
# it against mail/lines.hpp and the listing. Lines 18, 30, 31 and 33 read
# nothing of the payload and call nothing: only the module's own work (an
# allocation) can fail there.
STEPS: dict[int, Step] = {
    step.line: step
    for step in (
        Step(11, "MailAttachment.from_display, attachment", "converting an attachment entry", "attachment", "from_display"),
        Step(16, 'payload["headers"]', "reading the header mapping", "headers"),
        Step(17, 'payload.pop("attachments", no_attachments := [])', "taking out the attachment entries", "attachments"),
        Step(18, "_null_html_as_plain({", "making the record of the fields", None),
        Step(19, 'header.get("subject", "")', "reading the Subject header", 'headers["subject"]'),
        Step(20, '"html" in payload', "testing for an HTML body", "html"),
        Step(21, 'payload.get("plain")', "reading the body", "plain"),
        Step(22, 'header.get("from", "")', "reading the From header", 'headers["from"]'),
        Step(23, 'header.get("to", "")', "splitting the To header", 'headers["to"]'),
        Step(24, 'header.get("cc", "")', "splitting the Cc header", 'headers["cc"]'),
        Step(25, 'header.get("bcc", "")', "splitting the Bcc header", 'headers["bcc"]'),
        Step(26, 'parsedate_to_datetime(header["date"])', "the Date header as a timestamp", 'headers["date"]', "parsedate_to_datetime"),
        Step(27, "cls.parse_attachment(attach) for attach in attachments", "converting the attachment entries", "attachments", "parse_attachment"),
        Step(28, "json.dumps(payload, ensure_ascii=False)", "the payload as JSON text", "payload", "json.dumps"),
        Step(30, 'content["mail_bcc"]', "testing for Bcc recipients", None),
        Step(31, 'total_recipients = content["mail_bcc"]', "taking the Bcc recipients", None),
        Step(33, 'content["mail_to"] + content["mail_cc"]', "joining the To and Cc recipients", None),
        Step(34, 'cls.get_sender_dict(x)["email"] for x in total_recipients', "reading the recipients' addresses", 'headers["to"] or headers["cc"]', "get_sender_dict"),
        Step(35, "cls(**content)", "constructing the mail", None, "construction"),
        Step(36, "parsed_mail.validate()", "validating the mail", None, "validate"),
    )
}


@dataclasses.dataclass(frozen=True)
class Failure:
    """Where a translation failed and whose fault it was.

    ``origin`` is "payload" when the payload's own data (or one of its own
    methods) is at fault, "callee" when the exception came out of the callee
    named by ``callee``, and "module" on the few lines that read nothing and
    call nothing, where only the module's own work can fail.
    """

    line: int
    step: str
    field: str | None
    origin: Origin
    callee: str | None
    error: BaseException

    def __str__(self) -> str:
        parts = [f"line {self.line}", self.step]
        if self.field is not None:
            parts.append(self.field)
        if self.origin == "callee":
            parts.append(f"raised by {self.callee}")
        elif self.origin == "module":
            parts.append("in the module's own work")
        return f"{', '.join(parts)}: {exception_line(self.error)}"


def exception_line(error: BaseException) -> str:
    """`error` as "Type: message" on one line, as a traceback's last line names it."""
    kind = type(error)
    name = kind.__qualname__
    if kind.__module__ not in ("builtins", "__main__"):
        name = f"{kind.__module__}.{name}"
    try:
        message = str(error)
    except Exception:
        message = "<exception str() failed>"
    message = message.replace("\r", "\\r").replace("\n", "\\n")
    return f"{name}: {message}" if message else name


def explain(error: BaseException) -> Failure | None:
    """The failing step of `error`, an exception out of parse_payload or
    parse_attachment; None when its traceback has no entry of the module."""
    entries = []
    tb = error.__traceback__
    while tb is not None:
        entries.append(tb)
        tb = tb.tb_next
    own = [index for index, entry in enumerate(entries) if _is_module_entry(entry.tb_frame.f_code)]
    if not own:
        return None
    outer = entries[own[0]]
    inner = entries[own[-1]]
    module_entries = [entries[index] for index in own]
    inside = [entry.tb_frame for index, entry in enumerate(entries)
              if index > own[0] and index not in own]
    below = [entry.tb_frame for entry in entries[own[-1] + 1:]]

    line = outer.tb_lineno
    step = STEPS.get(line) or Step(line, "", f"line {line} of the listing", None)
    trace = _Trace(outer, inner, module_entries, inside, below, error)
    origin, callee = trace.whose(inner.tb_lineno)
    return Failure(
        line=line,
        step=step.does,
        field=trace.field(step),
        origin=origin,
        callee=callee,
        error=error,
    )


def _is_module_entry(code: types.CodeType) -> bool:
    if code.co_name not in _ENTRY_NAMES:
        return False
    filename = code.co_filename
    if filename == LISTING:
        return True
    # The same installed file reached through another spelling of its path.
    try:
        return os.path.samefile(filename, LISTING)
    except (OSError, ValueError):
        return False


def _locals(frame: types.FrameType) -> dict[str, Any]:
    try:
        return dict(frame.f_locals)
    except Exception:
        return {}


def _attribute(owner: object, name: str) -> object:
    """owner.name, or None when looking it up fails: the owner's code may run."""
    try:
        return getattr(owner, name, None)
    except Exception:
        return None


def _codes(callee: object) -> list[types.CodeType]:
    """The code objects that frames of `callee` run: its function's, those of
    the functions it wraps, and a class's construction."""
    codes: list[types.CodeType] = []
    pending = [callee]
    seen: set[int] = set()
    while pending and len(seen) < 64:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        function = _attribute(current, "__func__") or current
        code = _attribute(function, "__code__")
        if isinstance(code, types.CodeType):
            codes.append(code)
        pending.append(_attribute(function, "__wrapped__"))
        if isinstance(current, type):
            pending += [_attribute(current, "__new__"), _attribute(current, "__init__"),
                        _attribute(type(current), "__call__")]
    return codes


def _runs(frame: types.FrameType, codes: list[types.CodeType]) -> bool:
    return any(frame.f_code is code for code in codes)


# Stands for an item that no frame holds (None may be an item itself).
_UNKNOWN = object()


def _length(sequence: object) -> int:
    """The length of a list or tuple, read through the base type so that no
    method of a subclass runs; 0 for anything else."""
    if isinstance(sequence, list):
        return list.__len__(sequence)
    if isinstance(sequence, tuple):
        return tuple.__len__(sequence)
    return 0


def _item_at(sequence: object, index: int) -> object:
    if not 0 <= index < _length(sequence):
        return _UNKNOWN
    if isinstance(sequence, list):
        return list.__getitem__(sequence, index)
    assert isinstance(sequence, tuple)
    return tuple.__getitem__(sequence, index)


def _positions(sequence: object, item: object) -> list[int]:
    """Where `item` itself stands in a list or tuple."""
    return [index for index in range(_length(sequence)) if _item_at(sequence, index) is item]


_SEQUENCE_ITERATORS: tuple[type, ...] = (type(iter([])), type(iter(())))


def _iterator_index(iterator: object) -> int | None:
    """The index of the item that a list or tuple iterator gave last."""
    if type(iterator) not in _SEQUENCE_ITERATORS:
        return None
    try:
        state = iterator.__reduce__()
    except Exception:
        return None
    if isinstance(state, tuple) and len(state) == 3 and type(state[2]) is int and state[2] > 0:
        return state[2] - 1
    return None


class _Trace:
    """The module's entries of one traceback and the frames below them."""

    def __init__(self, outer: types.TracebackType, inner: types.TracebackType,
                 entries: list[types.TracebackType], inside: list[types.FrameType],
                 below: list[types.FrameType], error: BaseException) -> None:
        self.outer = _locals(outer.tb_frame)
        self.outer_code = outer.tb_frame.f_code
        self.inner = _locals(inner.tb_frame)
        self.inner_code = inner.tb_frame.f_code
        self.globals = inner.tb_frame.f_globals
        self.builtins = inner.tb_frame.f_builtins
        self.loops = [_locals(entry.tb_frame) for entry in entries
                      if entry.tb_frame.f_code.co_name == "<listcomp>"]
        self.inside = inside  # every other frame past the outer entry
        self.below = below  # the frames past the innermost entry
        self.error = error

    def global_name(self, name: str) -> object:
        if name in self.globals:
            return self.globals[name]
        return self.builtins.get(name)

    def class_method(self, name: str) -> object:
        return _attribute(self.outer.get("cls"), name)

    def callee_frames(self, callee: object, frames: list[types.FrameType] | None = None) -> list[types.FrameType]:
        """The frames of `callee`'s code below the module's innermost entry
        (or among `frames`)."""
        codes = _codes(callee)
        return [frame for frame in (self.below if frames is None else frames) if _runs(frame, codes)]

    # ------------------------------------------------------------ whose fault

    def whose(self, line: int) -> tuple[Origin, str | None]:
        if self.inner_code.co_name == "parse_attachment":
            return self.from_display()
        step = STEPS.get(line)
        if step is None or line in (18, 30, 31, 33):
            return "module", None
        if line == 26:
            return self.date_parser()
        if line == 27:
            return self.attachment_override()
        if line == 28:
            json_module = self.global_name("json")
            dumps = _attribute(json_module, "dumps")
            if dumps is not None and dumps is _standard("json", "dumps"):
                return "payload", None  # the standard encoder rejects only what it was given
            return "callee", "json.dumps"
        if step.callee is not None:
            return "callee", step.callee
        return "payload", None

    def from_display(self) -> tuple[Origin, str | None]:
        """Line 11, MailAttachment.from_display(**attachment): the keyword
        expansion reads the entry through its own methods, so what fails
        there is the entry's, unless from_display itself ran and raised, or
        the name or its attribute is missing or not callable."""
        mail_attachment = self.global_name("MailAttachment")
        from_display = _attribute(mail_attachment, "from_display")
        if self.callee_frames(from_display):
            return "callee", "from_display"
        if not self.below:
            if isinstance(self.error, NameError) and mail_attachment is None:
                return "callee", "MailAttachment"
            if isinstance(self.error, AttributeError) and from_display is None:
                return "callee", "MailAttachment"
            if from_display is not None and not callable(from_display):
                return "callee", "from_display"
            if type(self.inner.get("attachment")) is dict and not isinstance(self.error, TypeError):
                # An exact dict is copied or unpacked, which runs none of
                # its code; only binding its keys (a TypeError) is the
                # call's: anything else came from a from_display that has
                # no Python frames.
                return "callee", "from_display"
        return "payload", None

    def date_parser(self) -> tuple[Origin, str | None]:
        parser = self.global_name("parsedate_to_datetime")
        if parser is not None and parser is _standard("email.utils", "parsedate_to_datetime"):
            return "payload", None  # the standard parser fails only on a bad date
        if self.callee_frames(parser):
            return "callee", "parsedate_to_datetime"
        if isinstance(self.error, KeyError):
            return "payload", None  # the header lookup before the call: the step's only KeyError
        return "callee", "parsedate_to_datetime"

    def attachment_override(self) -> tuple[Origin, str | None]:
        """Line 27 with no entry of the module's parse_attachment below it:
        a subclass's override failed in its own code, or the iteration of
        the attachments did."""
        if self.callee_frames(self.class_method("parse_attachment")):
            return "callee", "parse_attachment"
        return "payload", None

    # ------------------------------------------------------------ which field

    def field(self, step: Step) -> str | None:
        if step.line == 27:
            index = self.attachment_index()
            return step.field if index is None else f"attachments[{index}]"
        if step.line == 34:
            return self.recipient_header(step)
        return step.field

    def loop_candidates(self, variable: str) -> tuple[int | None, object]:
        """The index that a comprehension's iterator stands at and its item
        (3.11 only: later versions have no entry for the loop)."""
        for loop in self.loops:
            if variable in loop:
                return _iterator_index(loop.get(".0")), loop[variable]
        return None, _UNKNOWN

    def argument_of(self, name: str) -> list[object]:
        """The first argument of the calls of cls.<name> past the module's
        outer entry, as their frames still hold it."""
        method = self.class_method(name)
        skip = 1 if isinstance(method, types.MethodType) else 0
        found = []
        for frame in self.callee_frames(method, self.inside):
            names = frame.f_code.co_varnames[:frame.f_code.co_argcount]
            values = _locals(frame)
            if len(names) > skip and names[skip] in values:
                found.append(values[names[skip]])
        return found

    def position(self, sequence: object, variable: str, method: str,
                 held: list[object]) -> list[int]:
        """Where the item being processed stood in `sequence`: by the loop's
        iterator, else by the identity of the item that a frame still holds
        (several positions when that item stands more than once)."""
        index, item = self.loop_candidates(variable)
        if index is not None:
            at = _item_at(sequence, index)
            if at is not _UNKNOWN and (item is _UNKNOWN or at is item):
                return [index]
        for candidate in [item, *held, *self.argument_of(method)]:
            if candidate is not _UNKNOWN and (positions := _positions(sequence, candidate)):
                return positions
        return []

    def attachment_index(self) -> int | None:
        extra = []
        if self.inner_code.co_name == "parse_attachment" and "attachment" in self.inner:
            extra.append(self.inner["attachment"])
        positions = self.position(self.outer.get("attachments"), "attach", "parse_attachment", extra)
        return positions[0] if len(positions) == 1 else None

    def recipient_header(self, step: Step) -> str | None:
        content = self.outer.get("content")
        if not isinstance(content, dict):
            return step.field
        if content.get("mail_bcc"):
            return 'headers["bcc"]'
        mail_to = content.get("mail_to")
        mail_cc = content.get("mail_cc")
        if not mail_cc:
            return 'headers["to"]'
        if not mail_to:
            return 'headers["cc"]'
        positions = self.position(self.outer.get("total_recipients"), "x", "get_sender_dict", [])
        if positions and isinstance(mail_to, list):
            if all(position < len(mail_to) for position in positions):
                return 'headers["to"]'
            if all(position >= len(mail_to) for position in positions):
                return 'headers["cc"]'
        return step.field


class _CallableModule(types.ModuleType):
    """This module, called as its function explain() is called: the package
    imports it on first use of ``pelorn.explain``, and the import binds the
    module to that name, so that ``pelorn.explain(error)`` and
    ``pelorn.explain.STEPS`` both work whichever import came first."""

    def __call__(self, error: BaseException) -> Failure | None:
        return explain(error)


sys.modules[__name__].__class__ = _CallableModule
