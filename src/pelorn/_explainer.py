"""Which step of a translation failed, on which payload field, and whose fault it was.

Used through the package, as ``pelorn.explain(error)``, ``pelorn.Failure`` and
``pelorn.STEPS``: this module's name is not ``explain``, so that the name
``pelorn.explain`` is only ever the function, whatever was imported first.

``explain(error)`` reads the traceback entries that pelorn.mail gives an
exception leaving ``parse_payload`` or ``parse_attachment``: the entries of
the listing ``pelorn/_source/mail.py`` at the line of the failing step (the
listing known by its content, wherever it was installed), with their
frames' locals, and the frames of whatever the step called below them. It
needs neither pelorn.mail nor kest_mail to be importable, and it returns
whatever the objects it reads do.
"""

from __future__ import annotations

import dataclasses
import linecache
import os
import sys
import types
from typing import Any, Callable, Literal, cast

__all__ = ["Failure", "Step", "STEPS", "explain", "exception_line"]

Origin = Literal["payload", "callee", "result", "module"]

LISTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_source", "mail.py")

# The names of the listing's code whose entries are the module's: its
# helpers below the class never bear them.
_ENTRY_NAMES = frozenset({"parse_payload", "parse_attachment", "<listcomp>"})


def _is(value: object, kind: type | tuple[type, ...]) -> bool:
    """isinstance(value, kind) by the value's own type, which runs none of
    its code (isinstance may read a __class__ of the value's own)."""
    return issubclass(type(value), kind)


def _standard(module: str, name: str) -> object:
    """What the module's global `name` holds unless someone replaced it: the
    standard library's object, read when a failure is explained (importing
    nothing; None if the library module is not loaded, when no global of the
    module can be it)."""
    return _attribute(sys.modules.get(module), name)


# The steps that a traceback entry can report, from the one table of the
# listing's lines, which the build checks against the listing.
from ._steps import STEPS, Step  # noqa: E402


@dataclasses.dataclass(frozen=True)
class Failure:
    """Where a translation failed and whose fault it was.

    ``origin`` is "payload" when the payload's own data (or one of its own
    methods) is at fault, "callee" when the exception came out of the callee
    named by ``callee``, "result" when the step's own operation failed on
    what that callee returned (its result subscripted), and "module" on the
    few lines that read nothing and call nothing, where only the module's
    own work can fail.

    ``invalid`` tells whether the payload's own data is at fault, so that
    the same payload can never translate: a failure of the payload itself
    (origin "payload"), or a value of it that the base library or the
    standard library rejected as such a library rejects data, with a
    ValueError or TypeError raised in that library's code (an attachment
    that is not base64, an entry with neither content nor url, a subject
    that is not text). It is false for a failure raised in code of the
    caller's own (an override, a replaced callee: a bug there is cured by a
    fix, and the payload then translates), for the step's own operation on
    what a callee returned, for a callee that failed otherwise (a directory
    that is down), and for anything that cannot be placed.
    """

    line: int
    step: str
    field: str | None
    origin: Origin
    callee: str | None
    error: BaseException
    invalid: bool = False
    # What the step's own operation did when origin is "result".
    operation: str | None = None

    def __str__(self) -> str:
        parts = [f"line {self.line}", self.step]
        if self.field is not None:
            parts.append(self.field)
        if self.origin == "callee":
            parts.append(f"raised by {self.callee}")
        elif self.origin == "result" and self.operation is not None:
            parts.append(self.operation)
        elif self.origin == "module":
            parts.append("in the module's own work")
        return f"{', '.join(parts)}: {exception_line(self.error)}"


def _text(read: Any, fallback: str) -> str:
    """read(), a str, or `fallback` when it raises anything (a caller's
    __str__ may even raise SystemExit) or gives something else; an
    interrupt still interrupts."""
    try:
        value = read()
    except KeyboardInterrupt:
        raise
    except BaseException:
        return fallback
    return value if type(value) is str else fallback


def exception_line(error: BaseException) -> str:
    """`error` as "Type: message" on one line, as a traceback's last line
    names it; it never raises, whatever the exception's class does."""
    kind = type(error)
    name = _text(lambda: kind.__qualname__, kind.__name__)
    module = _text(lambda: kind.__module__, "")
    if module not in ("", "builtins", "__main__"):
        name = f"{module}.{name}"
    message = _text(lambda: str(error), "<exception str() failed>")
    message = message.replace("\r", "\\r").replace("\n", "\\n")
    return f"{name}: {message}" if message else name


def explain(error: BaseException) -> Failure | None:
    """The failing step of `error`, an exception out of parse_payload or
    parse_attachment; None when its traceback has no entry of the module.

    It returns whatever the objects that it reads do: each read of a
    caller's object is guarded, and should one still raise, the failure is
    not explained rather than the explaining failing.
    """
    try:
        return _explain(error)
    except KeyboardInterrupt:
        raise
    except BaseException:
        return None


# BaseException's own __traceback__ attribute.
_TRACEBACK: Any = vars(BaseException)["__traceback__"]


def _explain(error: BaseException) -> Failure | None:
    if not _is(error, BaseException):
        return None
    entries = []
    # The traceback as the exception holds it, past any property of its class.
    tb = _TRACEBACK.__get__(error, type(error))
    while tb is not None:
        entries.append(tb)
        tb = tb.tb_next
    own = [index for index, entry in enumerate(entries) if _is_module_entry(entry.tb_frame.f_code)]
    if not own:
        return None
    outer = entries[own[0]]
    inner = entries[own[-1]]
    module_entries = [entries[index] for index in own]
    # The listing's helpers below the class are the module's own work, done
    # in C++ there: their frames are no callee's.
    listing = outer.tb_frame.f_code.co_filename
    inside = [entry.tb_frame for index, entry in enumerate(entries)
              if index > own[0] and index not in own and entry.tb_frame.f_code.co_filename != listing]
    below = [entry.tb_frame for entry in entries[own[-1] + 1:] if entry.tb_frame.f_code.co_filename != listing]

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
        invalid=origin == "payload" or (origin == "callee" and trace.rejected_by_library(callee)),
        operation=trace.result_operation() if origin == "result" else None,
    )


def _is_module_entry(code: types.CodeType) -> bool:
    return code.co_name in _ENTRY_NAMES and _is_listing(code.co_filename)


def _is_listing(filename: str) -> bool:
    """Whether `filename` is the listing, wherever it was installed or
    loaded from: by its content, each step's code on the step's line."""
    if filename == LISTING:
        return True
    return all(step.code in linecache.getline(filename, step.line) for step in STEPS.values())


def _locals(frame: types.FrameType) -> dict[str, Any]:
    try:
        return dict(frame.f_locals)
    except Exception:
        return {}


def _dict_get(mapping: object, key: str) -> object:
    """mapping[key] of a dict without running a method of a subclass; None
    when absent or not a dict."""
    return dict.get(cast("dict[str, object]", mapping), key) if _is(mapping, dict) else None


def _nonempty(sequence: object) -> bool:
    """Whether a list or tuple has items (what the listing tests with `if`)."""
    return _length(sequence) > 0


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
        # Tested against None, not for truth: a callable's __bool__ may raise.
        wrapped_function = _attribute(current, "__func__")
        function = current if wrapped_function is None else wrapped_function
        code = _attribute(function, "__code__")
        if type(code) is types.CodeType:
            codes.append(code)
        pending.append(_attribute(function, "__wrapped__"))
        if _is(current, type):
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
    if _is(sequence, list):
        return list.__len__(sequence)  # type: ignore[arg-type]
    if _is(sequence, tuple):
        return tuple.__len__(sequence)  # type: ignore[arg-type]
    return 0


def _item_at(sequence: object, index: int) -> object:
    if not 0 <= index < _length(sequence):
        return _UNKNOWN
    if _is(sequence, list):
        return list.__getitem__(sequence, index)  # type: ignore[call-overload]
    return tuple.__getitem__(sequence, index)  # type: ignore[call-overload]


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
        if _is(self.globals, dict) and dict.__contains__(self.globals, name):
            return dict.__getitem__(self.globals, name)
        return _dict_get(self.builtins, name)

    def class_method(self, name: str) -> object:
        return _attribute(self.outer.get("cls"), name)

    def callee(self, name: str) -> object:
        """The object that the callee `name` stands for in this call."""
        return _CALLEES[name].find(self)

    def callee_frames(self, callee: object, frames: list[types.FrameType] | None = None) -> list[types.FrameType]:
        """The frames of `callee`'s code below the module's innermost entry
        (or among `frames`)."""
        codes = _codes(callee)
        return [frame for frame in (self.below if frames is None else frames) if _runs(frame, codes)]

    # ------------------------------------------------------------ whose fault

    def whose(self, line: int) -> tuple[Origin, str | None]:
        if self.inner_code.co_name == "parse_attachment":
            # Its one step, whatever line the outer entry reports.
            return _CALLEES["from_display"].whose(self)
        step = STEPS.get(line)
        if step is None or (step.field is None and step.callee is None):
            return "module", None  # a line that reads nothing and calls nothing
        if step.callee is None:
            return "payload", None
        return _CALLEES[step.callee].whose(self)

    def json_encoder(self) -> tuple[Origin, str | None]:
        """The payload as JSON text: the standard encoder rejects only what
        it was given, a replaced one may fail on its own."""
        dumps = self.callee("json.dumps")
        if dumps is not None and dumps is _standard("json", "dumps"):
            return "payload", None
        return "callee", "json.dumps"

    def sender(self) -> tuple[Origin, str | None]:
        """The recipients' step, cls.get_sender_dict(x)["email"]: a Python
        get_sender_dict with no frame below the module's entry returned (or
        was never entered, when binding its arguments failed), so what
        failed is the subscript of its result."""
        method = self.callee("get_sender_dict")
        if self.callee_frames(method):
            return "callee", "get_sender_dict"
        codes = _codes(method)
        message = _text(lambda: str(self.error), "")
        binding = _is(self.error, TypeError) and any(f"{code.co_name}()" in message for code in codes)
        if codes and not binding:
            return "result", "get_sender_dict"
        return "callee", "get_sender_dict"  # not placed: a callee without Python code, or its binding

    def result_operation(self) -> str:
        """The recipients' step's subscript, with the address whose result
        it was, when a frame tells it (3.11's loop entry, or one recipient)."""
        recipients = self.outer.get("total_recipients")
        positions = self.position(recipients, "x", "get_sender_dict", [])
        if not positions and _length(recipients) == 1:
            positions = [0]
        address = _item_at(recipients, positions[0]) if len(positions) == 1 else _UNKNOWN
        shown = repr(address) if type(address) is str and len(address) <= 200 else "..."
        return f"the result of get_sender_dict({shown}) cannot be subscripted with 'email'"

    # ------------------------------------------------------------ the verdict

    def base_library(self) -> str | None:
        """The top package of the base library, as the module's own Mail
        names it; None when that cannot be read."""
        module = _attribute(self.global_name("Mail"), "__module__")
        return module.partition(".")[0] if type(module) is str and module else None

    def rejected_by_library(self, callee: str | None) -> bool:
        """Whether a ValueError or TypeError was raised in the base
        library's code: the innermost frame that is not the standard
        library's is the base library's, or with no such frame, the callee
        itself is. A frame of the caller's own code there (an override that
        failed in its own code, or passed a call the wrong arguments) is a
        bug of the caller's, which a fix cures."""
        if not _is(self.error, (ValueError, TypeError)):
            return False
        base = self.base_library()
        if base is None:
            return False
        for frame in reversed(self.below):
            module = _dict_get(frame.f_globals, "__name__")
            if type(module) is not str:
                return False
            top = module.partition(".")[0]
            if top in sys.stdlib_module_names:
                continue
            return top == base
        module = _attribute(self.callee(callee) if callee is not None else None, "__module__")
        return type(module) is str and module.partition(".")[0] == base

    def from_display(self) -> tuple[Origin, str | None]:
        """The conversion of one entry, MailAttachment.from_display(**attachment):
        the keyword expansion reads the entry through its own methods, so
        what fails there is the entry's, unless from_display itself ran and
        raised, or the name or its attribute is missing or not callable."""
        mail_attachment = self.global_name("MailAttachment")
        from_display = self.callee("from_display")
        if self.callee_frames(from_display):
            return "callee", "from_display"
        if not self.below:
            if _is(self.error, NameError) and mail_attachment is None:
                return "callee", "MailAttachment"
            if _is(self.error, AttributeError) and from_display is None:
                return "callee", "MailAttachment"
            if from_display is not None and not callable(from_display):
                return "callee", "from_display"
            if type(self.inner.get("attachment")) is dict and not _is(self.error, TypeError):
                # An exact dict is copied or unpacked, which runs none of
                # its code; only binding its keys (a TypeError) is the
                # call's: anything else came from a from_display that has
                # no Python frames.
                return "callee", "from_display"
        return "payload", None

    def date_parser(self) -> tuple[Origin, str | None]:
        parser = self.callee("parsedate_to_datetime")
        if parser is not None and parser is _standard("email.utils", "parsedate_to_datetime"):
            return "payload", None  # the standard parser fails only on a bad date
        if self.callee_frames(parser):
            return "callee", "parsedate_to_datetime"
        if _is(self.error, KeyError):
            return "payload", None  # the header lookup before the call: the step's only KeyError
        return "callee", "parsedate_to_datetime"

    def attachment_override(self) -> tuple[Origin, str | None]:
        """The attachment step with no entry of the module's parse_attachment
        below it: a subclass's override failed in its own code, or the
        iteration of the attachments did."""
        if self.callee_frames(self.callee("parse_attachment")):
            return "callee", "parse_attachment"
        return "payload", None

    # ------------------------------------------------------------ which field

    def field(self, step: Step) -> str | None:
        if step.callee is None:
            return step.field
        return _CALLEES[step.callee].field(self, step)

    def attachment_field(self, step: Step) -> str | None:
        index = self.attachment_index()
        return step.field if index is None else f"attachments[{index}]"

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
        method = self.callee(name)
        skip = 1 if _is(method, types.MethodType) else 0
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
        if not _is(content, dict):
            return step.field
        if _nonempty(_dict_get(content, "mail_bcc")):
            return 'headers["bcc"]'
        mail_to = _dict_get(content, "mail_to")
        mail_cc = _dict_get(content, "mail_cc")
        if not _nonempty(mail_cc):
            return 'headers["to"]'
        if not _nonempty(mail_to):
            return 'headers["cc"]'
        positions = self.position(self.outer.get("total_recipients"), "x", "get_sender_dict", [])
        if positions and _is(mail_to, list):
            to_count = _length(mail_to)
            if all(position < to_count for position in positions):
                return 'headers["to"]'
            if all(position >= to_count for position in positions):
                return 'headers["cc"]'
        return step.field


def _the_callee(name: str) -> Callable[[_Trace], tuple[Origin, str | None]]:
    """The fault of a callee that nothing else can have caused: its own."""
    return lambda trace: ("callee", name)


def _the_step_field(trace: _Trace, step: Step) -> str | None:
    return step.field


@dataclasses.dataclass(frozen=True)
class _Callee:
    """What the explainer knows of one callee that a step names."""

    find: Callable[[_Trace], object]  # the object that the name stands for in the failing call
    whose: Callable[[_Trace], tuple[Origin, str | None]]  # whose fault a failure of the step is
    field: Callable[[_Trace, Step], str | None] = _the_step_field  # the payload field the failure reads


# The one table of the callees, by the names that Step.callee and
# Failure.callee give them: whose fault, which field and which object each
# name means are read from here alone.
_CALLEES: dict[str, _Callee] = {
    "from_display": _Callee(
        lambda trace: _attribute(trace.global_name("MailAttachment"), "from_display"), _Trace.from_display),
    # Named when the name or its from_display is missing: no object of it to place.
    "MailAttachment": _Callee(lambda trace: None, _the_callee("MailAttachment")),
    "parsedate_to_datetime": _Callee(lambda trace: trace.global_name("parsedate_to_datetime"), _Trace.date_parser),
    "parse_attachment": _Callee(
        lambda trace: trace.class_method("parse_attachment"), _Trace.attachment_override, _Trace.attachment_field),
    "json.dumps": _Callee(lambda trace: _attribute(trace.global_name("json"), "dumps"), _Trace.json_encoder),
    "get_sender_dict": _Callee(
        lambda trace: trace.class_method("get_sender_dict"), _Trace.sender, _Trace.recipient_header),
    "construction": _Callee(lambda trace: trace.class_method("__init__"), _the_callee("construction")),
    "validate": _Callee(lambda trace: trace.class_method("validate"), _the_callee("validate")),
}
