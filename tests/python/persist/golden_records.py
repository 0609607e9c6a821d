"""Checkpoint records in the MessagePack form, packed by PyPI `msgpack` (an independent implementation).

`python3 tests/python/persist/golden_records.py` rewrites tests/data/persist/golden.hex; the C++ encoder
test compares its output with that file, and test_golden.py checks the file still matches this script.
"""
import pathlib
import struct

import msgpack

HERE = pathlib.Path(__file__).resolve()
GOLDEN = HERE.parents[2] / "data" / "persist" / "golden.hex"

RUN_ID = bytes.fromhex("00112233445566778899aabbccddeeff")

def record(name, timestamp, state, events, metadata):
    # Keys in the record's field order; state, metadata and objects with keys in ascending byte order, as
    # the encoder writes them.
    return {
        "workflow_name": name,
        "run_id": RUN_ID,
        "timestamp": timestamp,
        "state": dict(sorted(state.items())),
        "pending_events": [{"event_type": t, "data": d} for t, d in events],
        "metadata": dict(sorted(metadata.items())),
    }

RECORDS = {
    # The worked example: "n" = 1, one event "E" with null data, empty metadata.
    "example": record("wf", "2024-05-06T07:08:09.123Z", {"n": 1}, [("E", None)], {}),
    "empty": record("", "2024-05-06T07:08:09Z", {}, [], {}),
    "numbers": record(
        "n" * 31,
        "2024-05-06T07:08:09.000001Z",
        {
            "u127": 127, "u128": 128, "u255": 255, "u256": 256, "u65535": 65535, "u65536": 65536,
            "u32max": 4294967295, "u64": 4294967296, "umax": 18446744073709551615,
            "m1": -1, "m32": -32, "m33": -33, "m128": -128, "m129": -129, "m32768": -32768, "m32769": -32769,
            "m2g": -2147483648, "m2g1": -2147483649, "min": -9223372036854775808,
            "f2": 2.0, "f15": 1.5, "fneg": -0.25, "t": True, "f": False, "nil": None,
        },
        [],
        {"k": "v" * 32},
    ),
    "nested": record(
        "w" * 32,
        "2024-05-06T07:08:09.123456780Z",
        {"obj": {"a": [1, {"a": None, "b": "x"}], "b": 2}, "s": "é" * 20, "long": "z" * 300},
        [("vornex::StartEvent", {"input": "hi"}), ("Tick", [1, 2, 3]), ("Big", list(range(20)))],
        {"m": {"nested": {"deeper": []}}},
    ),
    "leap": record("leap", "2016-12-31T23:59:60Z", {}, [], {}),
}

def packed():
    return {name: msgpack.packb(r, use_bin_type=True) for name, r in RECORDS.items()}

def render():
    return "".join(f"{name} {data.hex()}\n" for name, data in packed().items())

if __name__ == "__main__":
    GOLDEN.parent.mkdir(parents=True, exist_ok=True)
    GOLDEN.write_text(render())
