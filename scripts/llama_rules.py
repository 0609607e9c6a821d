"""Derives from the pinned llama.cpp sources what the GGUF check needs to know of them, and writes it
as C++ tables (src/local/gguf/llama_rules.inc): which metadata keys each architecture's loader reads
(and whether it requires them), which tensor names llama.cpp loads and the operation each weight
feeds, and which weight types ggml's CPU kernels take for the operations that are not dot products.

    scripts/derive-llama-rules            # rewrite the tables from the sources scripts/build-llama fetched
    scripts/derive-llama-rules --check    # fail when the committed tables differ from the sources

The tables are committed, so that a build needs no parsing; the check (a ctest) fails when the
pinned sources change under them."""
import argparse
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "src", "local", "gguf", "llama_rules.inc")


def llama_dir():
    with open(os.path.join(ROOT, "cmake", "llama.cmake")) as f:
        version = re.search(r"llama\.cpp-([0-9.]+)", f.read()).group(1)
    deps = os.environ.get("VORNEX_DEPS_DIR", os.path.expanduser("~/.cache/vornex-deps"))
    return os.path.join(deps, "llama.cpp-" + version, "src"), version


def code_of(text):
    """The text with comments and string contents blanked (lengths and line breaks kept), so that
    braces and calls are found in code only."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def body_at(code, open_brace):
    """The text between the brace at `open_brace` and its match."""
    depth, i = 0, open_brace
    while True:
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return code[open_brace + 1:i]
        i += 1


def function_bodies(code, name_pattern):
    """Bodies of the function definitions whose qualified name matches `name_pattern`."""
    for m in re.finditer(r"\b(" + name_pattern + r")\s*\([^;{]*\)\s*(?:const\s*)?\{", code):
        yield m.group(1), body_at(code, m.end() - 1)


def string_map(text, name):
    """A `static const std::map<K, const char *> NAME = { { K, "v" }, ... }` table as a dict."""
    start = text.index(name + " = {")
    block = body_at(text, text.index("{", start))
    return dict(re.findall(r"\{\s*(\w+)\s*,\s*\"([^\"]*)\"\s*\}", block))


def reads_in(code):
    """The keys a loader body reads: {LLM_KV_*: required}."""
    out = {}
    for m in re.finditer(r"\bml\.(get_key_or_arr|get_key|get_arr_n|get_arr)\(\s*(LLM_KV_\w+)", code):
        # The call's arguments up to its closing parenthesis.
        depth, i = 1, m.end()
        while depth:
            depth += {"(": 1, ")": -1}.get(code[i], 0)
            i += 1
        args = [a.strip() for a in code[m.end():i - 1].split(",")]
        wanted = {"get_key": 2, "get_key_or_arr": 3, "get_arr": 2, "get_arr_n": 2}[m.group(1)]
        required = not (len(args) > wanted and args[wanted] == "false")
        out[m.group(2)] = out.get(m.group(2), False) or required
    return out


# What llama.cpp's names for hyper-parameters read, as metadata keys ("%s." the architecture):
# the accessors of llama_hparams and the members of a graph's context, which the loader fills from
# these keys. A name of the model's own (hparams.n_hrm_h_cycles) is found where its loader reads it.
ACCESSORS = {
    "n_embd": ["%s.embedding_length"],
    "n_layer": ["%s.block_count"],
    "n_layer_all": ["%s.block_count"],
    "n_head": ["%s.attention.head_count"],
    "n_head_kv": ["%s.attention.head_count_kv"],
    "n_gqa": ["%s.attention.head_count", "%s.attention.head_count_kv"],
    "n_embd_head_k": ["%s.attention.key_length"],
    "n_embd_head_v": ["%s.attention.value_length"],
    "n_embd_head_k_full": ["%s.attention.key_length"],
    "n_embd_head_v_full": ["%s.attention.value_length"],
    "n_embd_head_k_swa": ["%s.attention.key_length_swa"],
    "n_embd_head_v_swa": ["%s.attention.value_length_swa"],
    "n_embd_k_gqa": ["%s.attention.key_length", "%s.attention.head_count_kv"],
    "n_embd_v_gqa": ["%s.attention.value_length", "%s.attention.head_count_kv"],
    "n_rot": ["%s.rope.dimension_count"],
    "n_rot_full": ["%s.rope.dimension_count"],
    "n_rot_swa": ["%s.rope.dimension_count_swa"],
    "n_ff": ["%s.feed_forward_length"],
    "n_expert": ["%s.expert_count"],
    "n_expert_used": ["%s.expert_used_count"],
    "n_expert_used_max": ["%s.expert_used_count"],
    "n_ctx_train": ["%s.context_length"],
    "n_ctx_orig": ["%s.rope.scaling.original_context_length"],
    "freq_base": ["%s.rope.freq_base"],
    "norm_eps": ["%s.attention.layer_norm_epsilon"],
    "norm_rms_eps": ["%s.attention.layer_norm_rms_epsilon"],
}


def derive():
    src, version = llama_dir()
    lib = os.path.join(src, "src")
    arch_text = open(os.path.join(lib, "llama-arch.cpp")).read()
    arch_names = string_map(arch_text, "LLM_ARCH_NAMES")
    kv_names = string_map(arch_text, "LLM_KV_NAMES")
    tensor_names = string_map(arch_text, "LLM_TENSOR_NAMES")
    infos_block = body_at(arch_text, arch_text.index("{", arch_text.index("LLM_TENSOR_INFOS = {")))
    tensor_ops = dict(re.findall(r"\{\s*(LLM_TENSOR_\w+)\s*,\s*\{\s*\w+\s*,\s*GGML_OP_(\w+)\s*\}\s*\}", infos_block))

    model_code = code_of(open(os.path.join(lib, "llama-model.cpp")).read())
    mapping = body_at(model_code, model_code.index("{", model_code.index("llama_model_mapping(")))
    arch_class = {}
    pending = []
    for m in re.finditer(r"case\s+(LLM_ARCH_\w+)\s*:|return\s+new\s+(llama_model_\w+)\s*\(", mapping):
        if m.group(1):
            pending.append(m.group(1))
        else:
            for a in pending:
                arch_class[a] = m.group(2)
            pending = []

    header = code_of(open(os.path.join(lib, "models", "models.h")).read())
    parent = dict(re.findall(r"struct\s+(llama_model_\w+)\s*:\s*public\s+(llama_model_\w+)", header))

    # Each class's own loader body, from the model files, and the code of those files.
    loaders, class_code, class_files = {}, {}, {}
    for path in sorted(glob.glob(os.path.join(lib, "models", "*.cpp"))):
        code = code_of(open(path).read())
        for cls in set(re.findall(r"\b(llama_model_\w+)::", code)):
            class_code[cls] = class_code.get(cls, "") + code
            class_files.setdefault(cls, []).append(os.path.relpath(path, src))
        # Every method of the class: the tensor loader reads some keys too (the vocabulary's size).
        for name, body in function_bodies(code, r"llama_model_\w+::\w+"):
            loaders[name.split("::")[0]] = loaders.get(name.split("::")[0], "") + "\n" + body

    # The common loader: what every architecture reads, and the blocks it reads for some only.
    common = next(b for n, b in function_bodies(model_code, r"llama_model_base::load_hparams"))
    common = common[:common.index("load_arch_hparams(ml)")]
    only = {}  # LLM_ARCH_* -> reads of a block `if (arch == LLM_ARCH_X ...)`
    for m in re.finditer(r"if\s*\(\s*((?:arch\s*==\s*LLM_ARCH_\w+\s*(?:\|\|\s*)?)+)\)\s*\{", common):
        block = body_at(common, m.end() - 1)
        for arch in re.findall(r"LLM_ARCH_\w+", m.group(1)):
            only.setdefault(arch, {}).update(reads_in(block))
        common = common.replace(block, " " * len(block), 1)
    common_reads = reads_in(common)
    swa_reads = reads_in(next(b for n, b in function_bodies(model_code, r"llama_model_base::load_swa_pattern")))

    def class_reads(cls, seen=()):
        body = loaders.get(cls, "")
        reads = reads_in(body)
        if "load_swa_pattern(" in body:
            for k, v in swa_reads.items():
                reads[k] = reads.get(k, False) or v
        for called in re.findall(r"\b(llama_model_\w+)::load_arch_hparams\s*\(", body):
            if called not in seen:
                for k, v in class_reads(called, seen + (cls,)).items():
                    reads[k] = reads.get(k, False) or v
        return reads

    archs = []
    for enum, name in sorted(arch_names.items(), key=lambda kv: kv[1]):
        cls = arch_class.get(enum)
        if cls is None:
            continue
        reads = {}
        for k, v in only.get(enum, {}).items():
            reads[k] = reads.get(k, False) or v
        for k, v in class_reads(cls).items():
            reads[k] = reads.get(k, False) or v
        keys = sorted((kv_names[k], v) for k, v in reads.items() if k in kv_names)
        # The MoE graph takes the gating function the file names (and stops at one it does not
        # know), unless the loader puts one of its own for 0.
        lineage = [cls]
        while lineage[-1] in parent and parent[lineage[-1]] not in lineage:
            lineage.append(parent[lineage[-1]])
        graph_code = "".join(class_code.get(c, "") for c in lineage)
        for c in lineage:
            for n, b in function_bodies(graph_code, c + r"::load_arch_hparams"):
                graph_code = graph_code.replace(b, "")
        gating = None
        if "LLM_KV_EXPERT_GATING_FUNC" in reads:
            gating = ("expert_gating_func" in graph_code,
                      "LLAMA_EXPERT_GATING_FUNC_TYPE_NONE" in loaders.get(cls, ""))
        files = sorted({f for c in lineage for f in class_files.get(c, [])})
        archs.append((name, cls, keys, gating, files))

    # Tensor names as llama.cpp writes them ("blk.%d.attn_q"), with the operation each feeds.
    tensors = sorted((tensor_names[t], op) for t, op in tensor_ops.items() if t in tensor_names)

    # Where llama.cpp asserts or aborts while it loads a model or builds its graph: the keys whose
    # values the assertion reads, for a refusal that names them.
    member_keys = {}  # hparams member or loader local -> keys
    for path in [os.path.join(lib, "llama-model.cpp"), os.path.join(lib, "llama-model-saver.cpp")] + \
            sorted(glob.glob(os.path.join(lib, "models", "*.cpp"))):
        code = code_of(open(path).read())
        for m in re.finditer(r"\bml\.(?:get_key_or_arr|get_key|get_arr_n|get_arr)\(\s*(LLM_KV_\w+)\s*,\s*(?:hparams\.)?(\w+)"
                             r"|\badd_kv\(\s*(LLM_KV_\w+)\s*,\s*hparams\.(\w+)", code):
            kv, member = (m.group(1), m.group(2)) if m.group(1) else (m.group(3), m.group(4))
            if kv in kv_names:
                member_keys.setdefault(member, set()).add(kv_names[kv])
    sites = []
    site_files = [os.path.join(lib, "llama-model.cpp")] + sorted(glob.glob(os.path.join(lib, "models", "*.cpp")))
    for path in site_files:
        raw = open(path).read()
        code = code_of(raw)
        rel = os.path.relpath(path, src)
        functions = [(m.start(), m.end() - 1) for m in
                     re.finditer(r"\)\s*(?:const\s*)?(?::[^;{]*)?\{", code)]
        # Of the common code, the loader of hyper-parameters only.
        span = (0, len(code))
        if path.endswith("llama-model.cpp"):
            at = code.index("{", re.search(r"void\s+llama_model_base::load_hparams\s*\(", code).end())
            span = (at, at + len(body_at(code, at)))
        for m in re.finditer(r"\bGGML_(ASSERT|ABORT)\s*\(", code):
            if not span[0] <= m.start() < span[1]:
                continue
            line = code.count("\n", 0, m.start()) + 1
            depth, i = 1, m.end()
            while depth and i < len(code):
                depth += {"(": 1, ")": -1}.get(code[i], 0)
                i += 1
            expr = code[m.end():i - 1]
            # The enclosing function: the nearest body opening before the site that still holds it.
            start = 0
            for a, b in functions:
                if a < m.start():
                    try:
                        body = body_at(code, b)
                    except IndexError:
                        continue
                    if b + len(body) + 1 > m.start():
                        start = b
            scope = code[start:m.start()]
            keys, seen = [], set()

            def resolve(text, depth=0):
                for name in re.findall(r"[A-Za-z_]\w*", text):
                    if name in seen:
                        continue
                    seen.add(name)
                    for key in ACCESSORS.get(name) or sorted(member_keys.get(name, [])):
                        if key not in keys:
                            keys.append(key)
                    if depth < 3:
                        d = list(re.finditer(r"\b" + name + r"\s*=(?!=)\s*([^;]*);", scope))
                        if d:
                            resolve(d[-1].group(1), depth + 1)
            resolve(expr)
            if keys:
                sites.append((rel, line, keys))

    # Keys of an architecture's own that its code divides by (an integer division by 0 ends the
    # process, no assertion first): from its model files, the divisor's name resolved through the
    # locals of its function to what the loader reads it from.
    divisors = {}
    for name, cls, keys, gating, files in archs:
        # The architecture's own keys and what the common loader reads for every one of them, but
        # the expert counts: only expert layers divide by them, which a model without experts has
        # none of (and the check bounds them where there are experts).
        own = {k for k, _ in keys} | {kv_names[k] for k in common_reads
                                      if k in kv_names and k not in ("LLM_KV_EXPERT_COUNT", "LLM_KV_EXPERT_USED_COUNT")}
        found = set()
        for rel in files:
            code = code_of(open(os.path.join(src, rel)).read())
            for m in re.finditer(r"(?<![/*])[/%]\s*\(?\s*((?:hparams\.)?[A-Za-z_]\w*)(?:\(\))?", code):
                ident = m.group(1).split(".")[-1]
                scope = code[:m.start()]
                names, seen = [ident], set()
                while names:
                    n = names.pop()
                    if n in seen:
                        continue
                    seen.add(n)
                    for key in ACCESSORS.get(n) or sorted(member_keys.get(n, [])):
                        if key in own:
                            found.add(key)
                    d = list(re.finditer(r"\b" + n + r"\s*=(?!=)\s*([^;]*);", scope))
                    if d and len(seen) < 8:
                        names += [x.split(".")[-1] for x in re.findall(r"(?:hparams\.)?[A-Za-z_]\w*", d[-1].group(1))]
        if found:
            divisors[name] = sorted(found)

    # The weight types the CPU backend's row gather takes (every other one stops the process).
    ops_code = code_of(open(os.path.join(src, "ggml", "src", "ggml-cpu", "ops.cpp")).read())
    get_rows = next(b for n, b in function_bodies(ops_code, r"void\s+ggml_compute_forward_get_rows"))
    get_rows_types = [t for t in re.findall(r"case\s+GGML_TYPE_(\w+)\s*:", get_rows)]
    common = sorted((kv_names[k], v) for k, v in common_reads.items() if k in kv_names)
    return version, common, archs, tensors, get_rows_types, sites, divisors


def render(version, common, archs, tensors, get_rows_types, sites, divisors):
    out = [
        "// Generated by scripts/derive-llama-rules from the llama.cpp sources of llama-cpp-python " + version + ";",
        "// do not edit: run the script after a change of the pinned version.",
        "",
        "// What the loader reads of every architecture: the key (\"%s.\" stands for the",
        "// architecture's name) and whether the loader requires it.",
        "inline constexpr KeyRead kCommonReads[] = {",
    ]
    for key, required in common:
        out.append(f'    {{"{key}", {"true" if required else "false"}}},')
    out += ["};", "", "/// What each architecture's own loader reads besides.", "inline constexpr KeyRead kReads[] = {"]
    for name, cls, keys, gating, files in archs:
        for key, required in keys:
            out.append(f'    {{"{key}", {"true" if required else "false"}}},')
    out.append("};")
    out.append("")
    out.append("/// Each architecture llama.cpp loads, with its span of kReads.")
    out.append("inline constexpr ArchReads kArchReads[] = {")
    start = 0
    for name, cls, keys, gating, files in archs:
        out.append(f'    {{"{name}", {start}, {len(keys)}}},')
        start += len(keys)
    out.append("};")
    out.append("")
    out.append("/// The architectures whose MoE graph takes the gating function the file names, and whether")
    out.append("/// the loader puts one of its own in place of 0.")
    out.append("inline constexpr ArchGating kArchGating[] = {")
    for name, cls, keys, gating, files in archs:
        if gating and gating[0]:
            out.append(f'    {{"{name}", {"true" if gating[1] else "false"}}},')
    out.append("};")
    out.append("")
    out.append("/// Keys of an architecture's own that its code divides by.")
    out.append("inline constexpr ArchDivisors kArchDivisors[] = {")
    for name, keys in sorted(divisors.items()):
        out.append(f'    {{"{name}", "' + " ".join(keys) + '"},')
    out.append("};")
    out.append("")
    out.append("/// The tensors llama.cpp loads by name (\"%d\" a block's or an expert's number) and the")
    out.append("/// operation each weight feeds (a bias, the suffix \"bias\", feeds an addition).")
    out.append("inline constexpr TensorUse kTensorUses[] = {")
    for name, op in tensors:
        out.append(f'    {{"{name}", GGML_OP_{op}}},')
    out.append("};")
    out.append("")
    out.append("/// Where llama.cpp asserts while it loads a model or builds its graph (\"src/<file>\", line),")
    out.append("/// and the keys the assertion reads, which its refusal names.")
    out.append("inline constexpr AssertSite kAssertSites[] = {")
    for rel, line, keys in sites:
        out.append(f'    {{"{rel}", {line}, "' + " ".join(keys) + '"},')
    out.append("};")
    out.append("")
    out.append("/// The weight types the CPU backend's row gather (GGML_OP_GET_ROWS) takes.")
    out.append("inline constexpr ggml_type kGetRowsTypes[] = {")
    out.append("    " + ", ".join("GGML_TYPE_" + t for t in get_rows_types) + ",")
    out.append("};")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    text = render(*derive())
    if args.check:
        with open(OUT) as f:
            if f.read() != text:
                sys.exit("llama_rules.inc differs from what the pinned llama.cpp sources give: "
                         "run scripts/derive-llama-rules")
        print("llama rules: as the sources give")
        return
    with open(OUT, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
