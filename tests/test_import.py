"""Importing pelorn.mail in fresh interpreters against fake kest_mail packages.

Each test writes a small kest_mail (the three names, plus whatever the case
needs), imports pelorn.mail in a child interpreter and reports on one JSON line
what it saw: the exception, its traceback entries, the class and sys.modules.
"""

import sys
import textwrap

import pytest

from fakes import KEST_MAIL_NAMES, kest_mail_source
import listing
from tracebacks import MODULE_FILE
from versions import CLASS_LINE_AND_ATTRIBUTES, DEFERRED_ANNOTATIONS, QUALNAME_BEFORE_DOC

FAKE = "kest_mail/__init__.py"

# The fake library: CONFIG (set per test) comes first, then the three names;
# a case's own source follows and may replace any of them.
BASE = kest_mail_source()

# Helpers of the child scripts.
PRELUDE = '''
import json, os, sys, traceback

from tracebacks import MODULE_FILE, module_entries

def entries(error):
    """(file, code name, line) of each traceback entry, leaving out the
    child's own code and the import system's frozen modules; other files
    than the module's are named relative to the working directory."""
    found = []
    for entry in traceback.extract_tb(error.__traceback__):
        if entry.filename.startswith("<"):
            continue
        name = entry.filename
        if name != MODULE_FILE and os.path.isabs(name):
            name = os.path.relpath(name)
        found.append([name, entry.name, entry.lineno])
    return found

def attempt():
    """Imports pelorn.mail: None, or what the import raised."""
    try:
        import pelorn.mail
    except Exception as error:
        return {
            "type": type(error).__name__,
            "message": str(error),
            "entries": entries(error),
            "registered": "pelorn.mail" in sys.modules,
        }
    return None

def report(**values):
    print(json.dumps(values))
'''


@pytest.fixture
def child(run_python):
    """Runs `code` after PRELUDE with a kest_mail of BASE, `source` and CONFIG."""

    def run(code, source="", **config):
        fake = f"CONFIG = {config!r}\n" + BASE + textwrap.dedent(source)
        completed = run_python(PRELUDE + textwrap.dedent(code), packages={"kest_mail": fake})
        assert completed.result is not None, completed.stdout + completed.stderr
        return completed.result

    return run


def shape(entries):
    """Entries of the module with their lines; the fake's without (they are its own)."""
    return [tuple(entry) if entry[0] == MODULE_FILE else tuple(entry[:2]) for entry in entries]


# --- imports -------------------------------------------------------------------------------

FROMLIST = list(KEST_MAIL_NAMES)


@pytest.mark.parametrize("missing", FROMLIST)
def test_missing_name_fails_import_and_a_retry_runs_the_body_again(child, tmp_path, missing):
    result = child(
        f"""
        NAME = {missing!r}
        try:
            import pelorn.mail
        except ImportError as error:
            first = {{
                "message": str(error),
                "name": error.name,
                "path": error.path,
                "entries": entries(error),
                "registered": "pelorn.mail" in sys.modules,
            }}
        import kest_mail
        failed = kest_mail.SEEN
        setattr(kest_mail, NAME, type(NAME, (), {{}}))
        import pelorn.mail
        report(
            first=first,
            bound_before_failing=[name for name in vars(failed) if not name.startswith("__")],
            registered=sys.modules["pelorn.mail"] is pelorn.mail,
            new_module=pelorn.mail is not failed,
            rebound=getattr(pelorn.mail, NAME) is getattr(kest_mail, NAME),
            has_class=hasattr(pelorn.mail, "PelornMail"),
        )
        """,
        f"""
        SEEN = sys.modules["pelorn.mail"]
        del {missing}
        """,
    )
    path = str(tmp_path / "kest_mail" / "__init__.py")
    assert result["first"] == {
        "message": f"cannot import name '{missing}' from 'kest_mail' ({path})",
        "name": "kest_mail",
        "path": path,
        "entries": [[MODULE_FILE, "<module mail>", 3]],
        "registered": False,
    }
    # Each name is bound before the next one is read.
    assert result["bound_before_failing"] == ["json", "parsedate_to_datetime"] + FROMLIST[
        : FROMLIST.index(missing)
    ]
    assert result["registered"] and result["new_module"] and result["rebound"] and result["has_class"]


def test_removal_from_sys_modules_that_fails_is_discarded(child):
    # The entry is gone already when the body fails: the import still raises
    # the body's own error, with no trace of the failed removal.
    result = child(
        """
        try:
            import pelorn.mail
        except ImportError as error:
            report(message=str(error), context=repr(error.__context__), registered="pelorn.mail" in sys.modules)
        """,
        """
        del sys.modules["pelorn.mail"]
        del MailField
        """,
    )
    assert result["message"].startswith("cannot import name 'MailField' from 'kest_mail' (")
    assert result["context"] == "None" and result["registered"] is False


def test_cannot_import_from_partly_initialised_kest_mail(child, tmp_path):
    # kest_mail imports pelorn.mail before it binds its names.
    result = child(
        """
        try:
            import kest_mail
        except ImportError as error:
            report(message=str(error), name=error.name, entries=entries(error))
        """,
        """
        del Mail, MailAttachment, MailField
        import pelorn.mail
        """,
    )
    path = str(tmp_path / "kest_mail" / "__init__.py")
    assert result["message"] == f"cannot import name 'Mail' from 'kest_mail' ({path})"
    assert result["name"] == "kest_mail"
    assert shape(result["entries"]) == [(FAKE, "<module>"), (MODULE_FILE, "<module mail>", 3)]


@pytest.mark.parametrize("where", ["submodule file", "sys.modules only"])
def test_fromlist_name_found_as_submodule(child, tmp_path, where):
    if where == "submodule file":
        (tmp_path / "kest_mail").mkdir()
        (tmp_path / "kest_mail" / "MailField.py").write_text("KIND = 'submodule'\n")
        source = "del MailField\n"
    else:
        # Registered under the dotted name but never set as the package's
        # attribute: only the fallback to sys.modules finds it.
        source = """
        del MailField
        sys.modules[__name__ + ".MailField"] = type("MailField", (), {})
        """
    result = child(
        """
        import pelorn.mail, kest_mail
        report(
            same=pelorn.mail.MailField is sys.modules["kest_mail.MailField"],
            attribute="MailField" in vars(kest_mail),
        )
        """,
        source,
    )
    assert result == {"same": True, "attribute": where == "submodule file"}


def test_partly_initialised_module_is_in_sys_modules_while_body_runs(child):
    result = child(
        """
        import pelorn.mail, kest_mail
        report(same=kest_mail.SEEN is pelorn.mail, names=kest_mail.NAMES)
        """,
        """
        SEEN = sys.modules["pelorn.mail"]
        NAMES = list(vars(SEEN))
        """,
    )
    assert result["same"]
    assert "__doc__" in result["names"] and "__name__" in result["names"]
    assert [name for name in result["names"] if not name.startswith("__")] == [
        "json",
        "parsedate_to_datetime",
    ]


def test_imports_go_through_builtins_import(child):
    result = child(
        """
        import builtins
        real_import = builtins.__import__
        calls = []
        json_stand_in = type(sys)("json_stand_in")

        def recorder(*args, **kwargs):
            if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == "pelorn.mail":
                calls.append((args, kwargs))
                if args[0] == "json":
                    return json_stand_in
            return real_import(*args, **kwargs)

        builtins.__import__ = recorder
        import pelorn.mail
        builtins.__import__ = real_import
        report(
            calls=[
                {
                    "count": len(args),
                    "name": args[0],
                    "globals": args[1] is vars(pelorn.mail),
                    "locals": repr(args[2]),
                    "fromlist": [type(args[3]).__name__, args[3]],
                    "level": [type(args[4]).__name__, args[4]],
                    "keywords": sorted(kwargs),
                }
                for args, kwargs in calls
            ],
            json_bound=pelorn.mail.json is json_stand_in,
        )
        """
    )
    common = {"count": 5, "globals": True, "locals": "None", "level": ["int", 0], "keywords": []}
    assert result["calls"] == [
        dict(common, name="json", fromlist=["NoneType", None]),
        dict(common, name="email.utils", fromlist=["tuple", ["parsedate_to_datetime"]]),
        dict(common, name="kest_mail", fromlist=["tuple", FROMLIST]),
    ]
    # `import json` binds what __import__ returned.
    assert result["json_bound"]


def test_nothing_is_imported_before_the_statements(child):
    # With no __import__ in the builtins, the module's first statement is what
    # fails: nothing of the module's own is imported ahead of it.
    result = child(
        """
        import builtins, importlib
        importlib.import_module("pelorn")
        real_import = builtins.__import__
        del builtins.__import__
        try:
            importlib.import_module("pelorn.mail")
        except ImportError as error:
            builtins.__import__ = real_import  # what reads the traceback imports lazily
            report(message=str(error), entries=entries(error), registered="pelorn.mail" in sys.modules)
        """
    )
    assert result["message"] == "__import__ not found" and result["registered"] is False
    assert result["entries"][-1] == [MODULE_FILE, "<module mail>", 1]


def test_copyreg_holds_the_function_type_while_the_module_lives(child):
    # Each import registers its module's function type for copy and pickle;
    # the entry goes with the module, and keeps neither alive.
    result = child(
        """
        import copyreg, gc, importlib, weakref
        import pelorn
        before = len(copyreg.dispatch_table)
        registered, sizes, kept = [], [], []
        for _ in range(3):
            module = importlib.import_module("pelorn.mail")
            function_type = type(module.PelornMail.__dict__["parse_payload"].__func__)
            registered.append(function_type in copyreg.dispatch_table)
            kept.append(weakref.ref(function_type))
            del sys.modules["pelorn.mail"], pelorn.mail, module, function_type
            # The first collection takes the module, and with it the entry;
            # the type, which the entry held until then, goes in the next.
            gc.collect()
            gc.collect()
            sizes.append(len(copyreg.dispatch_table) - before)
        report(registered=registered, sizes=sizes, alive=[ref() is not None for ref in kept])
        """
    )
    assert result == {"registered": [True] * 3, "sizes": [0] * 3, "alive": [False] * 3}


@pytest.mark.parametrize(
    "broken, raised",
    [
        ("copyreg.pickle = raising(RuntimeError)", None),
        ("del copyreg.pickle", None),
        ("copyreg.dispatch_table = None", None),
        ("copyreg.pickle = raising(MemoryError)", "MemoryError"),
        ("copyreg.pickle = raising(KeyboardInterrupt)", "KeyboardInterrupt"),
    ],
)
def test_a_broken_copyreg_fails_the_import_only_as_the_listing_s_may_fail(child, broken, raised):
    # A failure that only a broken copyreg causes leaves the functions
    # unregistered and the import done; one that any import may meet fails it.
    result = child(
        f"""
        import copyreg
        def raising(kind):
            def pickle(*args):
                raise kind("broken")
            return pickle
        {broken}
        try:
            import pelorn.mail
        except BaseException as error:
            report(raised=type(error).__name__, registered="pelorn.mail" in sys.modules)
        else:
            report(raised=None, registered="PelornMail" in vars(pelorn.mail))
        """
    )
    assert result == {"raised": raised, "registered": raised is None}


# What __import__ returns for kest_mail: an object that is no module.
PROVIDED = {
    # Reading MailField takes Mail out of the module namespace again (the
    # import's globals are that namespace); the class statement then looks for
    # it in the builtins.
    "Mail gone": """
        class Provider:
            Mail = MailAttachment = object
            @property
            def MailField(self):
                del self.globals["Mail"]
                return object
        """,
    "named, no MailField": """
        class Provider:
            Mail = MailAttachment = object
            __name__ = "provider"
        """,
    "unnamed, no MailField": """
        class Provider:
            Mail = MailAttachment = object
        """,
}


@pytest.mark.parametrize(
    "provided, builtin_mail, expected",
    [
        (
            "Mail gone",
            False,
            {"type": "NameError", "message": "name 'Mail' is not defined", "name": "Mail", "line": 6},
        ),
        ("Mail gone", True, {"bases": ["BuiltinMail"], "module_has_mail": False}),
        (
            "named, no MailField",
            False,
            {
                "type": "ImportError",
                "message": "cannot import name 'MailField' from 'provider' (unknown location)",
                "name": "provider",
                "line": 3,
            },
        ),
        (
            "unnamed, no MailField",
            False,
            {
                "type": "ImportError",
                "message": "cannot import name 'MailField' from '<unknown module name>' (unknown location)",
                "name": None,
                "line": 3,
            },
        ),
    ],
)
def test_names_read_from_what_import_returned(child, provided, builtin_mail, expected):
    result = child(
        PROVIDED[provided]
        + f"""
        import builtins
        real_import = builtins.__import__

        def importer(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "kest_mail":
                provider = Provider()
                provider.globals = globals
                return provider
            return real_import(name, globals, locals, fromlist, level)

        builtins.__import__ = importer
        if {builtin_mail!r}:
            builtins.Mail = type("BuiltinMail", (), {{}})
        try:
            import pelorn.mail
        except Exception as error:
            builtins.__import__ = real_import
            report(
                type=type(error).__name__,
                message=str(error),
                name=error.name,
                line=[entry[2] for entry in entries(error) if entry[1] == "<module mail>"][0],
            )
        else:
            builtins.__import__ = real_import
            report(
                bases=[base.__name__ for base in pelorn.mail.PelornMail.__bases__],
                module_has_mail="Mail" in vars(pelorn.mail),
            )
        """
    )
    assert result == expected


def test_failing_kest_mail_import(child):
    result = child("report(failure=attempt())", "raise RuntimeError('broken')\n")
    failure = result["failure"]
    assert (failure["type"], failure["message"], failure["registered"]) == ("RuntimeError", "broken", False)
    assert shape(failure["entries"]) == [(MODULE_FILE, "<module mail>", 3), (FAKE, "<module>")]


# --- the class statement ---------------------------------------------------------------------

# A metaclass whose __prepare__ hands out a Namespace that logs (and, when
# CONFIG says so, fails) each item lookup and assignment.
RECORDING = """
from fakes import Boom

LOG = []

def event(name):
    LOG.append(name)
    if tuple(CONFIG.get("fail", ())) == (name, LOG.count(name)):
        raise Boom(name)

class Decorated:
    def __init__(self, function):
        self.function = function

def decorate(function):
    event("decorate")
    return Decorated(function)

PRESETS = {"classmethod": decorate, "dict": "DICT"}

class Namespace:
    def __init__(self, items):
        self.data = dict(items)
    def keys(self):
        return self.data.keys()
    def __getitem__(self, key):
        event("get " + key)
        return self.data[key]
    def __setitem__(self, key, value):
        event("set " + key)
        self.data[key] = value

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        if name != "PelornMail":
            return {}
        global NAMESPACE, PREPARED
        PREPARED = (name, bases, kwargs)
        event("prepare")
        NAMESPACE = Namespace({key: PRESETS[key] for key in CONFIG.get("preset", ())})
        return NAMESPACE

    def __new__(mcls, name, bases, namespace, **kwargs):
        if name == "PelornMail":
            global CALLED
            CALLED = (name, bases, namespace, kwargs)
            event("new")
            namespace = dict(namespace.data)
        return super().__new__(mcls, name, bases, namespace, **kwargs)

class Mail(metaclass=Meta):
    pass
"""

# The compiler stores __qualname__ (QUALNAME_BEFORE_DOC, and the line of the
# statement: CLASS_LINE_AND_ATTRIBUTES) before the docstring, and then
# __static_attributes__ after the body.
if CLASS_LINE_AND_ATTRIBUTES:
    CLASS_BODY_KEYS = ["__module__", "__qualname__", "__firstlineno__", "__doc__",
                       "parse_attachment", "parse_payload", "__static_attributes__"]
elif QUALNAME_BEFORE_DOC:
    CLASS_BODY_KEYS = ["__module__", "__qualname__", "__doc__", "parse_attachment", "parse_payload"]
else:
    CLASS_BODY_KEYS = ["__module__", "__doc__", "__qualname__", "parse_attachment", "parse_payload"]

# Where annotations are deferred, a def's annotations are evaluated when first
# read, not in the class body, which instead binds the cell through which they
# read the class's names.
if DEFERRED_ANNOTATIONS:
    CLASS_BODY_KEYS = CLASS_BODY_KEYS + ["__classdictcell__"]

CLASS_BODY_LOG = ["prepare"]
for key in CLASS_BODY_KEYS:
    if key.startswith("parse_"):
        CLASS_BODY_LOG += ["get classmethod"] if DEFERRED_ANNOTATIONS else ["get classmethod", "get dict"]
    CLASS_BODY_LOG.append(f"set {key}")
CLASS_BODY_LOG.append("new")


def test_class_namespace_is_filled_in_order(child):
    result = child(
        """
        import pelorn.mail, kest_mail
        P = pelorn.mail.PelornMail
        name, bases, namespace, kwargs = kest_mail.CALLED
        report(
            log=kest_mail.LOG,
            prepared=[kest_mail.PREPARED[0], kest_mail.PREPARED[1] == (kest_mail.Mail,), kest_mail.PREPARED[2]],
            called=[name, bases == (kest_mail.Mail,), namespace is kest_mail.NAMESPACE, kwargs],
            keys=list(kest_mail.NAMESPACE.data),
            values=[kest_mail.NAMESPACE.data[key] for key in ("__module__", "__doc__", "__qualname__")],
            methods=[type(kest_mail.NAMESPACE.data[key]).__name__ for key in ("parse_attachment", "parse_payload")],
            metaclass=type(P) is kest_mail.Meta,
        )
        """,
        RECORDING,
    )
    assert result == {
        "log": CLASS_BODY_LOG,
        "prepared": ["PelornMail", True, {}],
        "called": ["PelornMail", True, True, {}],
        "keys": CLASS_BODY_KEYS,
        "values": ["pelorn.mail", "Mail sent by pelorn mail\n    ", "PelornMail"],
        "methods": ["classmethod", "classmethod"],
        "metaclass": True,
    }


@pytest.mark.parametrize("preset", [["classmethod"], ["dict"], ["classmethod", "dict"]])
def test_class_namespace_supplies_classmethod_and_dict(child, preset):
    result = child(
        """
        import pelorn.mail, kest_mail
        P = pelorn.mail.PelornMail
        stored = {name: P.__dict__[name] for name in ("parse_attachment", "parse_payload")}
        functions = {
            name: value.function if type(value) is kest_mail.Decorated else value.__func__
            for name, value in stored.items()
        }
        report(
            stored={name: type(value).__name__ for name, value in stored.items()},
            qualnames=[function.__qualname__ for function in functions.values()],
            annotations=[
                {key: value if isinstance(value, str) else value.__name__ for key, value in function.__annotations__.items()}
                for function in functions.values()
            ],
            decorated=kest_mail.LOG.count("decorate"),
        )
        """,
        RECORDING,
        preset=preset,
    )
    decorator = "Decorated" if "classmethod" in preset else "classmethod"
    annotation = "DICT" if "dict" in preset else "dict"
    assert result == {
        "stored": {"parse_attachment": decorator, "parse_payload": decorator},
        "qualnames": ["PelornMail.parse_attachment", "PelornMail.parse_payload"],
        "annotations": [{"attachment": annotation}, {"payload": annotation}],
        "decorated": 2 if "classmethod" in preset else 0,
    }


def test_class_body_names_are_not_read_from_module_namespace(child):
    result = child(
        """
        import pelorn.mail
        P = pelorn.mail.PelornMail
        report(
            stored=[type(P.__dict__[name]).__name__ for name in ("parse_attachment", "parse_payload")],
            annotation=P.parse_payload.__func__.__annotations__["payload"] is dict,
        )
        """,
        """
        _module = sys.modules["pelorn.mail"]
        _module.classmethod = staticmethod
        _module.dict = list
        """,
    )
    # Annotations evaluated when first read find the module's names then.
    assert result == {"stored": ["classmethod", "classmethod"], "annotation": not DEFERRED_ANNOTATIONS}


CLASS_BODY = (MODULE_FILE, "PelornMail")


@pytest.mark.parametrize(
    "fail, preset, inner",
    [
        (("prepare", 1), [], [(FAKE, "__prepare__")]),
        (("set __module__", 1), [], [(FAKE, "__setitem__")]),
        (("set __qualname__", 1), [], [(FAKE, "__setitem__")]),
        (("get classmethod", 1), [], [CLASS_BODY + (9,), (FAKE, "__getitem__")]),
        *([] if DEFERRED_ANNOTATIONS else [
            (("get dict", 1), [], [CLASS_BODY + (9,), (FAKE, "__getitem__")])]),
        (("decorate", 1), ["classmethod"], [CLASS_BODY + (9,), (FAKE, "decorate")]),
        (("set parse_attachment", 1), [], [CLASS_BODY + (10,), (FAKE, "__setitem__")]),
        (("get classmethod", 2), [], [CLASS_BODY + (14,), (FAKE, "__getitem__")]),
        *([] if DEFERRED_ANNOTATIONS else [
            (("get dict", 2), [], [CLASS_BODY + (14,), (FAKE, "__getitem__")])]),
        (("decorate", 2), ["classmethod"], [CLASS_BODY + (14,), (FAKE, "decorate")]),
        (("set parse_payload", 1), [], [CLASS_BODY + (15,), (FAKE, "__setitem__")]),
        (("new", 1), [], [(FAKE, "__new__")]),
    ],
)
def test_class_statement_failure_propagates_with_entries(child, fail, preset, inner):
    result = child(
        """
        failure = attempt()
        import kest_mail
        report(failure=failure, log=kest_mail.LOG)
        """,
        RECORDING,
        fail=fail,
        preset=preset,
    )
    failure = result["failure"]
    assert (failure["type"], failure["message"], failure["registered"]) == ("Boom", fail[0], False)
    assert shape(failure["entries"]) == [(MODULE_FILE, "<module mail>", 6), *inner, (FAKE, "event")]
    # Nothing after the failing step ran.
    assert result["log"][-1] == fail[0] and result["log"].count(fail[0]) == fail[1]


@pytest.mark.parametrize("fail", [("set __doc__", 1),
                                  ("get classmethod", 2) if DEFERRED_ANNOTATIONS else ("get dict", 2)])
def test_frames_of_entries_show_their_namespaces(child, fail):
    result = child(
        """
        try:
            import pelorn.mail
        except Exception as error:
            import kest_mail
            frames = [tb.tb_frame for tb in module_entries(error)]
            module = frames[0].f_globals
            report(
                module=[module["__name__"], module.get("Mail") is kest_mail.Mail],
                frames=[
                    [
                        frame.f_code.co_name,
                        frame.f_globals is module,
                        "module" if frame.f_locals is module
                        else "class" if frame.f_locals is kest_mail.NAMESPACE
                        else repr(frame.f_locals),
                    ]
                    for frame in frames
                ],
            )
        """,
        RECORDING,
        fail=fail,
    )
    assert result["module"] == ["pelorn.mail", True]
    expected = [["<module mail>", True, "module"]]
    if fail[0] != "set __doc__":
        expected.append(["PelornMail", True, "class"])
    assert result["frames"] == expected


# A metaclass of Mail whose __prepare__ returns RETURNED for PelornMail; with
# NAME_ERROR set, its own metaclass fails to give it a __name__.
PREPARE = """
class Sub(dict):
    pass

class Nameless(type):
    @property
    def __name__(cls):
        raise CONFIG["name_error"]("no name")

class Meta(type, metaclass=Nameless if CONFIG.get("name_error") else type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return RETURNED if name == "PelornMail" else {}

class Mail(metaclass=Meta):
    pass
"""


@pytest.mark.parametrize(
    "returned, name_error, expected",
    [
        ("[]", None, ("TypeError", "Meta.__prepare__() must return a mapping, not list")),
        ("'text'", None, ("TypeError", "Meta.__prepare__() must return a mapping, not str")),
        ("(1,)", None, ("TypeError", "Meta.__prepare__() must return a mapping, not tuple")),
        ("[]", "AttributeError", ("TypeError", "<metaclass>.__prepare__() must return a mapping, not list")),
        ("[]", "RuntimeError", ("RuntimeError", "no name")),
        ("Sub()", None, None),
    ],
)
def test_prepare_must_return_a_mapping(child, returned, name_error, expected):
    source = PREPARE.replace("RETURNED", returned).replace(
        'CONFIG["name_error"]', name_error or "None"
    )
    result = child("report(failure=attempt())", source, name_error=name_error)
    failure = result["failure"]
    if expected is None:
        assert failure is None
        return
    assert (failure["type"], failure["message"], failure["registered"]) == (*expected, False)
    assert shape(failure["entries"])[0] == (MODULE_FILE, "<module mail>", 6)


def test_prepare_that_cannot_be_called(child):
    result = child(
        "report(failure=attempt())",
        """
        class Meta(type):
            pass

        class Mail(metaclass=Meta):
            pass

        Meta.__prepare__ = 42
        """,
    )
    assert result["failure"] == {
        "type": "TypeError",
        "message": "'int' object is not callable",
        "entries": [[MODULE_FILE, "<module mail>", 6]],
        "registered": False,
    }


# Mail is no class but an object whose __mro_entries__ gives the bases.
MRO_ENTRIES = """
class MetaA(type):
    pass

class MetaB(type):
    pass

class A(metaclass=MetaA):
    pass

class B(metaclass=MetaB):
    pass

class SubB(B):
    pass

class EqualToAll(type):
    def __eq__(cls, other):
        return True
    __hash__ = type.__hash__

class Equal(metaclass=EqualToAll):
    pass

SEEN = []

class Entries:
    def __mro_entries__(self, bases):
        SEEN.append(bases)
        return RETURNED

Mail = Entries()
"""


@pytest.mark.parametrize(
    "returned, bases, metaclass, orig_bases",
    [
        ("(A,)", ["A"], "MetaA", True),
        ("[A]", ["A"], "MetaA", True),
        ("iter([MailField, A])", ["MailField", "A"], "MetaA", True),
        ("(MailField, SubB, B)", ["MailField", "SubB", "B"], "MetaB", True),
        ("()", ["object"], "type", True),
        # A replacement equal (==) to the declared base leaves the bases unchanged.
        ("(Equal,)", ["Equal"], "EqualToAll", False),
    ],
)
def test_mro_entries_replace_the_base(child, returned, bases, metaclass, orig_bases):
    result = child(
        """
        import pelorn.mail, kest_mail
        P = pelorn.mail.PelornMail
        report(
            bases=[base.__name__ for base in P.__bases__],
            metaclass=type(P).__name__,
            orig_bases=[
                "__orig_bases__" in vars(P),
                [id(base) for base in vars(P).get("__orig_bases__", (kest_mail.Mail,))] == [id(kest_mail.Mail)],
            ],
            seen=[bases == (kest_mail.Mail,) for bases in kest_mail.SEEN],
        )
        """,
        MRO_ENTRIES.replace("RETURNED", returned),
    )
    assert result == {"bases": bases, "metaclass": metaclass, "orig_bases": [orig_bases, True], "seen": [True]}


def test_class_base_is_used_unchanged(child):
    result = child(
        """
        import pelorn.mail, kest_mail
        P = pelorn.mail.PelornMail
        report(bases=P.__bases__ == (kest_mail.Mail,), orig="__orig_bases__" in vars(P), seen=kest_mail.SEEN)
        """,
        """
        SEEN = []

        class Mail:
            def __mro_entries__(self, bases):
                SEEN.append(1)
                return ()
        """,
    )
    assert result == {"bases": True, "orig": False, "seen": []}


def test_metaclass_conflict(child):
    result = child("report(failure=attempt())", MRO_ENTRIES.replace("RETURNED", "(A, B)"))
    assert result["failure"] == {
        "type": "TypeError",
        "message": "metaclass conflict: the metaclass of a derived class must be a "
        "(non-strict) subclass of the metaclasses of all its bases",
        "entries": [[MODULE_FILE, "<module mail>", 6]],
        "registered": False,
    }


# --- exception context -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "source",
    [
        "del MailField\n",
        PREPARE.replace("RETURNED", "[]").replace('CONFIG["name_error"]', "None"),
        MRO_ENTRIES.replace("RETURNED", "(A, B)"),
    ],
    ids=["cannot import", "prepare", "metaclass conflict"],
)
def test_error_takes_handled_exception_as_context(child, source):
    result = child(
        """
        try:
            raise KeyError("handled")
        except KeyError as handled:
            try:
                import pelorn.mail
            except Exception as error:
                report(context=error.__context__ is handled, type=type(error).__name__)
        """,
        source,
    )
    assert result["context"] is True


@pytest.mark.parametrize(
    "spec",
    [
        pytest.param("None", id="no-spec"),
        pytest.param("importlib.machinery.ModuleSpec('kest_mail', None, origin='/somewhere/kest_mail.py')",
                     id="origin-without-location"),
        pytest.param("located('/somewhere/kest_mail.py')", id="located-origin"),
    ],
)
def test_cannot_import_names_the_location_as_python_does(run_python, spec):
    # A kest_mail without __file__ and without MailField: the message, path
    # and name_from of the ImportError are the interpreter's own, whose
    # location comes from the spec from 3.14 on. The module and the listing
    # run side by side.
    child = run_python(
        f"""
        import importlib.machinery, json, sys, types
        import listing

        def located(origin):
            spec = importlib.machinery.ModuleSpec("kest_mail", None, origin=origin)
            spec.has_location = True
            return spec

        stub = types.ModuleType("kest_mail")
        stub.Mail = stub.MailAttachment = type("Mail", (), {{}})
        stub.__spec__ = {spec}
        sys.modules["kest_mail"] = stub

        def attempt(twin):
            try:
                listing.load(twin)
            except ImportError as error:
                return [str(error), error.name, error.path, getattr(error, "name_from", "absent")]

        print(json.dumps([attempt(twin) for twin in listing.TWINS]))
        """
    )
    module, of_listing = child.result
    assert module == of_listing
    assert module[0].startswith("cannot import name 'MailField' from 'kest_mail' (")


# --- the package -----------------------------------------------------------------------------

def test_importing_the_module_loads_what_the_listing_loads(run_python):
    def loaded(twin):
        child = run_python(
            f"""
            import json, sys, listing
            before = set(sys.modules)
            listing.load({twin!r})
            print(json.dumps(sorted(set(sys.modules) - before)))
            """,
            packages={"kest_mail": BASE},
        )
        # Less the twin itself and its package.
        return set(child.result) - {listing.NAMES[twin], listing.NAMES[twin].rpartition(".")[0]}

    assert loaded("module") == loaded("listing")


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param('sys.modules["json"] = None', id="json-blocked"),
        pytest.param("import email.utils; del email.utils.parsedate_to_datetime", id="parser-deleted"),
    ],
)
def test_import_failures_are_the_listings_own(run_python, setup):
    # Nothing of the package's runs before the module's own statements, so
    # an import that they cannot make fails there, as the listing's does.
    def failure(twin):
        child = run_python(
            f"""
            import json, listing, sys, traceback
            {setup}
            try:
                listing.load({twin!r})
            except Exception as error:
                last = traceback.extract_tb(error.__traceback__)[-1]
                print(json.dumps([type(error).__name__, str(error), last.filename, last.lineno]))
            """,
            packages={"kest_mail": BASE},
        )
        return child.result

    module = failure("module")
    assert module == failure("listing")
    assert module[0].endswith("Error") and module[2:] in ([MODULE_FILE, 1], [MODULE_FILE, 2])


@pytest.mark.parametrize("first", ["import pelorn", "import pelorn.mail", "from pelorn import explain",
                                   "from pelorn import STEPS"])
def test_package_names_load_on_first_use_in_any_order(run_python, first):
    child = run_python(
        f"""
        import json, sys
        {first}
        import pelorn
        loaded = "pelorn._explainer" in sys.modules
        failure = pelorn.explain(ValueError("by hand"))
        print(json.dumps([loaded, failure, pelorn.STEPS[16].field, pelorn.Failure.__name__,
                          pelorn.Step.__name__, isinstance(pelorn.__version__, str), sorted(pelorn.__all__)]))
        """
    )
    loaded, *rest = child.result
    assert loaded == first.startswith("from pelorn import")
    assert rest == [None, "headers", "Failure", "Step", True,
                    ["Failure", "STEPS", "Step", "__version__", "exception_line", "explain"]]


@pytest.mark.parametrize(
    "stand_in",
    [
        pytest.param("timezone = object()", id="timezone-without-utc"),
        pytest.param("datetime = 5", id="datetime-not-a-class"),
        pytest.param("timezone = object(); del datetime_CAPI", id="pure-timezone-without-utc"),
        pytest.param("datetime = 5; del datetime_CAPI", id="pure-datetime-not-a-class"),
    ],
)
def test_a_datetime_stand_in_fails_where_the_listing_fails(run_python, stand_in):
    # Whatever sys.modules holds as datetime, the import goes as the
    # listing's `import datetime` goes; what the stand-in lacks fails each
    # translation of a date without a zone, as in the listing.
    def outcome(twin):
        child = run_python(
            f"""
            import datetime, email.utils, json, listing, sys, types
            naive = datetime.datetime(2026, 3, 2, 10)
            stand_in = types.ModuleType("datetime")
            vars(stand_in).update({{key: value for key, value in vars(datetime).items() if key[:2] != "__"}})
            exec({stand_in!r}, vars(stand_in))
            sys.modules["datetime"] = stand_in
            twin = listing.load({twin!r})
            twin.parsedate_to_datetime = lambda text: naive
            try:
                mail = twin.PelornMail.parse_payload({{"headers": {{"date": "any"}}}})
            except Exception as error:
                print(json.dumps([type(error).__name__, str(error)]))
            else:
                print(json.dumps(mail.mail_date))
            """,
            packages={"kest_mail": BASE},
        )
        return child.result

    module = outcome("module")
    assert module == outcome("listing")
    assert module[0] in ("AttributeError", "TypeError")


def test_utc_set_on_the_pure_python_datetime(run_python):
    # Where datetime is the pure-Python module, timezone.utc can be set; a
    # date without a zone is then read in that zone, as in the listing.
    def stamp(twin):
        child = run_python(
            f"""
            import json, listing, sys
            sys.modules["_datetime"] = None
            import datetime
            datetime.timezone.utc = datetime.timezone(datetime.timedelta(hours=1))
            twin = listing.load({twin!r})
            twin.parsedate_to_datetime = lambda text: datetime.datetime(2026, 3, 2, 10)
            print(json.dumps(twin.PelornMail.parse_payload({{"headers": {{"date": "any"}}}}).mail_date))
            """
        )
        return child.result

    assert stamp("module") == stamp("listing") == 1772442000.0
