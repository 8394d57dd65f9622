"""Lock primitives: owners, lifetimes and the fencing-token sequence."""

from __future__ import annotations

import re

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


async def test_token_sequence(cache, observer, settings):
    owner, token = await cache.acquire_lock_with_token("index:r")
    assert token == 1 and UUID4.match(owner)
    assert observer.get("lock:index:r") == owner
    assert observer.ttl("lock:index:r") == settings.lock_ttl
    assert observer.get("lock_token:index:r") == "1" and observer.ttl("lock_token:index:r") == -1

    assert await cache.acquire_lock_with_token("index:r") is None  # refused: mints nothing
    assert observer.get("lock_token:index:r") == "1"

    assert await cache.release_lock("index:r", owner) is True
    owner2, token2 = await cache.acquire_lock_with_token("index:r", owner_id="mine", ttl_seconds=7)
    assert (owner2, token2) == ("mine", 2) and observer.ttl("lock:index:r") == 7

    observer.delete("lock:index:r")  # as if it expired
    assert (await cache.acquire_lock_with_token("index:r", owner_id=""))[1] == 3
    assert await cache.force_release_lock("index:r") is True
    assert await cache.force_release_lock("index:r") is False
    assert (await cache.acquire_lock_with_token("index:r", ttl_seconds=0))[1] == 4
    assert observer.ttl("lock:index:r") == settings.lock_ttl
    assert observer.get("lock_token:index:r") == "4"


async def test_plain_acquire_mints_no_token(cache, observer):
    assert await cache.acquire_lock("plain", owner_id="o1", ttl_seconds=9) == "o1"
    assert observer.exists("lock_token:plain") == 0 and observer.ttl("lock:plain") == 9
    assert await cache.acquire_lock("plain") is None
    assert await cache.release_lock("plain", "o1") is True
    assert UUID4.match(await cache.acquire_lock("plain"))
    await cache.force_release_lock("plain")
    assert (await cache.acquire_lock_with_token("plain"))[1] == 1


async def test_owner_checks_on_extend_release_and_ownership(cache, observer):
    owner, _ = await cache.acquire_lock_with_token("l", ttl_seconds=100)
    observer.expire("lock:l", 5)
    assert await cache.extend_lock("l", "someone-else") is False
    assert observer.ttl("lock:l") <= 5
    assert await cache.extend_lock("l", owner, ttl_seconds=50) is True
    assert 45 < observer.ttl("lock:l") <= 50
    assert await cache.release_lock("l", "someone-else") is False
    assert observer.get("lock:l") == owner
    assert await cache.is_locked("l") is True
    assert await cache.is_lock_owner("l", owner) is True
    assert await cache.is_lock_owner("l", "someone-else") is False
    assert await cache.release_lock("l", owner) is True
    assert await cache.release_lock("l", owner) is False  # gone already
    assert await cache.extend_lock("l", owner) is False
    assert await cache.is_locked("l") is False
    assert await cache.is_lock_owner("l", owner) is False


async def test_lock_info_and_listing(cache, observer):
    assert await cache.get_lock_info("index:none") is None
    observer.set("lock:index:forever", "x")  # no expiry: not reported
    assert await cache.get_lock_info("index:forever") is None
    owner, _ = await cache.acquire_lock_with_token("index:a", ttl_seconds=60)
    await cache.acquire_lock_with_token("index:b", owner_id="ob", ttl_seconds=30)
    await cache.acquire_lock_with_token("other", owner_id="oo")
    assert await cache.get_lock_info("index:a") == {"name": "index:a", "ttl_remaining": 60, "owner": owner}
    listed = await cache.list_locks()
    assert sorted((i["name"], i["owner"]) for i in listed) == [("index:a", owner), ("index:b", "ob")]
    assert all(list(i) == ["name", "ttl_remaining", "owner"] for i in listed)
    assert [i["name"] for i in await cache.list_locks("lock:oth*")] == ["other"]
    assert await cache.list_locks("lock:nothing*") == []
