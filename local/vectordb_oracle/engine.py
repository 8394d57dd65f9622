"""Qdrant REST operations executed by the client library's local mode.

Request bodies are validated with the library's REST models (so a body the
server would reject is rejected here too), handed to ``QdrantLocal``, and the
answers are turned back into the JSON the REST API returns. Local mode keeps
only the vector layout of a collection; the rest of what a creation request
configures (optimizer, quantization, payload indices) is kept beside it so
that collection info reports it.
"""

from __future__ import annotations

import json
import os
import re
import threading
import warnings
from typing import Any

import pydantic
from qdrant_client.http import models as rest
from qdrant_client.local.qdrant_local import QdrantLocal

# Local mode warns about payload indices and large collections; the server
# has no user to show those to.
warnings.filterwarnings("ignore", category=UserWarning)

_EXTRAS_FILE = "kestrune_vectordb.json"
_NOT_FOUND = re.compile(r"^Collection (.+) not found$")
_EXISTS = re.compile(r"^Collection (.+) already exists$")
_BAD_ID = re.compile(r"^Point id (.+) is not a valid UUID$")
_ORDERINGS = ("weak", "medium", "strong")


class ApiError(Exception):
    """An error reply: HTTP status and the text of ``status.error``."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def _validate(model: type[pydantic.BaseModel], body: Any) -> Any:
    try:
        return model.model_validate(body if body is not None else {})
    except pydantic.ValidationError as e:
        first = e.errors()[0]
        where = ".".join(str(p) for p in first.get("loc", ()))
        raise ApiError(400, f"Format error in JSON body: {where}: {first.get('msg')}") from None


def _vector_json(vector: Any) -> Any:
    if isinstance(vector, pydantic.BaseModel):
        return vector.model_dump(mode="json", exclude_none=True)
    if isinstance(vector, dict):
        return {name: _vector_json(v) for name, v in vector.items()}
    if isinstance(vector, list):
        return [_vector_json(v) for v in vector]
    return vector


def _point_json(point: Any, scored: bool) -> dict:
    out: dict[str, Any] = {"id": point.id}
    if scored:
        out["version"] = point.version
        out["score"] = point.score
    if point.payload is not None:
        out["payload"] = point.payload
    if point.vector is not None:
        out["vector"] = _vector_json(point.vector)
    return out


_MAX_POINT_ID = 2**64 - 1


def _check_point_ids(ids: Any) -> None:
    """Integer ids are unsigned 64-bit numbers, as the server stores them; a
    negative or larger one is refused like a malformed UUID. Text ids are
    checked by local mode."""
    for point_id in ids or ():
        if isinstance(point_id, int) and not 0 <= point_id <= _MAX_POINT_ID:
            raise ApiError(
                400,
                f"Format error in JSON body: value {point_id} is not a valid point ID, "
                "valid values are either an unsigned integer or a UUID",
            )


def _selector(body: dict, model: type[pydantic.BaseModel]) -> Any:
    """The points a delete or payload request names: ids or a filter."""
    parsed = _validate(model, body)
    points = getattr(parsed, "points", None)
    if points is not None:
        _check_point_ids(points)
        return rest.PointIdsList(points=points)
    flt = getattr(parsed, "filter", None)
    if flt is not None:
        return rest.FilterSelector(filter=flt)
    raise ApiError(400, "Format error in JSON body: either points or filter is required")


class Engine:
    """One local-mode store. Local mode is not thread-safe: every call holds `lock`."""

    def __init__(self, data_dir: str | None) -> None:
        self.lock = threading.Lock()
        self.data_dir = data_dir
        self.local = QdrantLocal(data_dir or ":memory:", force_disable_check_same_thread=True)
        self.extras: dict[str, dict] = {}
        if data_dir and os.path.exists(self._extras_path()):
            with open(self._extras_path()) as f:
                self.extras = json.load(f)

    def close(self) -> None:
        with self.lock:
            self.local.close()

    # -- bookkeeping beside local mode ---------------------------------------

    def _extras_path(self) -> str:
        return os.path.join(self.data_dir or "", _EXTRAS_FILE)

    def _save_extras(self) -> None:
        if not self.data_dir:
            return
        tmp = self._extras_path() + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.extras, f)
        os.replace(tmp, self._extras_path())

    def _call(self, fn, *args, **kwargs) -> Any:
        """Runs one local-mode call, turning its errors into REST errors."""
        try:
            with self.lock:
                return fn(*args, **kwargs)
        except ApiError:
            raise
        except pydantic.ValidationError as e:
            raise ApiError(400, f"Format error in JSON body: {e.errors()[0].get('msg')}") from None
        except KeyError as e:
            raise ApiError(404, f"Not found: No point with id {e.args[0]} found") from None
        except ValueError as e:
            text = str(e)
            if m := _NOT_FOUND.match(text):
                raise ApiError(404, f"Not found: Collection `{m.group(1)}` doesn't exist!") from None
            if m := _EXISTS.match(text):
                raise ApiError(409, f"Wrong input: Collection `{m.group(1)}` already exists!") from None
            if m := _BAD_ID.match(text):
                raise ApiError(
                    400,
                    f"Format error in JSON body: value {m.group(1)} is not a valid point ID, "
                    "valid values are either an unsigned integer or a UUID",
                ) from None
            if "is invalid. Must be" in text:
                raise ApiError(422, f"Validation error in JSON body: [{text}]") from None
            if not text.startswith("Wrong input"):
                text = "Wrong input: " + text
            raise ApiError(400, text) from None

    @staticmethod
    def check_write_params(query: dict[str, str]) -> None:
        ordering = query.get("ordering")
        if ordering is not None and ordering not in _ORDERINGS:
            raise ApiError(400, f"Format error in query string: unknown ordering `{ordering}`")
        wait = query.get("wait")
        if wait is not None and wait not in ("true", "false"):
            raise ApiError(400, f"Format error in query string: invalid wait `{wait}`")

    # -- collections -----------------------------------------------------------

    def list_collections(self) -> dict:
        reply = self._call(self.local.get_collections)
        return {"collections": [{"name": c.name} for c in reply.collections]}

    def collection_exists(self, name: str) -> dict:
        return {"exists": self._call(self.local.collection_exists, name)}

    def collection_info(self, name: str) -> dict:
        info = self._call(self.local.get_collection, name)
        out = info.model_dump(mode="json", exclude_none=True)
        extra = self.extras.get(name, {})
        config = out.setdefault("config", {})
        if extra.get("quantization_config") is not None:
            config["quantization_config"] = extra["quantization_config"]
        if extra.get("optimizers_config"):
            config.setdefault("optimizer_config", {}).update(extra["optimizers_config"])
        if extra.get("hnsw_config"):
            config.setdefault("hnsw_config", {}).update(extra["hnsw_config"])
        schema = {}
        for field, entry in extra.get("payload_schema", {}).items():
            has_field = rest.Filter(must_not=[rest.IsEmptyCondition(is_empty=rest.PayloadField(key=field))])
            points = self._call(self.local.count, name, count_filter=has_field).count
            schema[field] = {**entry, "points": points}
        out["payload_schema"] = schema
        return out

    def create_collection(self, name: str, body: Any) -> bool:
        req = _validate(rest.CreateCollection, body)
        self._call(
            self.local.create_collection,
            name,
            vectors_config=req.vectors,
            sparse_vectors_config=req.sparse_vectors,
            metadata=req.metadata,
        )
        with self.lock:
            self.extras[name] = {
                "quantization_config": _dump(req.quantization_config),
                "optimizers_config": _dump(req.optimizers_config),
                "hnsw_config": _dump(req.hnsw_config),
                "payload_schema": {},
            }
            self._save_extras()
        return True

    def delete_collection(self, name: str) -> bool:
        existed = self._call(self.local.delete_collection, name)
        with self.lock:
            if self.extras.pop(name, None) is not None:
                self._save_extras()
        return existed

    def create_index(self, name: str, body: Any) -> dict:
        req = _validate(rest.CreateFieldIndex, body)
        self._call(self.local.create_payload_index, name, req.field_name, req.field_schema)
        schema = req.field_schema
        if isinstance(schema, pydantic.BaseModel):
            data_type = _dump(schema).get("type")
        else:
            data_type = getattr(schema, "value", schema)
        with self.lock:
            self.extras.setdefault(name, {}).setdefault("payload_schema", {})[req.field_name] = {
                "data_type": data_type
            }
            self._save_extras()
        return _update_result()

    # -- points ------------------------------------------------------------------

    def upsert(self, name: str, body: Any) -> dict:
        req = _validate(rest.PointsList, body)
        _check_point_ids(p.id for p in req.points)
        self._call(
            self.local.upsert,
            name,
            req.points,
            update_filter=req.update_filter,
            update_mode=req.update_mode,
        )
        return _update_result()

    def retrieve(self, name: str, body: Any) -> list:
        req = _validate(rest.PointRequest, body)
        _check_point_ids(req.ids)
        records = self._call(
            self.local.retrieve,
            name,
            req.ids,
            with_payload=req.with_payload if req.with_payload is not None else True,
            with_vectors=req.with_vector if req.with_vector is not None else False,
        )
        return [_point_json(r, scored=False) for r in records]

    def delete_points(self, name: str, body: Any) -> dict:
        selector = _selector(body, _DeleteBody)
        self._call(self.local.delete, name, selector)
        return _update_result()

    def set_payload(self, name: str, body: Any, overwrite: bool) -> dict:
        req = _validate(rest.SetPayload, body)
        selector = _selector(body, _DeleteBody)
        if overwrite:
            self._call(self.local.overwrite_payload, name, req.payload, selector)
        else:
            self._call(self.local.set_payload, name, req.payload, selector, key=req.key)
        return _update_result()

    def scroll(self, name: str, body: Any) -> dict:
        req = _validate(rest.ScrollRequest, body)
        _check_point_ids([req.offset])
        records, next_offset = self._call(
            self.local.scroll,
            name,
            scroll_filter=req.filter,
            limit=req.limit if req.limit is not None else 10,
            order_by=req.order_by,
            offset=req.offset,
            with_payload=req.with_payload if req.with_payload is not None else True,
            with_vectors=req.with_vector if req.with_vector is not None else False,
        )
        return {
            "points": [_point_json(r, scored=False) for r in records],
            "next_page_offset": next_offset,
        }

    def count(self, name: str, body: Any) -> dict:
        req = _validate(rest.CountRequest, body)
        return {"count": self._call(self.local.count, name, count_filter=req.filter).count}

    def query(self, name: str, body: Any) -> dict:
        req = _validate(rest.QueryRequest, body)
        reply = self._call(
            self.local.query_points,
            name,
            query=req.query,
            using=req.using,
            prefetch=req.prefetch,
            query_filter=req.filter,
            search_params=req.params,
            limit=req.limit if req.limit is not None else 10,
            offset=req.offset,
            with_payload=req.with_payload if req.with_payload is not None else False,
            with_vectors=req.with_vector if req.with_vector is not None else False,
            score_threshold=req.score_threshold,
            lookup_from=req.lookup_from,
        )
        return {"points": [_point_json(p, scored=True) for p in reply.points]}


class _DeleteBody(pydantic.BaseModel):
    """What delete and payload requests may name: point ids or a filter."""

    model_config = pydantic.ConfigDict(extra="ignore")
    points: list[rest.ExtendedPointId] | None = None
    filter: rest.Filter | None = None


def _dump(model: Any) -> Any:
    if model is None:
        return None
    return model.model_dump(mode="json", exclude_none=True)


def _update_result() -> dict:
    return {"operation_id": 0, "status": "completed"}
