"""The package's stub (python/cloudreg/__init__.pyi) against the built module:
python3 -m mypy.stubtest cloudreg, with the allowlist of what it cannot see.

usage: stubtest.py PACKAGE_PARENT [--require]
Where mypy is missing this says so and ends with status 77 (a skip), unless
--require asks for the check."""

import importlib.util
import os
import pathlib
import subprocess
import sys

SKIPPED = 77
PYTHON = pathlib.Path(__file__).resolve().parents[2] / "python"


def main() -> int:
    parent, required = sys.argv[1], "--require" in sys.argv[2:]
    if importlib.util.find_spec("mypy") is None:
        print(f"stubtest: mypy is missing for {sys.executable} (Debian: python3-mypy, which scripts/install-deps "
              "installs); the stub is not checked", file=sys.stderr)
        return 1 if required else SKIPPED
    environment = dict(os.environ, PYTHONPATH=parent, MYPY_CACHE_DIR=os.path.join(parent, ".mypy_cache"))
    return subprocess.call([sys.executable, "-m", "mypy.stubtest", "cloudreg",
                            "--mypy-config-file", str(PYTHON / "stubtest.ini"),
                            "--allowlist", str(PYTHON / "stubtest-allowlist.txt")], env=environment)


if __name__ == "__main__":
    sys.exit(main())
