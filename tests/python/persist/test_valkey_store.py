"""ValkeyCheckpointStore against the real redis-server."""
import asyncio
import json
import logging

import pytest

from vornex import CheckpointStore, PersistError, PersistedEvent, ValkeyCheckpointStore, WorkflowCheckpoint
from servers.redis import Client

RUN = "00112233-4455-6677-8899-aabbccddeeff"
KEY = "vornex:checkpoint:" + RUN


def checkpoint(name="wf", run_id=RUN, ts="2024-05-06T07:08:09Z", **kw):
    return WorkflowCheckpoint(name, run_id=run_id, timestamp=ts, **kw)


async def test_save_load_list_delete(redis_db):
    store = await ValkeyCheckpointStore.connect(redis_db.url())
    assert repr(store) == "ValkeyCheckpointStore(...)"
    assert not isinstance(store, CheckpointStore)
    assert await store.list() == []
    cp = checkpoint(state={"n": 1, "s": {"k": [1, None]}},
                    pending_events=[PersistedEvent("E", {"x": 1})], metadata={"m": True})
    assert await store.save(cp) is None
    loaded = await store.load("{" + RUN.upper() + "}")
    assert loaded.workflow_name == "wf" and loaded.state["n"] == 1
    assert loaded.state["s"] == {"k": [1, None]}
    await store.save(checkpoint(name="second"))
    await store.save(checkpoint(name="newer", run_id="ffffffff-0000-4000-8000-000000000000", ts="2025-01-01T00:00:00Z"))
    assert [c.workflow_name for c in await store.list()] == ["newer", "second"]
    client = Client(redis_db.port)
    assert client.call("TTL", KEY) == -1
    assert await store.delete(RUN) is None
    assert await store.load(RUN) is None
    assert await store.delete(RUN) is None
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        store.load("abc")
    with pytest.raises(TypeError):
        ValkeyCheckpointStore()
    with pytest.raises(TypeError):
        type("Sub", (ValkeyCheckpointStore,), {})


async def test_ttl_json_form_and_malformed_entries(redis_db, caplog):
    store = await ValkeyCheckpointStore.connect(url=redis_db.url(), ttl_seconds=3600)
    await store.save(checkpoint())
    client = Client(redis_db.port)
    assert 3590 <= client.call("TTL", KEY) <= 3600
    other = "11111111-2222-4333-8444-555555555555"
    client.call("SET", "vornex:checkpoint:" + other, json.dumps(
        {"workflow_name": "j", "run_id": other, "timestamp": "2023-01-01T00:00:00Z", "state": {},
         "pending_events": [], "metadata": {}}))
    client.call("SET", "vornex:checkpoint:broken", "not a checkpoint")
    assert (await store.load(other)).workflow_name == "j"
    assert sorted(c.workflow_name for c in await store.list()) == ["j", "wf"]  # the broken one skipped
    client.call("SET", "vornex:checkpoint:" + "22222222-2222-4333-8444-555555555555", "garbage")
    with pytest.raises(PersistError, match="^serialization error: "):
        await store.load("22222222-2222-4333-8444-555555555555")
    zero = await ValkeyCheckpointStore.connect(redis_db.url(), ttl_seconds=0)
    with pytest.raises(PersistError, match="^redis error: "):
        await zero.save(checkpoint())
    with pytest.raises(OverflowError):
        ValkeyCheckpointStore.connect(redis_db.url(), ttl_seconds=-1)
    with pytest.raises(TypeError, match="ttl_seconds"):
        ValkeyCheckpointStore.connect(redis_db.url(), ttl_seconds=1.5)


async def test_many_concurrent_saves_share_one_connection(redis_db):
    store = await ValkeyCheckpointStore.connect(redis_db.url(3))
    ids = [f"{i:08x}-0000-4000-8000-000000000000" for i in range(200)]
    await asyncio.gather(*[store.save(checkpoint(name=f"w{i}", run_id=r)) for i, r in enumerate(ids)])
    assert len(await store.list()) == 200
    assert (await store.load(ids[17])).workflow_name == "w17"


@pytest.mark.parametrize("url, message", [
    ("plain words", "redis error: failed to parse URL: Redis URL did not parse"),
    ("redis://127.0.0.1:1", "redis error: failed to connect to 127.0.0.1:1: Connection refused"),
])
async def test_connect_failures(url, message):
    pending = ValkeyCheckpointStore.connect(url)
    with pytest.raises(PersistError) as info:
        await pending
    assert str(info.value) == message


async def test_tls(redis_server, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", redis_server.certs["ca"])
    store = await ValkeyCheckpointStore.connect(redis_server.tls_url("localhost"))
    await store.save(checkpoint(run_id="33333333-2222-4333-8444-555555555555"))
    assert (await store.load("33333333-2222-4333-8444-555555555555")).workflow_name == "wf"


async def test_a_dropped_connection_is_opened_again(redis_db):
    store = await ValkeyCheckpointStore.connect(redis_db.url())
    await store.save(checkpoint())
    Client(redis_db.port).call("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
    assert (await store.load(RUN)).workflow_name == "wf"
