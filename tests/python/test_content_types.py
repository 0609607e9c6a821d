"""Content kinds, handles, content-reference schemas and the media content classes."""

import ctypes
import pathlib

import pytest

import vornex as vx

K = vx.ContentKind


def test_content_kind_members_and_comparisons():
    assert repr(K.ThreeDModel) == "ContentKind.three_d_model"
    assert str(K.Image) == "image" and K.Image.name_str == "image"
    assert int(K.Other) == 10
    assert K.Cad == 5 and K.Cad != 4 and K.Audio != "audio"
    assert K.from_str("three_d_model") is K.ThreeDModel
    with pytest.raises(ValueError, match=r"unknown content kind: 'Image'"):
        K.from_str("Image")
    with pytest.raises(TypeError):
        hash(K.Image)
    with pytest.raises(TypeError):
        K.Image < K.Audio
    with pytest.raises(TypeError):
        K()


@pytest.mark.parametrize(
    "mime, kind",
    [("IMAGE/PNG", K.Image), ("text/xml", K.Code), ("application/json; charset=utf-8", K.Other),
     ("application/vnd.ms-pki.stl", K.Cad), ("model/x", K.ThreeDModel), ("text", K.Code)],
)
def test_kind_from_mime(mime, kind):
    assert K.from_mime(mime) is kind


@pytest.mark.parametrize("ext, kind", [("JPG", K.Image), (".png", K.Other), ("xml", K.Data), ("asm", K.Cad)])
def test_kind_from_extension(ext, kind):
    assert K.from_extension(ext) is kind


def test_content_handle_fields_and_repr():
    h = vx.ContentHandle("vornex_1", K.Image, mime_type="image/png", byte_size=42)
    assert repr(h) == (
        'ContentHandle(id=\'vornex_1\', kind=image, mime_type=Some("image/png"), byte_size=Some(42), '
        "display_name=None)"
    )
    assert h.kind is K.Image
    bare = vx.ContentHandle("x", K.Data, byte_size=0, display_name='a"b')
    assert repr(bare).endswith('byte_size=Some(0), display_name=Some("a\\"b"))')
    assert vx.ContentHandle("x", K.Data) != vx.ContentHandle("x", K.Data)
    with pytest.raises(OverflowError):
        vx.ContentHandle("x", K.Image, byte_size=-1)
    with pytest.raises(TypeError):
        vx.ContentHandle("x", "image")
    with pytest.raises(TypeError):
        vx.ContentHandle("x", K.Image, "image/png")
    with pytest.raises(AttributeError):
        h.id = "y"


def test_content_ref_schemas():
    schema = vx.image_input("photo", "Input photo")
    assert schema == {
        "properties": {"photo": {"description": "Input photo", "type": "string",
                                 "x-vornex-content-ref": {"kind": "image"}}},
        "required": ["photo"],
        "type": "object",
    }
    assert list(schema) == ["properties", "required", "type"]
    assert vx.file_input("f", "d")["properties"]["f"]["x-vornex-content-ref"]["kind"] == "document"
    assert vx.three_d_input("m", "d")["properties"]["m"]["x-vornex-content-ref"]["kind"] == "three_d_model"
    full = vx.content_ref_required_object(
        "photo", K.Font, "d", extra_properties={"page": {"type": "integer"}, "photo": {"type": "x"}}
    )
    assert full["properties"]["page"] == {"type": "integer"}
    assert full["properties"]["photo"]["x-vornex-content-ref"] == {"kind": "font"}
    assert full["required"] == ["photo"]
    assert vx.content_ref_property(K.Cad, "") == {"description": "", "type": "string",
                                                  "x-vornex-content-ref": {"kind": "cad"}}
    with pytest.raises(TypeError):
        vx.content_ref_required_object("a", K.Image, "d", {})
    with pytest.raises(TypeError):
        vx.content_ref_required_object("a", K.Image, "d", extra_properties=[1])


def test_image_source_variants():
    url = vx.ImageSource.url('https://x.test/"q"')
    assert repr(url) == 'ImageSource.url("https://x.test/\\"q\\"")'
    assert (url.kind, url.url_value, url.data, url.path) == ("url", 'https://x.test/"q"', None, None)
    assert repr(vx.ImageSource.base64("A" * 1000)) == "ImageSource.base64(<1000 chars>)"
    p1, p2 = vx.ImageSource.file(pathlib.Path("/tmp/x.png")), vx.ImageSource.file("/tmp/x.png")
    assert p1.path == p2.path and isinstance(p1.path, pathlib.Path)
    assert vx.MediaSource is vx.ImageSource
    with pytest.raises(TypeError):
        vx.ImageSource()


@pytest.mark.parametrize("cls", [vx.AudioContent, vx.VideoContent])
@pytest.mark.parametrize("given, returned, shown", [
    (0.1, 0.1, "Some(0.1)"),
    (-0.1, -0.1, "Some(-0.1)"),
    (0.10000000149011612, 0.1, "Some(0.1)"),  # the same 32-bit value
    (29.97, 29.97, "Some(29.97)"),
    (0.0001, 0.0001, "Some(0.0001)"),
    (1e-5, 1e-5, "Some(1e-5)"),
    (1e16, 1e16, "Some(1e16)"),
])
def test_durations_show_and_read_back_in_their_shortest_form(cls, given, returned, shown):
    media = cls(source=vx.ImageSource.url("https://x.test/m"), duration_seconds=given)
    assert media.duration_seconds == returned
    assert repr(media).endswith(f"duration_seconds={shown})")
    # What Python gets narrows back to the stored 32-bit value.
    assert ctypes.c_float(media.duration_seconds).value == ctypes.c_float(given).value


def test_media_content_classes():
    src = vx.ImageSource.url("https://x.test/a.mp3")
    audio = vx.AudioContent.from_url("https://x.test/a.mp3")
    assert repr(audio) == "AudioContent(media_type=None, duration_seconds=None)"
    timed = vx.AudioContent(source=src, duration_seconds=3)
    assert timed.duration_seconds == 3.0 and repr(timed).endswith("duration_seconds=Some(3.0))")
    video = vx.VideoContent.from_base64("AAAA", "video/mp4")
    assert video.media_type == "video/mp4" and video.source.kind == "base64"
    assert audio.source is not audio.source and repr(audio.source) == repr(audio.source)
    image = vx.ImageContent(source=src, media_type="image/png")
    assert repr(image) == 'ImageContent(media_type=Some("image/png"))'
    with pytest.raises(TypeError):
        vx.FileContent(source=src)
    doc = vx.FileContent(source=src, media_type="application/pdf")
    assert repr(doc) == 'FileContent(media_type="application/pdf", filename=None)'
    with pytest.raises(AttributeError):
        image.media_type = "x"
    with pytest.raises(TypeError):
        vx.ImageContent(src)
    content = vx.MessageContent.image(image)
    assert content.kind == "image" and content.image_value.media_type == "image/png"
    assert vx.MessageContent.text("hi").image_value is None
