"""Inbound mail of the hosted mail service, as kest_mail mail objects.

The work is done by the extension module ``pelorn.mail``; ``explain`` tells
where a translation failed. Importing the package imports neither the
extension nor kest_mail.
"""

from importlib import metadata as _metadata

from pelorn.explain import Failure, explain

__all__ = ["Failure", "__version__", "explain"]

try:
    __version__: str = _metadata.version("pelorn")
except _metadata.PackageNotFoundError:  # a source tree that was never installed
    __version__ = "0+unknown"
