"""The command lines of the local servers: missing packages."""

from __future__ import annotations

import subprocess
import sys

import pytest


@pytest.mark.parametrize("package", ["pydantic", "qdrant_client"])
def test_vectordb_names_a_missing_package_and_the_install_command(package):
    # The package is made unimportable in the child, as in an environment
    # where `pip install kestrune` ran without the "vectordb" extra.
    code = f"import sys; sys.modules[{package!r}] = None; from kestrune._local.vectordb import main; main([])"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == (
        f"kestrune-vectordb: the Python package '{package}' is missing; "
        "install it with: pip install 'kestrune[vectordb]'\n"
    )
