# Sourced by the tools: picks the interpreter of the set-up's environment
# (PYTHON, default .venv/bin/python) and puts its bin folder, where the test
# requirements install CMake and Ninja, first on PATH.
#   usage: . tools/environment.sh <tool name for messages>
_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=$(command -v "${PYTHON:-$_root/.venv/bin/python}") || {
  echo "$1: no interpreter at ${PYTHON:-$_root/.venv/bin/python}: run 'make test' once, or set PYTHON" >&2
  exit 2
}
for _tool in cmake ninja; do
  if [ ! -x "$(dirname "$python")/$_tool" ]; then
    echo "$1: $(dirname "$python")/$_tool was not found: pip install -r requirements-test.txt into that environment" >&2
    exit 2
  fi
done
export PATH="$(dirname "$python"):$PATH"
unset _root _tool
