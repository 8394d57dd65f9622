"""The command lines of the local servers: shared flags, --help, missing packages."""

from __future__ import annotations

import json
import subprocess
import sys
import urllib.request

import pytest

from fixtures_embedapi import embedapi_command
from fixtures_vectordb import vectordb_command
from servers import start_local_server

COMMANDS = {"kestrune-embedapi": embedapi_command, "kestrune-vectordb": vectordb_command}
# What answers 200 on each server once it listens.
PROBES = {"kestrune-embedapi": "/_local/stats", "kestrune-vectordb": "/collections"}


@pytest.mark.parametrize("name", sorted(COMMANDS))
def test_help_exits_0_with_usage_naming_the_shared_flags(name):
    done = subprocess.run([*COMMANDS[name](), "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: {name}")
    for flag in ("--host", "--bind", "--port", "--verbose"):
        assert flag in done.stdout


@pytest.mark.parametrize("name", sorted(COMMANDS))
@pytest.mark.parametrize("flag", ["--host", "--bind"])
def test_host_and_its_alias_bind_set_the_listening_address(name, flag):
    server = start_local_server([*COMMANDS[name](), flag, "127.0.0.1"])
    try:
        with urllib.request.urlopen(server.url + PROBES[name], timeout=30) as reply:
            assert reply.status == 200
            json.loads(reply.read())
    finally:
        server.stop()


@pytest.mark.parametrize("name", sorted(COMMANDS))
def test_an_address_it_cannot_listen_on_is_one_line_of_error(name):
    # 192.0.2.1 (TEST-NET-1) belongs to no interface here.
    done = subprocess.run([*COMMANDS[name](), "--host", "192.0.2.1", "--port", "0"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.startswith(f"{name}: cannot listen on 192.0.2.1:0: ")
    assert done.stderr.count("\n") == 1


@pytest.mark.parametrize("name", sorted(COMMANDS))
def test_unknown_flag_is_a_usage_error(name):
    done = subprocess.run([*COMMANDS[name](), "--listen", "x"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert "unrecognized arguments: --listen x" in done.stderr


@pytest.mark.parametrize("package", ["pydantic", "qdrant_client"])
def test_vectordb_names_a_missing_package_and_the_install_command(package):
    # The package is made unimportable in the child, as in an environment
    # where `pip install kestrune` ran without the "vectordb" extra.
    code = (f"import sys; sys.modules[{package!r}] = None; "
            "from kestrune._local.vectordb_oracle import main; main([])")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == (
        f"kestrune-vectordb: the Python package '{package}' is missing; "
        "install it with: pip install 'kestrune[vectordb]'\n"
    )
