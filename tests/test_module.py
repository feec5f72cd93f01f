"""The imported module: its namespace, the PelornMail class and its two functions."""

import contextlib
import copy
import email.utils
import importlib.machinery
import inspect
import json
import pathlib
import pickle
import re
import shutil
import sys
import types

import kest_mail
import pytest

from tracebacks import MODULE_FILE
from versions import CLASS_LINE_AND_ATTRIBUTES, DEFERRED_ANNOTATIONS, INLINED_COMPREHENSIONS

METHODS = ["parse_attachment", "parse_payload"]

# What the class statement stores besides the methods, as the Python class of
# each version does: CLASS_LINE_AND_ATTRIBUTES adds the statement's line and
# the attributes that the methods assign on self (none).
if CLASS_LINE_AND_ATTRIBUTES:
    OWN_ATTRIBUTES = ["__module__", "__firstlineno__", "__doc__", *METHODS, "__static_attributes__"]
else:
    OWN_ATTRIBUTES = ["__module__", "__doc__", *METHODS]

# The local names of parse_payload: where the comprehensions are inlined,
# their loop variables are locals of the function itself.
if INLINED_COMPREHENSIONS:
    PARSE_PAYLOAD_LOCALS = ("cls", "payload", "header", "attachments", "x", "attach", "content",
                            "total_recipients", "parsed_mail")
else:
    PARSE_PAYLOAD_LOCALS = ("cls", "payload", "header", "attachments", "content",
                            "total_recipients", "parsed_mail")

# The class as Python would define it, run on the same interpreter: its
# functions are what the module's functions must look and bind like.
TWIN_SOURCE = '''
class PelornMail(Mail):
    """Mail sent by pelorn mail
    """
    @classmethod
    def parse_attachment(cls, attachment: dict):
        pass

    @classmethod
    def parse_payload(cls, payload: dict):
        pass
'''


@pytest.fixture(scope="module")
def twin():
    namespace = {"Mail": kest_mail.Mail, "__name__": "twin"}
    exec(TWIN_SOURCE, namespace)
    return namespace["PelornMail"]


def function_of(cls, name):
    return cls.__dict__[name].__func__


def test_module_namespace(mail):
    assert mail.__name__ == "pelorn.mail"
    assert "__doc__" in vars(mail) and mail.__doc__ is None
    assert mail.json is json
    assert mail.parsedate_to_datetime is email.utils.parsedate_to_datetime
    assert mail.Mail is kest_mail.Mail
    assert mail.MailAttachment is kest_mail.MailAttachment
    assert mail.MailField is kest_mail.MailField
    assert isinstance(mail.PelornMail, type)


def test_module_binds_its_names_in_order(run_python):
    # In a fresh interpreter: other tests rebind module attributes, which
    # moves them to the end of the namespace.
    child = run_python(
        """
        import json
        import pelorn.mail
        print(json.dumps([name for name in vars(pelorn.mail) if not name.startswith("__")]))
        """
    )
    # What the statements bind, in the order they bind it, and nothing else.
    assert child.result == [
        "json",
        "parsedate_to_datetime",
        "Mail",
        "MailAttachment",
        "MailField",
        "PelornMail",
    ]


def test_class_object(mail, PelornMail, twin):
    assert PelornMail.__doc__ == "Mail sent by pelorn mail\n    "
    assert PelornMail.__bases__ == (mail.Mail,)
    assert type(PelornMail) is type(mail.Mail) is kest_mail.MailMeta
    assert PelornMail.__module__ == "pelorn.mail"
    assert PelornMail.__name__ == PelornMail.__qualname__ == "PelornMail"
    assert "__orig_bases__" not in PelornMail.__dict__
    # Own attributes: what the class statement stored, then what type and the
    # stand-in's metaclass (its __fields__) add, exactly as for the Python twin.
    assert list(PelornMail.__dict__) == [*OWN_ATTRIBUTES, "__fields__"]
    assert list(PelornMail.__dict__) == list(twin.__dict__)
    for name in METHODS:
        assert type(PelornMail.__dict__[name]) is classmethod
    assert PelornMail.__fields__ == mail.Mail.__fields__


@pytest.mark.parametrize("name, parameter", [("parse_attachment", "attachment"), ("parse_payload", "payload")])
def test_function_attributes(mail, PelornMail, twin, name, parameter):
    function = function_of(PelornMail, name)
    twin_function = function_of(twin, name)
    assert function.__name__ == name
    assert function.__qualname__ == f"PelornMail.{name}" == twin_function.__qualname__
    assert type(function.__annotations__) is dict
    assert function.__annotations__ == {parameter: dict} == twin_function.__annotations__
    assert function.__doc__ is None
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert function.__module__ == "pelorn.mail"
    assert function.__globals__ is vars(mail)

    assert inspect.signature(function) == inspect.signature(twin_function)
    assert str(inspect.signature(function)) == f"(cls, {parameter}: dict)"
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is inspect.Parameter.empty
        for p in inspect.signature(function).parameters.values()
    )
    assert inspect.signature(getattr(PelornMail, name)) == inspect.signature(getattr(twin, name))
    assert str(inspect.signature(getattr(PelornMail, name))) == f"({parameter}: dict)"


def test_annotations_are_separate_dicts(PelornMail):
    first, second = (function_of(PelornMail, name).__annotations__ for name in METHODS)
    assert first is not second


@pytest.mark.parametrize(
    "name, firstlineno, varnames",
    [
        ("parse_attachment", 9, ("cls", "attachment", "parsed")),
        ("parse_payload", 14, PARSE_PAYLOAD_LOCALS),
    ],
)
def test_function_code(PelornMail, name, firstlineno, varnames):
    code = function_of(PelornMail, name).__code__
    assert code.co_name == name
    assert code.co_qualname == f"PelornMail.{name}"
    assert code.co_firstlineno == firstlineno
    assert code.co_varnames == varnames
    assert code.co_argcount == 2
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert code.co_filename == MODULE_FILE


@pytest.mark.parametrize("name", METHODS)
def test_binding(PelornMail, twin, name):
    function = function_of(PelornMail, name)

    method = getattr(PelornMail, name)
    assert type(method) is types.MethodType
    assert method.__self__ is PelornMail and method.__func__ is function

    class Sub(PelornMail):
        pass

    through_subclass = getattr(Sub, name)
    assert through_subclass.__self__ is Sub and through_subclass.__func__ is function
    assert getattr(object.__new__(Sub), name).__self__ is Sub

    # As a descriptor the function binds to an instance like a Python function
    # and stays itself when reached without one.
    owner = object()
    bound = function.__get__(owner)
    twin_bound = function_of(twin, name).__get__(owner)
    assert type(bound) is type(twin_bound) is types.MethodType
    assert bound.__self__ is owner and bound.__func__ is function
    assert function.__get__(None, PelornMail) is function
    assert bound == function.__get__(owner)


# copy, deepcopy and pickle, as Python's own functions take them: atoms by
# their type for copy and deepcopy, a global for pickle, whatever hooks their
# __dict__ holds; their own __reduce__ and __reduce_ex__ refuse. Each row runs
# on the module's function, the listing's and the twin's, which must agree.
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
DUMPS = {"pickle": pickle.dumps, "python pickle": pickle._dumps}
COPIES = [
    ("copy", (), lambda f: copy.copy(f)),
    ("deepcopy", (), lambda f: copy.deepcopy(f)),
    ("deepcopy in a list", (), lambda f: copy.deepcopy([f])[0]),
    ("__reduce__", (), lambda f: f.__reduce__()),
    *((f"__reduce_ex__({n})", (), lambda f, n=n: f.__reduce_ex__(n)) for n in (*PROTOCOLS, -1)),
    ("object.__reduce_ex__", (), lambda f: object.__reduce_ex__(f, 4)),
    *((f"{how} {n}", (), lambda f, dumps=dumps, n=n: pickle.loads(dumps(f, n)))
      for how, dumps in DUMPS.items() for n in PROTOCOLS),
    *((f"{how} {n}, not found", ("unfound",), lambda f, dumps=dumps, n=n: dumps(f, n))
      for how, dumps in DUMPS.items() for n in (0, 4)),
    ("no __deepcopy__", (), lambda f: (hasattr(f, "__deepcopy__"), "__deepcopy__" in dir(f))),
    *((f"{action}, {hook} in __dict__", (hook,), act)
      for hook in ("__deepcopy__", "__copy__", "__reduce_ex__", "__reduce__")
      for action, act in [
          ("copy", lambda f: copy.copy(f)),
          ("deepcopy", lambda f: copy.deepcopy(f)),
          ("pickle", lambda f: pickle.loads(pickle.dumps(f))),
          ("python pickle", lambda f: pickle.loads(pickle._dumps(f))),
          ("dir", lambda f: "__deepcopy__" in dir(f)),
      ]),
    ("__reduce_ex__(4), __reduce_ex__ in __dict__", ("__reduce_ex__",), lambda f: f.__reduce_ex__(4)),
    ("__reduce__(), __reduce__ in __dict__", ("__reduce__",), lambda f: f.__reduce__()),
]


def hooked(*args):
    return "hooked"


@contextlib.contextmanager
def found_as_global(function, setting):
    """`function` as pickle finds it, the attribute `function` of a module
    copies_target (none with "unfound" in `setting`), and the hooks named in
    `setting` in its __dict__, while the block runs."""
    target = types.ModuleType("copies_target")
    if "unfound" not in setting:
        target.function = function
    saved = function.__module__, function.__qualname__
    hooks = [name for name in setting if name != "unfound"]
    sys.modules["copies_target"] = target
    function.__module__, function.__qualname__ = "copies_target", "function"
    vars(function).update(dict.fromkeys(hooks, hooked))
    try:
        yield
    finally:
        for name in hooks:
            del vars(function)[name]
        function.__module__, function.__qualname__ = saved
        del sys.modules["copies_target"]


def copied(function, setting, operation):
    """What `operation` gives for `function`: "itself", a value, or the
    exception's type and message (addresses left out) and notes."""
    with found_as_global(function, setting):
        try:
            result = operation(function)
        except Exception as error:
            return type(error).__name__, re.sub(r" at 0x[0-9a-f]+", "", str(error)), getattr(error, "__notes__", None)
    return "itself" if result is function else result


@pytest.mark.parametrize("name", METHODS)
@pytest.mark.parametrize("setting, operation", [pytest.param(*rest, id=label) for label, *rest in COPIES])
def test_copied_and_pickled_as_python_functions(PelornMail, listing, twin, name, setting, operation):
    functions = [function_of(cls, name) for cls in (PelornMail, listing.PelornMail, twin)]
    by_module, by_listing, by_python = (copied(function, setting, operation) for function in functions)
    assert by_module == by_listing == by_python


def test_call_by_keyword_runs_body(mail, PelornMail):
    function = function_of(PelornMail, "parse_attachment")
    entry = {"filename": "a.txt", "content": "aGk="}
    for call in (
        lambda: function(PelornMail, attachment=entry),
        lambda: function(cls=PelornMail, attachment=entry),
        lambda: function(attachment=entry, cls=PelornMail),
        lambda: PelornMail.parse_attachment(attachment=entry),
        lambda: function.__get__(PelornMail)(entry),
    ):
        attachment = call()
        assert type(attachment) is mail.MailAttachment
        assert (attachment.filename, attachment.data) == ("a.txt", b"hi")


# Argument lists that do not fit (cls, <parameter>), for the raw function
# (`raw`) and for the method bound to the class (`bound`).
BAD_CALLS = [
    ("raw", (), {}),
    ("raw", ("c",), {}),
    ("raw", ("c", 1, 2), {}),
    ("raw", ("c", 1, 2, 3), {}),
    ("raw", (), {"cls": "c"}),
    ("raw", ("c",), {"cls": "c"}),
    ("raw", (), {"other": 1}),
    ("bound", (), {}),
    ("bound", (1, 2), {}),
    ("bound", (1,), {"PARAM": 2}),
    ("bound", (), {"other": 1}),
    ("bound", (), {"PARAM": 1, "other": 2}),
    ("bound", (), {"other": 1, "PARAM": 2}),
    ("bound", (1,), {"PARAM": 2, "other": 3}),
    ("bound", (1,), {"other": 3, "PARAM": 2}),
    ("bound", (1, 2), {"other": 3}),
    ("bound", (1, 2), {"PARAM": 3}),
    ("bound", (), {"cls": 1}),
    # Close misses of a parameter's name: from 3.13 on the message suggests it.
    ("bound", (), {"TYPO": 1}),
    ("raw", ("c",), {"TYPO": 1}),
    ("raw", (), {"cl": 1}),
]


def call_error(callable_, args, kwargs):
    with pytest.raises(TypeError) as caught:
        callable_(*args, **kwargs)
    return str(caught.value)


@pytest.mark.parametrize("name, parameter", [("parse_attachment", "attachment"), ("parse_payload", "payload")])
@pytest.mark.parametrize("kind, args, kwargs", BAD_CALLS)
def test_argument_errors_as_python_forms_them(PelornMail, twin, name, parameter, kind, args, kwargs):
    names = {"PARAM": parameter, "TYPO": parameter + "s"}
    kwargs = {names.get(key, key): value for key, value in kwargs.items()}
    ours, theirs = (
        function_of(cls, name) if kind == "raw" else getattr(cls, name) for cls in (PelornMail, twin)
    )
    assert call_error(ours, args, kwargs) == call_error(theirs, args, kwargs)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda P: P.__dict__["parse_payload"].__func__(),
            "PelornMail.parse_payload() missing 2 required positional arguments: 'cls' and 'payload'",
        ),
        (
            lambda P: P.parse_attachment(),
            "PelornMail.parse_attachment() missing 1 required positional argument: 'attachment'",
        ),
        (
            lambda P: P.parse_payload({}, {}),
            "PelornMail.parse_payload() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda P: P.parse_attachment({}, attachment={}),
            "PelornMail.parse_attachment() got multiple values for argument 'attachment'",
        ),
        (
            lambda P: P.parse_payload(data={}),
            "PelornMail.parse_payload() got an unexpected keyword argument 'data'",
        ),
    ],
)
def test_argument_error_messages(PelornMail, call, message):
    with pytest.raises(TypeError) as caught:
        call(PelornMail)
    assert str(caught.value) == message


def test_imported_as_top_level_module(mail, run_python, tmp_path):
    folder = tmp_path / "top"
    folder.mkdir()
    shutil.copy(mail.__file__, folder / ("mail" + importlib.machinery.EXTENSION_SUFFIXES[0]))
    completed = run_python(
        f"""
        import json, sys
        sys.path.insert(0, {str(folder)!r})
        import mail
        function = mail.PelornMail.__dict__["parse_payload"].__func__
        print(json.dumps({{
            "name": mail.__name__,
            "file": mail.__file__,
            "class_module": mail.PelornMail.__module__,
            "function_module": function.__module__,
            "code_file": function.__code__.co_filename,
            "registered": [name for name in ("mail", "pelorn.mail") if name in sys.modules],
        }}))
        """
    )
    result = completed.result
    assert pathlib.Path(result.pop("file")).parent == folder
    assert result == {
        "name": "mail",
        "class_module": "mail",
        "function_module": "mail",
        # The listing's place beside the extension, wherever that is.
        "code_file": str(folder / "_source" / "mail.py"),
        "registered": ["mail"],
    }


@pytest.mark.skipif(not DEFERRED_ANNOTATIONS, reason="annotations are evaluated at the def before 3.14")
def test_annotations_are_evaluated_when_first_read(run_python):
    # PEP 649: each method has the compiler's __annotate__, which reads its
    # names when the annotations are first read: the class's, then the
    # module's. The module and the listing, run here side by side, must agree.
    child = run_python(
        """
        import annotationlib, json
        import listing

        def describe(twin):
            mail = listing.load(twin)
            P = mail.PelornMail
            report = {}
            for name in ("parse_attachment", "parse_payload"):
                f = P.__dict__[name].__func__
                annotate = f.__annotate__
                code = annotate.__code__
                try:
                    annotate(annotationlib.Format.FORWARDREF)
                    forwardref = "returned"
                except NotImplementedError:
                    forwardref = "NotImplementedError"
                report[name] = {
                    "annotate": [annotate.__name__, annotate.__qualname__, code.co_qualname,
                                 annotate.__module__ == mail.__name__,
                                 code.co_firstlineno, code.co_filename, code.co_freevars,
                                 annotate.__closure__ is not None],
                    "value": {k: v.__name__ for k, v in annotate(annotationlib.Format.VALUE).items()},
                    "forwardref": forwardref,
                    "string": annotationlib.get_annotations(f, format=annotationlib.Format.STRING),
                }
            # Read first after the class gains a name "dict": that one is found.
            P.dict = list
            f = P.__dict__["parse_payload"].__func__
            report["late"] = {k: v.__name__ for k, v in f.__annotations__.items()}
            report["kept"] = f.__annotations__ is f.__annotations__
            f.__annotations__ = {"x": int}
            report["set"] = [f.__annotate__ is None, list(f.__annotations__)]
            f.__annotate__ = lambda format: {"y": str}
            report["annotate set"] = list(f.__annotations__)
            try:
                f.__annotate__ = 5
            except TypeError as error:
                report["bad annotate"] = str(error)
            del f.__annotations__
            report["deleted"] = f.__annotations__
            return report

        print(json.dumps([describe(twin) for twin in listing.TWINS], default=repr))
        """
    )
    module, listing = child.result
    assert module == listing
    assert module["parse_payload"]["value"] == {"payload": "dict"}
    assert module["late"] == {"payload": "list"}
