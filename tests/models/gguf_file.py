"""A GGUF file as its metadata and tensors, edited and written back byte for byte.

gguf-py's writer refuses an empty array, which llama.cpp's own saver writes for a model without
classifier labels, so the files of llama.cpp's test-model writer are edited here: metadata
entries replaced, added or removed, and a tensor given another type (with bytes of its new size).

    g = Gguf("model.gguf")
    g.set("llama.rope.dimension_count", "u32", 15)
    g.retype("blk.0.attn_norm.weight", GGML_TYPES["f16"])
    g.write("edited.gguf")
"""
import functools
import os
import struct
import subprocess

SCALAR = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
KIND = {"u8": 0, "i8": 1, "u16": 2, "i16": 3, "u32": 4, "i32": 5, "f32": 6, "bool": 7, "str": 8, "arr": 9,
        "u64": 10, "i64": 11, "f64": 12}
STRING, ARRAY = 8, 9

# ggml's types: id, elements per block, bytes per block (ggml.c's type traits).
GGML_TYPES = {
    "f32": 0, "f16": 1, "q4_0": 2, "q4_1": 3, "q5_0": 6, "q5_1": 7, "q8_0": 8, "q8_1": 9, "q2_K": 10, "q3_K": 11,
    "q4_K": 12, "q5_K": 13, "q6_K": 14, "q8_K": 15, "iq2_xxs": 16, "iq2_xs": 17, "iq3_xxs": 18, "iq1_s": 19,
    "iq4_nl": 20, "iq3_s": 21, "iq2_s": 22, "iq4_xs": 23, "i8": 24, "i16": 25, "i32": 26, "i64": 27, "f64": 28,
    "iq1_m": 29, "bf16": 30, "tq1_0": 34, "tq2_0": 35, "mxfp4": 39,
}
BLOCKS = {0: (1, 4), 1: (1, 2), 2: (32, 18), 3: (32, 20), 6: (32, 22), 7: (32, 24), 8: (32, 34), 9: (32, 36),
          10: (256, 84), 11: (256, 110), 12: (256, 144), 13: (256, 176), 14: (256, 210), 15: (256, 292),
          16: (256, 66), 17: (256, 74), 18: (256, 98), 19: (256, 50), 20: (32, 18), 21: (256, 110), 22: (256, 82),
          23: (256, 136), 24: (1, 1), 25: (1, 2), 26: (1, 4), 27: (1, 8), 28: (1, 8), 29: (256, 56), 30: (1, 2),
          34: (256, 54), 35: (256, 66), 39: (32, 17)}


def nbytes(ggml_type, dims):
    block, size = BLOCKS[ggml_type]
    n = 1
    for d in dims:
        n *= d
    if dims and dims[0] % block:
        raise ValueError(f"a row of {dims[0]} does not hold whole blocks of {block}")
    return n // block * size


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        (value,) = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return value

    def text(self):
        n = self.take("<Q")
        raw = self.data[self.at:self.at + n]
        self.at += n
        return raw.decode("utf-8", "surrogateescape")

    def value(self, kind):
        if kind == STRING:
            return self.text()
        if kind == ARRAY:
            sub, n = self.take("<I"), self.take("<Q")
            if sub in SCALAR:
                fmt = SCALAR[sub]
                values = list(struct.unpack_from("<" + fmt[1] * n, self.data, self.at))
                self.at += struct.calcsize(fmt) * n
                return sub, values
            return sub, [self.value(sub) for _ in range(n)]
        return self.take(SCALAR[kind])


def _pack(kind, value):
    if kind == STRING:
        raw = value.encode("utf-8", "surrogateescape")
        return struct.pack("<Q", len(raw)) + raw
    if kind == ARRAY:
        sub, values = value
        head = struct.pack("<IQ", sub, len(values))
        if sub in SCALAR:
            return head + struct.pack("<" + SCALAR[sub][1] * len(values), *values)
        return head + b"".join(_pack(sub, v) for v in values)
    return struct.pack(SCALAR[kind], value)


class Gguf:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        r = _Reader(data)
        if r.take("<I") != 0x46554747:
            raise ValueError(f"{path} is not a GGUF file")
        self.version = r.take("<I")
        n_tensors, n_kv = r.take("<Q"), r.take("<Q")
        self.kv = {}
        for _ in range(n_kv):
            key = r.text()
            kind = r.take("<I")
            self.kv[key] = (kind, r.value(kind))
        infos = []
        for _ in range(n_tensors):
            name = r.text()
            dims = [r.take("<Q") for _ in range(r.take("<I"))]
            infos.append((name, dims, r.take("<I"), r.take("<Q")))
        align = self.alignment()
        start = (r.at + align - 1) // align * align
        # [name, dims, type, bytes]
        self.tensors = [[name, dims, t, data[start + off:start + off + nbytes(t, dims)]]
                        for name, dims, t, off in infos]

    def alignment(self):
        return self.kv.get("general.alignment", (4, 32))[1]

    def arch(self):
        return self.kv["general.architecture"][1]

    def get(self, key, default=None):
        return self.kv[key][1] if key in self.kv else default

    def set(self, key, kind, value):
        self.kv[key] = (KIND[kind], value)

    def set_array(self, key, kind, values):
        self.kv[key] = (ARRAY, (KIND[kind], list(values)))

    def remove(self, key):
        self.kv.pop(key, None)

    def tensor(self, name):
        for t in self.tensors:
            if t[0] == name:
                return t
        raise KeyError(name)

    def retype(self, name, ggml_type, data=None):
        """The tensor as `ggml_type`, holding `data` (random bytes of the new size when none)."""
        t = self.tensor(name)
        size = nbytes(ggml_type, t[1])
        t[2], t[3] = ggml_type, (data if data is not None else os.urandom(size))[:size]

    def write(self, path):
        align = self.alignment()
        out = bytearray(struct.pack("<IIQQ", 0x46554747, self.version, len(self.tensors), len(self.kv)))
        for key, (kind, value) in self.kv.items():
            out += _pack(STRING, key) + struct.pack("<I", kind) + _pack(kind, value)
        offset = 0
        for name, dims, t, raw in self.tensors:
            out += _pack(STRING, name) + struct.pack("<I", len(dims))
            out += b"".join(struct.pack("<Q", d) for d in dims) + struct.pack("<IQ", t, offset)
            offset += (len(raw) + align - 1) // align * align
        out += b"\0" * (-len(out) % align)
        for name, dims, t, raw in self.tensors:
            out += raw + b"\0" * (-len(raw) % align)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(out)
        os.replace(tmp, path)


def drop_unset(g):
    """`g` without the keys llama.cpp's saver writes at their unset values (epsilons of 0, no decoder
    start token, no pooling, ...), which a file of a model converted for llama.cpp leaves out."""
    for key in [k for k, (_, v) in g.kv.items() if k.endswith("epsilon") and v == 0]:
        g.remove(key)
    for key in ["decoder_start_token_id", "attention.group_norm_groups", "attention.compress_rope_freq_base",
                "kda.gate_lower_bound", "pooling_type"]:
        g.remove(g.arch() + "." + key)


@functools.cache
def arch_models():
    """The folder of the models of llama.cpp's own writer of test models (gen/, and vocab/ with real
    vocabularies), written once per set-up by scripts/make-arch-models, which prints it."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([os.path.join(root, "scripts", "make-arch-models")], check=True, capture_output=True,
                         text=True)
    return out.stdout.strip().splitlines()[-1]
