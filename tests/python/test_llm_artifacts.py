"""Artifact, Citation, ReasoningTrace and extract_inline_artifacts."""

import pytest

from vornex import Artifact, Citation, ReasoningTrace, extract_inline_artifacts

F = "```"


def shape(artifacts):
    return [(a.kind, a.content, a.language) for a in artifacts]


@pytest.mark.parametrize("text,expected", [
    ("", []),
    ("plain text with no fence", []),
    (f"{F}Mermaid\ngraph TD\n{F}", [("mermaid", "graph TD", None)]),
    (f"{F}JSON\n{{}}\n{F}", [("code_block", "{}", "JSON")]),
    (f"{F}\nx\n{F}", [("code_block", "x", None)]),
    (f"{F}py\n{F}", [("code_block", "", "py")]),
    (f"{F}  html \n<b>\n{F}", [("html", "<b>", None)]),
    (f"{F}tex\nx\r\n{F}", [("latex", "x\r", None)]),
    (f"{F}md\n# t\n{F}", [("markdown", "# t", None)]),
    # A closing fence must start a line; a fence never followed by a line feed opens nothing.
    (f"{F}py\nx {F}", []),
    (f"{F}py", []),
    # The second fence closes the first block; the scan resumes at b and the last fence never closes.
    (f"{F}a\nx\n{F}b\ny\n{F}", [("code_block", "x", "a")]),
    ("<svg></svg> text", [("svg", "<svg></svg>", None)]),
    ("<svg never closed", []),
    # Fenced blocks come first; an svg inside a fence is not found again.
    (f"<svg>raw</svg>\n{F}svg\n<svg>f</svg>\n{F}", [("svg", "<svg>f</svg>", None), ("svg", "<svg>raw</svg>", None)]),
])
def test_extract_inline_artifacts(text, expected):
    assert shape(extract_inline_artifacts(text)) == expected


def test_artifact_factories_and_getters():
    custom = Artifact.custom("chart", "x")
    assert (custom.kind, custom.custom_kind, custom.content, custom.metadata, repr(custom)) == (
        "custom", "chart", "x", {}, 'Artifact(kind="custom")')
    assert Artifact.custom("chart", "x", metadata=[1]).metadata == [1]
    md = Artifact.markdown("m")
    assert (md.metadata, md.title, md.custom_kind, md.language) == ({}, None, None, None)
    assert Artifact.json([1, 2]).content == [1, 2] and Artifact.json(None).content is None
    svg = Artifact.svg("<svg/>", title="t")
    assert (svg.kind, svg.title) == ("svg", "t")
    code = Artifact.code_block("print()", "python", "a.py")
    assert (code.kind, code.language, code.filename, repr(code)) == ("code_block", "python", "a.py",
                                                                     'Artifact(kind="code_block")')
    assert [Artifact.mermaid("m").kind, Artifact.html("h").kind, Artifact.latex("l").kind] == ["mermaid", "html", "latex"]
    with pytest.raises(TypeError):
        Artifact()


def test_citation():
    c = Citation(url="https://a")
    assert (c.title, c.snippet, c.start, c.end, c.document_id, c.metadata) == (None,) * 6
    assert repr(c) == 'Citation(url="https://a", title=None)'
    full = Citation(url="u", title='say "x"', snippet="s", start=0, end=18446744073709551615, document_id="d",
                    metadata={"b": 1, "a": 2})
    assert repr(full) == 'Citation(url="u", title=Some("say \\"x\\""))'
    assert (full.end, list(full.metadata)) == (18446744073709551615, ["a", "b"])
    with pytest.raises(OverflowError):
        Citation(url="u", start=-1)
    with pytest.raises(TypeError, match="^argument 'title': "):
        Citation(url="u", title=1)
    with pytest.raises(TypeError):
        Citation()


def test_reasoning_trace():
    r = ReasoningTrace(text="a" * 50, effort="high")
    assert repr(r) == 'ReasoningTrace(text="' + "a" * 40 + '", redacted=false, effort=Some("high"))'
    assert repr(ReasoningTrace(text="x\ny", redacted=True)) == 'ReasoningTrace(text="x\\ny", redacted=true, effort=None)'
    assert (r.text, r.signature, r.redacted, r.effort) == ("a" * 50, None, False, "high")
    with pytest.raises(TypeError, match="^argument 'redacted': "):
        ReasoningTrace(text="t", redacted=1)
