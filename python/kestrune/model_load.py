"""The local model of `kestrune search`, loaded on a thread while the command
goes on importing and connecting.

The entry point (kestrune.start) uses this module before the command's own
modules load, so it imports nothing at the top but os: what it needs it
imports once it knows the model is wanted."""

from __future__ import annotations

import os

# Environment variables set for this process's own use, not for the
# processes it starts.
PROCESS_ONLY_ENV: set[str] = set()


def start(command: str) -> ModelLoad | None:
    """For the commands that embed with the local model, makes sure it is
    there and (search) starts loading it."""
    from kestrune import embedded
    from kestrune.config import settings

    if command in ("index", "search", "watch") and embedded.provider(settings, embedded.wanted()) == "local":
        model = settings.local_embedding_model
        if not os.path.isfile(os.path.join(model, "model.safetensors")):
            from kestrune import local_model

            local_model.ensure(model)  # stops, naming the command that fetches it
        if command == "search":
            # As embedded.apply sets it once the servers answer: the services
            # made meanwhile must be the local ones.
            settings.embedding_provider = "local"
            return ModelLoad(model)
    return None


class ModelLoad:
    """The local model loaded on a thread while the command goes on importing
    and connecting, and then the embedding services made there too (the dense
    one embeds a probe, one more inference): the native core keeps one model
    per process and runs it without the GIL.

    No import runs on the thread: it loads the model in native code, then
    waits until the main thread has imported every module that making the
    services uses (`hand_over`), or tells it not to make them (`release`). The
    search waits for the thread (`made`) before it asks for a service. The
    thread is not a daemon, so that the interpreter never exits amid the load."""

    def __init__(self, model: str) -> None:
        import json
        import threading

        # A search embeds one short query, whose few-row products the native
        # core computes without the BLAS; and OpenBLAS's own threads, started
        # as it loads and idle between products, spin (sched_yield) for a
        # while, taking the cores that the command's own threads need
        # (measured on a busy machine: p50 184 -> 143 ms). It reads the
        # setting once, as it loads with the model (on the thread below), so
        # the setting stays for the command's run; an explicit one wins, and
        # the servers it starts do not inherit it (kestrune.embedded).
        if "OPENBLAS_NUM_THREADS" not in os.environ:
            os.environ["OPENBLAS_NUM_THREADS"] = "1"
            PROCESS_ONLY_ENV.add("OPENBLAS_NUM_THREADS")
        import kestrune_core_py

        self._go = threading.Event()
        self._make = None
        # A batch of no texts loads the model and runs no inference: the
        # service's probe is the model's first.
        request = json.dumps({"texts": [], "model": model})
        self._thread = threading.Thread(target=self._load, args=(kestrune_core_py, request),
                                        name="kestrune-model-load")
        self._thread.start()

    def _load(self, core, request: str) -> None:
        try:
            # The search's stores are reached over HTTP: the library and
            # those it needs are mapped here while the main thread imports
            # (mapping takes the loader's lock, not the GIL).
            core.load_http_library()
        except Exception:  # noqa: BLE001 - met again, and reported, at the first request
            pass
        try:
            core.local_embed_batch(request)
        except Exception:  # noqa: BLE001 - the search's own embedding reports it
            return
        self._go.wait()
        if self._make is not None:
            try:
                self._make()
            except Exception:  # noqa: BLE001 - made again, and reported, by the search
                pass

    def hand_over(self) -> None:
        import kestrune.featuregate  # noqa: F401 - the local service's constructor imports it
        from kestrune.embeddings import get_embedding_service
        from kestrune.sparse import get_sparse_service

        def make() -> None:
            get_embedding_service()
            # The sparse embedding's first call compiles its tokenizer's pattern.
            get_sparse_service().embed_single("test")

        self._make = make
        self._go.set()

    def release(self) -> None:
        self._go.set()

    async def made(self) -> None:
        # Mostly done by the time the search asks: then no hop to a thread.
        if self._thread.is_alive():
            import asyncio

            await asyncio.to_thread(self._thread.join)
