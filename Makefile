# Two commands on a new machine:
#
#   make demo    set up .venv (when missing) and run the example
#   make test    set up .venv (when missing) and run the test suite
#
# The set-up creates the environment with $(PYTHON3), installs the pinned
# requirements, builds the package's wheel (the CMake build folder under
# build/ is kept, so a second run rebuilds only what changed) and installs it.
# For CI and development:
#
#   make sanitize      the suite on modules built with ASan and UBSan
#   make test-newest   the suite on the newest CPython of the machine, with the same wheel
#   make test-clang    every module built with Clang, and the layer's tests and a
#                      quick subset of the suite on that build (tools/test-clang)

PYTHON3 ?= python3
VENV    := .venv
PY      := $(VENV)/bin/python
WHEELS  := build/wheel
NEWEST_VENV := .venv-newest

SOURCES := CMakeLists.txt pyproject.toml $(shell find src include cmake -type f \
             ! -name '*.so' ! -path '*/__pycache__/*' 2>/dev/null)

.PHONY: demo test sanitize test-newest test-clang setup

demo: setup
	$(PY) examples/demo.py

test: setup
	$(PY) -m pytest $(PYTEST_ARGS)

sanitize: setup
	PYTHON=$(PY) tools/sanitize $(PYTEST_ARGS)

test-clang: setup
	PYTHON=$(PY) tools/test-clang $(PYTEST_ARGS)

setup: $(VENV)/.installed

$(PY):
	$(PYTHON3) -m venv $(VENV)

$(VENV)/.requirements: requirements-test.txt | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-test.txt
	touch $@

# The wheel is built with the environment's own scikit-build-core, CMake and
# Ninja (pinned in the requirements), in build/<wheel tag>.
$(VENV)/.installed: $(VENV)/.requirements $(SOURCES)
	rm -rf $(WHEELS)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEELS) .
	$(PY) -m pip install -q --force-reinstall --no-deps $(WHEELS)/velmora-*.whl
	touch $@

# The same cp311-abi3 wheel, installed into an environment of the newest
# CPython found (nothing to do when the machine has none newer than .venv's).
test-newest: setup
	@newest=$$(tools/newest-python $(PY)); \
	if [ -z "$$newest" ]; then echo "test-newest: no CPython newer than $$($(PY) -V) on this machine"; exit 0; fi; \
	set -e; \
	if [ ! -x $(NEWEST_VENV)/bin/python ] || [ "$$($(NEWEST_VENV)/bin/python -V)" != "$$($$newest -V)" ]; then \
	  rm -rf $(NEWEST_VENV); $$newest -m venv $(NEWEST_VENV); fi; \
	$(NEWEST_VENV)/bin/python -m pip install -q --upgrade pip; \
	$(NEWEST_VENV)/bin/python -m pip install -q -r requirements-test.txt; \
	$(NEWEST_VENV)/bin/python -m pip install -q --force-reinstall --no-deps $(WHEELS)/velmora-*.whl; \
	echo "== the suite on $$($(NEWEST_VENV)/bin/python -V)"; \
	$(NEWEST_VENV)/bin/python -m pytest $(PYTEST_ARGS)
