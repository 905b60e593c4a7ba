"""The loopback API server of the example, under the name the tests import.

The server lives in `examples/loopback_api.py`, beside the example that
runs against it; the root conftest puts that directory on `sys.path`.
"""

from loopback_api import *  # noqa: F403
from loopback_api import __all__  # noqa: F401
