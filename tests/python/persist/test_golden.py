"""The golden MessagePack bytes the C++ encoder is held to are still what PyPI msgpack packs."""
import golden_records


def test_golden_file_matches_msgpack():
    assert golden_records.GOLDEN.read_text() == golden_records.render()


def test_worked_example_is_134_bytes():
    assert len(golden_records.packed()["example"]) == 134
