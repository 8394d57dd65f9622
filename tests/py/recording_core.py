"""A recorder in front of the real native core, for tests that check which
native calls a module makes (and, rarely, what a malformed reply does)."""

from __future__ import annotations


class RecordingCore:
    """Stands in for kestrune_core_py: forwards every call to the real native
    core and records (name, args, thread name). `replies[name]` replaces the
    native reply text of one function."""

    def __init__(self, real):
        self._real = real
        self.calls: list[tuple[str, tuple, str]] = []
        self.replies: dict[str, str] = {}

    def __getattr__(self, name):
        import threading

        fn = getattr(self._real, name)

        def call(*args):
            self.calls.append((name, args, threading.current_thread().name))
            if name in self.replies:
                return self.replies[name]
            return fn(*args)

        return call

    def names(self) -> list[str]:
        return [c[0] for c in self.calls]
