"""Makes the example's loopback API server importable by every test.

`examples/loopback_api.py` is the API server that the example and the
end-to-end tests run on 127.0.0.1; `tests/testserver.py` re-exports it for
the tests that import it under that name.
"""

import sys
from pathlib import Path

_EXAMPLES = str(Path(__file__).resolve().parents[1] / "examples")
if _EXAMPLES not in sys.path:
    sys.path.insert(0, _EXAMPLES)
