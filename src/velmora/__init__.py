"""velmora: a client library for the Vietnamese market-data web API.

The engine room lives in the native sub-package ``velmora._core``.
"""

from velmora._version import __version__

__all__ = ["__version__"]
