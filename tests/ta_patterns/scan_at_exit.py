"""A program that ends while a candlestick scan runs on a daemon thread
(run by test_patterns_exit.py in its own interpreter).

The scan reads its price columns from objects that export their memory
through the buffer protocol and whose release is Python code.  Its call into
TA-Lib waits until the interpreter is ending: an object freed then wakes it
and keeps the interpreter busy a while, so that the scan's thread asks for
the GIL back and is ended mid-scan, holding those buffers."""

import os
import sys
import threading
import time
import types

import numpy as np
import pandas as pd

from velmora._core.ta import call as bridge
from velmora._core.ta import patterns, split

wake_r, wake_w = os.pipe()
inside = threading.Event()


class Exported:
    """A price column whose buffer is exported, and given back, by Python code."""

    def __init__(self, values):
        self.values = values

    def __buffer__(self, flags):
        return memoryview(self.values)

    def __release_buffer__(self, view):
        view.release()

    def __getitem__(self, index):
        return self.values[index]


class Column:
    def __init__(self, values):
        self.values = values

    def to_numpy(self, dtype=None, na_value=None):
        return Exported(self.values)


def blocking_call(name, *inputs, read=os.read, **params):
    inside.set()
    read(wake_r, 1)  # answered only once the interpreter is ending
    return np.zeros(len(inputs[0]), dtype="int32")


class WakeAtExit:
    """Freed while the interpreter ends (with the module that holds it)."""

    def __del__(self, write=os.write, sleep=time.sleep):
        write(wake_w, b"x")
        sleep(0.5)


holder = types.ModuleType("_wake_at_exit")
holder.wake = WakeAtExit()
sys.modules[holder.__name__] = holder
del holder

split.lay_cot = lambda frame, name, function: Column(frame[name].to_numpy("float64"))
bridge.call = blocking_call
frame = pd.DataFrame({"symbol": "AAA", "date": pd.date_range("2024-01-01", periods=40),
                      "open": 10.0, "high": 11.0, "low": 9.0, "close": 10.5})
threading.Thread(target=patterns.quet, args=(frame, "doji"), daemon=True).start()
if not inside.wait(60):
    sys.exit("the scan never reached TA-Lib")
