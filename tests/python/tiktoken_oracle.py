"""PyPI tiktoken as an independent oracle, built offline.

The rank data is read straight from the npm package tarball (not from the files our build
converts), and each encoding's split pattern and special tokens come from tiktoken's own
constructors, whose downloads are replaced by that data. Nothing touches the network.
"""
import base64
import functools
import io
import json
import os
import tarfile

TARBALL = os.path.join(os.path.expanduser("~"), ".cache", "vornex-deps", "npm", "tiktoken-1.0.22.tgz")

ENCODINGS = ["gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base", "o200k_harmony"]


def available():
    try:
        import tiktoken  # noqa: F401
    except ImportError:
        return False
    return os.path.exists(TARBALL)


@functools.cache
def _ranks(file_name):
    with tarfile.open(TARBALL, "r:gz") as tar:
        doc = json.load(tar.extractfile(f"package/encoders/{file_name}.json"))
    ranks = {}
    for segment in doc["bpe_ranks"].split("\n"):
        if not segment:
            continue
        _, first, *tokens = segment.split(" ")
        for offset, token in enumerate(tokens):
            ranks[base64.b64decode(token)] = int(first) + offset
    return ranks


@functools.cache
def encoding(name):
    import tiktoken
    import tiktoken_ext.openai_public as public

    def load(url, expected_hash=None):
        return _ranks(os.path.basename(url).split(".")[0])

    saved = public.load_tiktoken_bpe, public.data_gym_to_mergeable_bpe_ranks
    public.load_tiktoken_bpe = load
    public.data_gym_to_mergeable_bpe_ranks = lambda **kw: _ranks("r50k_base")
    try:
        encoding_args = public.ENCODING_CONSTRUCTORS[name]()
    finally:
        public.load_tiktoken_bpe, public.data_gym_to_mergeable_bpe_ranks = saved
    return tiktoken.Encoding(**encoding_args)
