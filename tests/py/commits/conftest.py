"""A small real history, a graph store of its own per test, the local embedding
provider, and a recorder in front of the native core."""

from __future__ import annotations

import logging
import os
import subprocess
import sys

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from native_core.gitrepo import GitRepo
from recording_core import RecordingCore

LOGGER = "kestrune.git.commits"


class HistoryRepo(GitRepo):
    def commit_as(self, message: bytes, *, author: str, email: str, encoding: str = "UTF-8") -> str:
        """Commits everything with a raw message and the given author."""
        self.clock += 3600
        self.git("add", "-A")
        msg = self.path.parent / f"msg-{self.clock}"
        msg.write_bytes(message)
        env = {**os.environ, "GIT_AUTHOR_NAME": author, "GIT_AUTHOR_EMAIL": email,
               "GIT_COMMITTER_NAME": author, "GIT_COMMITTER_EMAIL": email,
               "GIT_AUTHOR_DATE": f"{self.clock} +0000", "GIT_COMMITTER_DATE": f"{self.clock} +0000",
               "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1"}
        subprocess.run(["git", "-c", f"i18n.commitEncoding={encoding}", "commit", "-q", "-F", str(msg)],
                       cwd=self.path, env=env, check=True, capture_output=True)
        return self.head()


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """Seven commits, newest first in `order`:
    root (add a.py, b.py) -> modify a.py -> rename b.py to lib/b.py -> feature.py on a branch |
    a Latin-1 message on main -> merge -> a commit whose author has no e-mail."""
    repo = HistoryRepo(tmp_path_factory.mktemp("commits") / "history")
    c = {}
    repo.write("a.py", "def a():\n    return 1\n")
    repo.write("b.py", "def b():\n    return 2\n")
    c["root"] = repo.commit("Add a and b\n\nThe first commit.")
    repo.write("a.py", "def a():\n    return 10\n")
    c["modify"] = repo.commit("  Modify a  \n")
    (repo.path / "lib").mkdir()
    repo.git("mv", "b.py", "lib/b.py")
    c["rename"] = repo.commit("Move b into lib")
    repo.git("checkout", "-q", "-b", "feature")
    repo.write("feature.py", "FEATURE = True\n")
    c["feature"] = repo.commit("Feature work")
    repo.git("checkout", "-q", "main")
    repo.write("a.py", "def a():\n    return 11\n")
    c["latin1"] = repo.commit_as("Caf\xe9 cr\xe8me fix".encode("latin-1"), author="Zo\xe9", email="zoe@example.org",
                                 encoding="ISO-8859-1")
    repo.clock += 3600
    repo.git("merge", "-q", "--no-ff", "-m", "Merge feature", "feature")
    c["merge"] = repo.head()
    repo.write("lib/b.py", "def b():\n    return 3\n")
    c["nomail"] = repo.commit_as(b"Tweak b without an address", author="No Mail", email="")
    order = ["nomail", "merge", "latin1", "feature", "rename", "modify", "root"]
    assert repo.git("log", "--format=%H").split() == [c[k] for k in order]
    return repo, c, order


@pytest.fixture
def native(monkeypatch):
    """The real native core behind a recorder, where the module imports it."""
    import kestrune_core_py

    recorder = RecordingCore(kestrune_core_py)
    monkeypatch.setitem(sys.modules, "kestrune_core_py", recorder)
    return recorder


@pytest.fixture
def local_embeddings(settings, monkeypatch):
    """The local dense provider, made afresh for the test."""
    import kestrune.embeddings as embeddings

    settings.embedding_provider = "local"
    monkeypatch.setattr(embeddings, "_embedding_service", None)
    return embeddings


@pytest.fixture
def graph(arango_settings, local_embeddings, monkeypatch):  # noqa: F811
    """The process-wide graph store on a database of this test's own."""
    import kestrune.storage.arango as arango_module

    monkeypatch.setattr(arango_module, "_arango_client", None)
    client = arango_module.get_arango()
    yield client
    client.close()


@pytest.fixture
def processor(history, graph):
    from kestrune.git.commits import CommitProcessor

    repo, _, _ = history
    return CommitProcessor(repo.path, "hist")


@pytest.fixture
def log_lines(caplog):
    """Messages of the commits module at `level` and up, read after the call."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def read(level: int = logging.INFO) -> list[str]:
        return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]

    return read
