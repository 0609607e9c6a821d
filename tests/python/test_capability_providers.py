"""The capability provider bases and Transcription: construction for subclasses, configuration,
argument checks and the not-implemented texts; CustomProvider's typed media methods over a
subclass, with the request dicts the host sees and the results it returns."""

import asyncio

import pytest

import vornex as v

OPERATIONS = [
    (v.TTSProvider, "text_to_speech", lambda: v.SpeechRequest(text="hi")),
    (v.MusicProvider, "generate_music", lambda: v.MusicRequest(prompt="p")),
    (v.MusicProvider, "generate_sfx", lambda: v.MusicRequest(prompt="p")),
    (v.ImageProvider, "generate_image", lambda: v.ImageRequest(prompt="p")),
    (v.ImageProvider, "upscale_image", lambda: v.UpscaleRequest(image_url="http://i", scale=2.0)),
    (v.VideoProvider, "text_to_video", lambda: v.VideoRequest(prompt="p")),
    (v.VideoProvider, "image_to_video", lambda: v.VideoRequest(prompt="p")),
    (v.VoiceProvider, "clone_voice", lambda: v.VoiceCloneRequest(name="n", reference_urls=["http://a"])),
    (v.ThreeDProvider, "generate_3d", lambda: v.ThreeDRequest(prompt="p")),
    (v.BackgroundRemovalProvider, "remove_background", lambda: v.BackgroundRemovalRequest(image_url="http://i")),
]


@pytest.mark.parametrize("cls, method, request_", OPERATIONS)
def test_base_operations_check_then_refuse(cls, method, request_):
    provider = cls()
    with pytest.raises(NotImplementedError, match=rf"^subclass must override {method}\(\)$"):
        getattr(provider, method)(request_())
    with pytest.raises(TypeError, match="request"):
        getattr(provider, method)({"text": "hi"})


def test_voice_operations_without_a_request():
    with pytest.raises(NotImplementedError, match=r"^subclass must override list_voices\(\)$"):
        v.VoiceProvider().list_voices()
    with pytest.raises(TypeError, match="voice"):
        v.VoiceProvider().delete_voice("id")


def test_configuration():
    tts = v.TTSProvider()
    assert (tts.provider_id, tts.base_url, tts.vram_estimate_bytes) == (None, None, None)
    img = v.ImageProvider(provider_id="img", base_url="http://x", vram_estimate_bytes=0)
    assert (img.provider_id, img.base_url, img.vram_estimate_bytes) == ("img", "http://x", 0)
    img.__init__(base_url="http://y")  # replaces the whole configuration
    assert (img.provider_id, img.base_url) == (None, "http://y")
    img.__init__(vram_estimate_bytes=2**64 - 1)
    assert img.vram_estimate_bytes == 2**64 - 1
    with pytest.raises(OverflowError):
        img.__init__(vram_estimate_bytes=-1)
    assert img.vram_estimate_bytes == 2**64 - 1
    with pytest.raises(TypeError):
        v.VideoProvider("positional")
    with pytest.raises(TypeError, match="pricing"):
        v.VideoProvider(pricing={"per_image": 1})
    with pytest.raises(AttributeError):
        img.provider_id = "x"


def test_subclasses_use_any_init_signature():
    class Mine(v.VideoProvider):
        def __init__(self, pid, extra):
            super().__init__(provider_id=pid)

    class Partial(v.MusicProvider):
        async def generate_music(self, request):
            return "music"

    assert Mine("vid", 1).provider_id == "vid"
    assert asyncio.run(Partial().generate_music(v.MusicRequest(prompt="p"))) == "music"
    with pytest.raises(NotImplementedError, match="generate_sfx"):
        Partial().generate_sfx(v.MusicRequest(prompt="p"))


def test_transcription_modes(monkeypatch):
    t = v.Transcription()
    assert (t.provider_id, repr(t)) == ("", "Transcription(provider_id='')")
    with pytest.raises(NotImplementedError, match=r"^subclass must override transcribe\(\)$"):
        t.transcribe(v.TranscriptionRequest(audio_url="http://a"))
    with pytest.raises(TypeError):
        t.transcribe({"audio_url": "http://a"})

    class Mine(v.Transcription):
        def __init__(self, pid):
            super().__init__(provider_id=pid)

    assert Mine("stt").provider_id == "stt" and repr(Mine("stt")).startswith("Transcription(provider_id='")

    monkeypatch.delenv("REZ_KEY", raising=False)
    with pytest.raises(v.AuthError):
        v.Transcription.rez()
    rez = Mine.rez(options=v.RezOptions(api_key="k"))
    assert type(rez) is v.Transcription and rez.provider_id == "rez"
    rez.__init__(provider_id="other")
    assert rez.provider_id == "rez"
    with pytest.raises(TypeError):
        rez.__init__(provider_id=5)
    local = Mine.whispercpp()
    assert type(local) is v.Transcription and local.provider_id == "whispercpp"


# --- CustomProvider media methods ------------------------------------------------------------------

AUDIO = {"audio": [{"media": {"base64": "AAAA", "media_type": {"type": "mp3"}, "metadata": None}}], "timing": {},
         "metadata": {"k": 1}, "audio_seconds": 2}
IMAGE = {"images": [], "timing": {}, "metadata": {}}


class Studio(v.CustomProvider):
    def __init__(self, pid):
        super().__init__(pid)
        self.seen = []

    async def text_to_speech(self, request):
        self.seen.append(("text_to_speech", request))
        return AUDIO

    async def generate_sfx(self, request):
        self.seen.append(("generate_sfx", request))
        return AUDIO

    async def generate_image(self, request):
        self.seen.append(("generate_image", request))
        return IMAGE

    async def list_voices(self):
        return [{"id": "v1", "name": "One", "provider": "studio", "metadata": None},
                {"id": "v2", "name": "Two", "provider": "studio", "metadata": {}}]

    async def delete_voice(self, voice):
        self.seen.append(("delete_voice", voice))
        return 42

    async def transcribe(self, request):
        return {"text": "hello", "segments": [], "timing": None, "metadata": None}


async def test_media_methods_reach_the_subclass():
    s = Studio("studio")
    audio = await asyncio.wait_for(v.CustomProvider.text_to_speech(s, v.SpeechRequest(text="hi", speed=0.1)), 10)
    assert type(audio) is v.AudioResult and len(audio.audio) == 1
    name, request = s.seen[-1]
    assert list(request) == ["text", "speed", "parameters"]  # absent fields have no key
    assert request["speed"] == pytest.approx(0.10000000149011612) and request["parameters"] is None

    through_class = await asyncio.wait_for(v.CustomProvider.generate_image(s, request=v.ImageRequest(prompt="p")), 10)
    assert type(through_class) is v.ImageResult and s.seen[-1] == ("generate_image", {"prompt": "p", "parameters": None})
    await asyncio.wait_for(v.CustomProvider.generate_sfx(s, v.MusicRequest(prompt="boom")), 10)
    assert s.seen[-1][0] == "generate_sfx"

    voices = await asyncio.wait_for(v.CustomProvider.list_voices(s), 10)
    assert [x.id for x in voices] == ["v1", "v2"]
    handle = voices[0]
    assert await asyncio.wait_for(v.CustomProvider.delete_voice(s, handle), 10) == ()
    assert s.seen[-1][1]["id"] == "v1"


@pytest.mark.parametrize("returned, detail", [
    ({**IMAGE, "metadata": {"raw": b"\x00"}}, "failed to depythonize result: invalid type: byte array, expected any "
                                               "valid JSON value"),
    ({**IMAGE, "metadata": {"n": 2**64}}, "failed to depythonize result: JSON number out of range"),
    (None, "result did not match expected schema: invalid type: null, expected struct ImageResult"),
])
async def test_image_result_that_does_not_decode(returned, detail):
    class Returns(v.CustomProvider):
        async def generate_image(self, request):
            return returned

    with pytest.raises(v.ProviderError) as caught:
        await asyncio.wait_for(v.CustomProvider.generate_image(Returns("r"), v.ImageRequest(prompt="p")), 10)
    assert str(caught.value).endswith("failed to decode result of `generate_image`: ValueError: " + detail)


async def test_media_failures():
    s = Studio("studio")
    with pytest.raises(v.UnsupportedError, match=r"^CustomProvider::upscale_image not implemented on Python class$"):
        await asyncio.wait_for(s.upscale_image(v.UpscaleRequest(image_url="http://i", scale=2.0)), 10)
    with pytest.raises(v.ProviderError, match="failed to decode result of `transcribe`"):
        await asyncio.wait_for(v.CustomProvider.transcribe(s, v.TranscriptionRequest(audio_url="http://a")), 10)
    with pytest.raises(TypeError, match=r"^argument 'request': 'dict' object is not an instance of 'SpeechRequest'$"):
        v.CustomProvider.text_to_speech(s, {"text": "hi"})
    with pytest.raises(TypeError, match="VideoRequest"):
        s.image_to_video(v.ImageRequest(prompt="p"))
    proto = v.CustomProvider.ollama("m")
    with pytest.raises(v.UnsupportedError, match=r"^CustomProvider::generate_3d not implemented$"):
        await asyncio.wait_for(proto.generate_3d(v.ThreeDRequest(prompt="p")), 10)
