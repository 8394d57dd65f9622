"""The `kestrune` command's entry point (the installed script).

`kestrune search` starts loading its local model before anything else of the
command is imported (argparse, logging, the event loop and the stores' modules
take tens of milliseconds; kestrune.model_load). The first argument is the
sub-command whenever the command line parser takes one: the only options
before it, --help and --version, end the command.

A search is one short pass whose objects nearly all live until the end: those
of the modules it imports. The cyclic collector would only scan them again and
again while they load; a search runs without it. Nor are they freed one by one
as the interpreter finalizes: once the threads are joined, every exit handler
has run and the output is flushed, the process just ends (`_end_search`).
"""

from __future__ import annotations

import sys


def run() -> None:
    import atexit
    import gc
    import os

    # The native core's model inference runs on an OpenMP team whose threads
    # would otherwise spin at every barrier: on a machine shared with the
    # servers and other work, spinning threads take the cores that the
    # slowest member of the team needs (measured: half the embedding
    # throughput under load). The command owns its process (and the servers
    # it starts), so it sets this before the native core loads its OpenMP
    # runtime, which reads it once; an explicit setting wins. A program that
    # imports the package keeps its own environment.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

    ended: list[int] = []
    loading = None
    if sys.argv[1:2] == ["search"]:
        gc.disable()
        # Registered before any module the command imports registers its
        # own: exit handlers run last registered first, so this one runs last.
        atexit.register(_end_search, ended)
        from kestrune import model_load

        try:
            loading = model_load.start("search")
        except Exception:  # noqa: BLE001 - met again, and reported, as the command runs
            pass
    from kestrune import cli

    try:
        args = cli.build_parser().parse_args()
    except BaseException:  # --help, or a command line that cannot work
        if loading is not None:
            loading.release()
        raise
    code = cli.execute(args, loading)
    ended.append(code)
    sys.exit(code)


def _end_search(ended: list[int]) -> None:
    import os

    if not ended:  # an error escaped (KESTRUNE_DEBUG): the interpreter's exit reports it
        return
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except Exception:  # noqa: BLE001 - the interpreter's exit meets it again and reports it as always
        return
    os._exit(ended[0])
