"""Inbound mail of the hosted mail service, as kest_mail mail objects.

The work is done by the extension module ``pelorn.mail``; ``explain(error)``
tells where a translation failed, as a ``Failure``, by the table of the
translation's steps ``STEPS``. Importing the package imports nothing else:
the names below are loaded on first use (PEP 562), so that
``import pelorn.mail`` loads what the module itself needs and no more.
"""

TYPE_CHECKING = False  # typing itself is not imported: the module does not need it

__all__ = ["STEPS", "Failure", "Step", "__version__", "exception_line", "explain"]

if TYPE_CHECKING:
    from pelorn._explainer import STEPS, Failure, Step, exception_line, explain

    __version__: str

# The names that the explainer module gives.
_EXPLAINER = frozenset({"STEPS", "Failure", "Step", "exception_line", "explain"})


def __getattr__(name: str) -> object:
    value: object
    if name in _EXPLAINER:
        import pelorn._explainer

        value = getattr(pelorn._explainer, name)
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
