"""ChatMessage, Role, ContentPart and MessageContent."""

import pytest

from vornex import ChatMessage, ContentPart, MessageContent, Role


def mixed_parts():
    return [ContentPart.text(text="a"), ContentPart.image_url(url="https://x/a.png"), ContentPart.text(text="b")]


def test_constructor_defaults_positions_and_parts():
    m = ChatMessage()
    assert (m.role, m.content, m.tool_call_id, m.name, m.tool_result) == ("user", "", None, None, None)
    assert repr(m) == "ChatMessage(role='user', content='')"
    assert repr(ChatMessage("assistant", "Hi")) == "ChatMessage(role='assistant', content='Hi')"
    # `parts` decides the content, even an empty list; `content` is then ignored.
    for parts in ([], [ContentPart.text(text="y")]):
        m = ChatMessage(content="x", parts=parts)
        assert m.content is None and repr(m) == "ChatMessage(role='user', content='')"
    assert ChatMessage(role=Role.TOOL).role == "tool" and Role.USER == "user"
    assert [Role.SYSTEM, Role.USER, Role.ASSISTANT, Role.TOOL] == ["system", "user", "assistant", "tool"]
    assert repr(ChatMessage.user("it's")) == "ChatMessage(role='user', content='it's')"


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"role": "User"}, ValueError, "unknown role: 'User' (expected system, user, assistant, or tool)"),
    ({"role": "USER"}, ValueError, "unknown role: 'USER' (expected system, user, assistant, or tool)"),
    ({"role": " user"}, ValueError, "unknown role: ' user' (expected system, user, assistant, or tool)"),
    ({"role": ""}, ValueError, "unknown role: '' (expected system, user, assistant, or tool)"),
    ({"role": None}, TypeError, "argument 'role': 'None' is not an instance of 'str'"),
    ({"content": 1}, TypeError, "argument 'content': 'int' object is not an instance of 'str'"),
    # Arguments convert before the role is compared.
    ({"role": "bad", "parts": "x"}, TypeError, "argument 'parts': Can't extract `str` to `Vec`"),
    ({"parts": 3}, TypeError, "argument 'parts': 'int' object is not an instance of 'Sequence'"),
    ({"parts": [{}]}, TypeError, "argument 'parts': 'dict' object is not an instance of 'ContentPart'"),
])
def test_constructor_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        ChatMessage(**kwargs)
    assert str(info.value) == text


def test_factories_roles_and_views():
    for factory, role in [(ChatMessage.system, "system"), (ChatMessage.user, "user"),
                          (ChatMessage.assistant, "assistant"), (ChatMessage.tool, "tool")]:
        m = factory("hi")
        assert (m.role, m.content) == (role, "hi")
    done = ChatMessage.tool("done")
    assert (done.tool_call_id, done.name, done.tool_result) == (None, None, None)
    assert done.tool_result_view() == ("done", None)
    assert ChatMessage.tool("42").tool_result_view() == ("42", None)  # text is never parsed
    assert ChatMessage.user("x").tool_result_view() is None

    m = ChatMessage.tool_result_parts(call_id="c1", name="f", parts=mixed_parts())
    assert (m.role, m.tool_call_id, m.name, m.content) == ("tool", "c1", "f", None)
    assert m.tool_result_view() == ("a\nb", None)
    only_image = ChatMessage.tool_result_parts(call_id="c1", name="f", parts=[ContentPart.image_url(url="u")])
    assert only_image.tool_result_view() == ("", None)

    for m in (ChatMessage.user_image_url(text="t", url="u"), ChatMessage.user_image_base64(text="", data="AA", media_type="image/png"),
              ChatMessage.user_audio(text="t", url="u"), ChatMessage.user_audio_base64(text="t", data="AA", media_type="audio/wav"),
              ChatMessage.user_video(text="t", url="u"), ChatMessage.user_video_base64(text="t", data="AA", media_type="video/mp4"),
              ChatMessage.user_parts(parts=mixed_parts())):
        assert (m.role, m.content) == ("user", None)
        assert repr(m) == "ChatMessage(role='user', content='')"
    with pytest.raises(TypeError):
        ChatMessage.user_audio("t", "u")  # keyword-only


def test_messages_are_identity_values_with_copied_inputs():
    part = ContentPart.text(text="a")
    a, b = ChatMessage.user_parts(parts=[part]), ChatMessage.user_parts(parts=[part])
    assert a != b and len({a: 1, b: 2}) == 2
    with pytest.raises(AttributeError):
        a.role = "system"
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (ChatMessage,), {})


def test_content_part_reprs_and_no_constructor():
    assert repr(ContentPart.text(text="it's")) == "ContentPart.text(text='it's')"
    assert [repr(p) for p in (ContentPart.image_url(url="u"), ContentPart.image_base64(data="d", media_type="image/png"),
                              ContentPart.audio_url(url="u"), ContentPart.audio_base64(data="d", media_type="m"),
                              ContentPart.video_url(url="u"), ContentPart.video_base64(data="d", media_type="m"))] == [
        "ContentPart(image)", "ContentPart(image)", "ContentPart(audio)", "ContentPart(audio)",
        "ContentPart(video)", "ContentPart(video)"]
    for cls in (ContentPart, MessageContent, Role):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError, match="argument 'url'"):
        ContentPart.image_url(url=None)


def test_message_content_kinds_and_predicates():
    empty_text = MessageContent.text("")
    assert (empty_text.kind, empty_text.text_value, empty_text.text_content(), empty_text.parts_value) == ("text", "", "", [])
    assert [repr(p) for p in empty_text.as_parts()] == ["ContentPart.text(text='')"]
    assert repr(empty_text) == 'MessageContent(kind="text")'

    no_parts = MessageContent.parts([])
    assert (no_parts.kind, no_parts.text_value, no_parts.text_content(), no_parts.parts_value, no_parts.as_parts()) == (
        "parts", None, None, [], [])
    assert repr(no_parts) == 'MessageContent(kind="parts")'
    for c in (empty_text, no_parts):
        assert not any([c.has_images(), c.has_audio(), c.has_video(), c.has_files()])

    mixed = MessageContent.parts(mixed_parts())
    assert mixed.text_content() == "a\nb"
    assert (mixed.has_images(), mixed.has_audio(), mixed.has_video(), mixed.has_files()) == (True, False, False, False)
    audio = MessageContent.parts((ContentPart.audio_url(url="u"),))
    assert (audio.text_content(), audio.has_audio()) == (None, True)
    two_empty = MessageContent.parts([ContentPart.text(text=""), ContentPart.text(text="")])
    assert two_empty.text_content() == "\n"
    first, second = mixed.parts_value, mixed.parts_value
    assert first[0] is not second[0]


@pytest.mark.parametrize("value,text", [
    ("x", "argument 'parts': Can't extract `str` to `Vec`"),
    (1, "argument 'parts': 'int' object is not an instance of 'Sequence'"),
    ([ChatMessage()], "argument 'parts': 'ChatMessage' object is not an instance of 'ContentPart'"),
])
def test_message_content_parts_errors(value, text):
    with pytest.raises(TypeError) as info:
        MessageContent.parts(value)
    assert str(info.value) == text

