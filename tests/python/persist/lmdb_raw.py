"""Writes raw values into a checkpoint database file with liblmdb itself (through ctypes), as another
program might have: entries in the JSON form, entries in neither form, values the module would not write."""
import ctypes
import ctypes.util

_lib = ctypes.CDLL(ctypes.util.find_library("lmdb") or "liblmdb.so.0")
MDB_NOSUBDIR = 0x4000
MDB_CREATE = 0x40000


class _Val(ctypes.Structure):
    _fields_ = [("mv_size", ctypes.c_size_t), ("mv_data", ctypes.c_void_p)]


def _check(rc):
    if rc != 0:
        raise OSError(f"lmdb error {rc}")


def put_raw(path, key: bytes, value: bytes):
    env = ctypes.c_void_p()
    _check(_lib.mdb_env_create(ctypes.byref(env)))
    try:
        _check(_lib.mdb_env_set_maxdbs(env, 1))
        _check(_lib.mdb_env_open(env, str(path).encode(), MDB_NOSUBDIR, 0o644))
        txn = ctypes.c_void_p()
        _check(_lib.mdb_txn_begin(env, None, 0, ctypes.byref(txn)))
        dbi = ctypes.c_uint()
        _check(_lib.mdb_dbi_open(txn, b"checkpoints", MDB_CREATE, ctypes.byref(dbi)))
        kbuf = ctypes.create_string_buffer(key, len(key))
        vbuf = ctypes.create_string_buffer(value, len(value))
        k = _Val(len(key), ctypes.cast(kbuf, ctypes.c_void_p))
        v = _Val(len(value), ctypes.cast(vbuf, ctypes.c_void_p))
        _check(_lib.mdb_put(txn, dbi, ctypes.byref(k), ctypes.byref(v), 0))
        _check(_lib.mdb_txn_commit(txn))
    finally:
        _lib.mdb_env_close(env)
