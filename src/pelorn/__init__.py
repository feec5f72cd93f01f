"""Inbound mail of the hosted mail service, as kest_mail mail objects.

The work is done by the extension module ``pelorn.mail``; ``explain`` tells
where a translation failed. Importing the package imports nothing else: the
names below are loaded on first use (PEP 562), so that ``import pelorn.mail``
loads what the module itself needs and no more.
"""

TYPE_CHECKING = False  # typing itself is not imported: the module does not need it

__all__ = ["Failure", "__version__", "exception_line", "explain"]

if TYPE_CHECKING:
    from pelorn.explain import Failure, exception_line, explain

    __version__: str


def __getattr__(name: str) -> object:
    value: object
    if name == "explain":
        # The submodule, which is called as its function explain() is: the
        # import binds it here under this name whichever import comes first.
        import pelorn.explain

        value = pelorn.explain
    elif name == "Failure":
        from pelorn.explain import Failure

        value = Failure
    elif name == "exception_line":
        from pelorn.explain import exception_line

        value = exception_line
    elif name == "__version__":
        from importlib import metadata

        try:
            value = metadata.version("pelorn")
        except metadata.PackageNotFoundError:  # a source tree that was never installed
            value = "0+unknown"
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
