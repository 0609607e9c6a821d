"""RezProvider and Compute against a scripted rez queue and chat route on 127.0.0.1."""

import asyncio

import pytest

import vornex as v
from servers import Reply, RezQueue


@pytest.fixture
def rez(http_server, monkeypatch):
    monkeypatch.delenv("REZ_KEY", raising=False)
    queue = RezQueue(http_server)
    provider = v.RezProvider(options=v.RezOptions(api_key="rk", base_url=queue.url()))
    return provider, queue, http_server


def test_options_and_construction(monkeypatch):
    o = v.RezOptions()
    assert (o.api_key, o.model, o.base_url, o.enterprise, o.auto_route_modality) == (None, None, None, False, True)
    assert repr(o) == "RezOptions(model=None, enterprise=false)"
    assert repr(v.RezOptions(model="x/y", enterprise=True)) == 'RezOptions(model=Some("x/y"), enterprise=true)'
    for kwargs, name in [({"endpoint": "OpenAiChat"}, "endpoint"), ({"enterprise": None}, "enterprise"),
                         ({"auto_route_modality": 1}, "auto_route_modality")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            v.RezOptions(**kwargs)
    with pytest.raises(TypeError):
        v.RezOptions("key")
    assert not hasattr(v.RezOptions(endpoint=v.RezLlmEndpointKind.AnyLlm), "endpoint")
    o.model = "m"
    o.model = None
    assert o.model is None
    with pytest.raises(TypeError):
        o.model = 5
    kinds = v.RezLlmEndpointKind
    assert int(kinds.OpenRouter) == 3 and kinds.AnyLlm == 4 and kinds.OpenAiResponses == True
    assert kinds.OpenAiChat != "OpenAiChat" and kinds.OpenAiChat is kinds.OpenAiChat
    assert repr(kinds.OpenAiEmbeddings) == "RezLlmEndpointKind.OpenAiEmbeddings"
    with pytest.raises(TypeError):
        {kinds.OpenAiChat}
    with pytest.raises(TypeError):
        kinds.OpenAiChat < kinds.AnyLlm

    monkeypatch.delenv("REZ_KEY", raising=False)
    with pytest.raises(v.AuthError, match="no API key for rez: set the REZ_KEY environment variable"):
        v.RezProvider()
    monkeypatch.setenv("REZ_KEY", "env-key")
    p = v.RezProvider()
    assert p.model_id == "anthropic/claude-sonnet-4.5"
    assert repr(p) == "RezProvider(model_id='anthropic/claude-sonnet-4.5')"
    options = v.RezOptions(model="a")
    first = v.RezProvider(options=options)
    options.model = "b"
    assert (first.model_id, v.RezProvider(options=options).model_id) == ("a", "b")
    with pytest.raises(TypeError, match="argument 'options'"):
        v.RezProvider(options={"api_key": "k"})
    assert isinstance(v.CompletionModel.rez(options=v.RezOptions(model="m")), v.CompletionModel)
    retry = p.with_retry_config(v.RetryConfig())
    assert retry is not p and isinstance(retry, v.RezProvider)


async def test_compute_jobs(rez):
    provider, queue, server = rez
    compute = v.Compute.from_rez(provider)
    queue.job("rez-ai/flux/dev", {"images": [{"url": "u"}]}, ["IN_QUEUE", "IN_PROGRESS", "COMPLETED"],
              inference_time=1.25)
    request = v.ComputeRequest(model="rez-ai/flux/dev", input={"prompt": "p"}, webhook="https://hook/x?a=1&b=2")
    job = await compute.submit(request)
    assert (job.provider, job.model) == ("rez", "rez-ai/flux/dev") and job.id.startswith("req-")
    sub = queue.submissions("rez-ai/flux/dev")[0]
    # The webhook is one query value, whatever it holds.
    assert sub.query == "rez_webhook=https%3A%2F%2Fhook%2Fx%3Fa%3D1%26b%3D2"
    assert sub.json() == {"prompt": "p"} and sub.header("authorization") == "Key rk"
    assert await compute.status(job) == "queued"
    assert await provider.status(job) == "running"
    result = await compute.await_completion(job)
    assert result.output == {"images": [{"url": "u"}]}
    assert result.job["id"] == job.id and result.cost is None
    assert result.timing.execution_ms == 1250 and result.timing.total_ms >= 1000
    assert result.metadata == {"error": None, "metrics": {"inference_time": 1.25}, "queue_position": None,
                               "response_url": None, "status": "COMPLETED"}

    queue.job("m/run", {"ok": True}, ["COMPLETED"])
    ran = await provider.run(v.ComputeRequest(model="m/run", input={}))
    assert ran.output == {"ok": True} and ran.job["model"] == "m/run"

    failing = queue.job("m/fail", None, ["IN_PROGRESS", "COMPLETED"], error="out of memory")
    job = await provider.submit(v.ComputeRequest(model="m/fail", input={}))
    with pytest.raises(v.ComputeError, match="job failed: out of memory"):
        await compute.await_completion(job)
    assert await compute.status(job) == "failed"

    queue.job("m/cancel", None, ["IN_QUEUE"])
    job = await provider.submit(v.ComputeRequest(model="m/cancel", input={}))
    assert await compute.cancel(job) is None
    assert await compute.status(job) == "cancelled"
    with pytest.raises(v.ComputeError, match="job cancelled"):
        await compute.await_completion(job)

    with pytest.raises(TypeError, match="argument 'request'"):
        compute.submit({"model": "m"})
    with pytest.raises(TypeError, match="argument 'job'"):
        provider.status(job.id)
    with pytest.raises(TypeError, match="argument 'provider'"):
        v.Compute.from_rez(object())
    with pytest.raises(v.ValidationError):
        await compute.submit(v.ComputeRequest(model="../admin", input={}))


async def test_http_failures_map_to_exceptions(rez):
    provider, queue, server = rez
    server.route("POST", "/queue/m/auth", Reply.json({"detail": "bad key"}, status=401))
    server.route("POST", "/queue/m/slow", Reply(status=429, headers=[("Retry-After", "2")]))
    server.route("POST", "/queue/m/boom", Reply.json({"detail": "exploded"}, status=500))
    with pytest.raises(v.AuthError):
        await provider.submit(v.ComputeRequest(model="m/auth", input={}))
    with pytest.raises(v.RateLimitError):
        await provider.submit(v.ComputeRequest(model="m/slow", input={}))
    with pytest.raises(v.ProviderError) as e:
        await provider.submit(v.ComputeRequest(model="m/boom", input={}))
    assert e.value.status == 500 and "exploded" in str(e.value)


async def test_media_methods(rez):
    provider, queue, server = rez
    queue.job("rez-ai/flux/schnell", {"images": [{"url": "i1", "width": 8, "height": 4},
                                                 {"url": "i2", "content_type": "IMAGE/PNG"}]}, ["COMPLETED"])
    queue.job("rez-ai/aura-sr", {"image": {"url": "up"}}, ["COMPLETED"])
    queue.job("rez-ai/birefnet", {"image": {}}, ["COMPLETED"])
    queue.job("rez-ai/minimax/video-01", {"video": {"url": "vid", "file_size": 10}}, ["COMPLETED"])
    queue.job("rez-ai/kokoro", {"audio_url": "a.wav"}, ["COMPLETED"])
    queue.job("rez-ai/stable-audio", {"audio": {"url": "m.mp3", "content_type": "audio/mpeg"}}, ["COMPLETED"])
    queue.job("rez-ai/triposr", {"obj": "o", "usdz": "z"}, ["COMPLETED"])
    queue.job("rez-ai/whisper", {"text": "hi there", "inferred_languages": ["en"],
                                 "chunks": [{"text": "hi", "timestamp": [0, 1.5], "speaker": "S1"},
                                            {"text": "bad", "timestamp": [2]},
                                            {"text": "there", "timestamp": [2, 3]}]}, ["COMPLETED"])
    images, upscaled, matted, video, speech, music, model, text = await asyncio.gather(
        provider.generate_image(v.ImageRequest(prompt="a cat", width=1024, height=768, parameters={"seed": 7})),
        provider.upscale_image_aura(v.UpscaleRequest(image_url="https://x/i.png", scale=2)),
        provider.remove_background(v.BackgroundRemovalRequest(image_url="https://x/i.png")),
        provider.text_to_video(v.VideoRequest(prompt="waves", duration_seconds=5.9, width=1280)),
        provider.text_to_speech(v.SpeechRequest(text="hello", voice="af")),
        provider.generate_music(v.MusicRequest(prompt="jazz", duration_seconds=12.5)),
        provider.generate_3d(v.ThreeDRequest(image_url="https://x/i.png")),
        provider.transcribe(v.TranscriptionRequest(audio_url="https://x/a.wav", diarize=True)),
    )
    body = lambda model: queue.submissions(model)[0].json()
    assert body("rez-ai/flux/schnell") == {"image_size": {"height": 768, "width": 1024}, "prompt": "a cat", "seed": 7}
    assert [(i.media.url, i.width, i.media.media_type) for i in images.images] == [
        ("i1", 8, "image/jpeg"), ("i2", None, "image/png")]
    assert images.metadata is None and images.cost is None and images.timing.total_ms is not None
    assert body("rez-ai/aura-sr") == {"image_url": "https://x/i.png", "scale": 2.0}
    assert upscaled.images[0].media.url == "up"
    assert matted.images[0].media.url == "" and matted.images[0].media.metadata == {}
    assert matted.metadata["status"] == "COMPLETED"
    assert body("rez-ai/minimax/video-01") == {"duration": "5", "prompt": "waves"}
    (clip,) = video.videos
    assert (clip.media.url, clip.media.file_size, clip.media.media_type) == ("vid", 10, "video/mp4")
    assert body("rez-ai/kokoro") == {"text": "hello", "voice": "af"}
    assert (speech.audio[0].media.url, speech.audio[0].media.media_type) == ("a.wav", "audio/wav")
    assert body("rez-ai/stable-audio") == {"duration": 12.5, "prompt": "jazz"}
    assert music.audio[0].media.media_type == "audio/mpeg"
    assert body("rez-ai/triposr") == {"image_url": "https://x/i.png", "prompt": ""}
    assert (model.models[0].media.url, model.models[0].media.media_type) == ("z", "model/vnd.usdz+zip")
    assert body("rez-ai/whisper") == {"audio_url": "https://x/a.wav", "diarize": True}
    assert (text.text, text.language) == ("hi there", "en")
    assert [(s.text, s.start, s.end, s.speaker) for s in text.segments] == [("hi", 0.0, 1.5, "S1"),
                                                                           ("there", 2.0, 3.0, None)]
    assert text.metadata["text"] == "hi there"

    with pytest.raises(v.ValidationError, match="image_url is required for image-to-video"):
        await provider.image_to_video(v.VideoRequest(prompt="p"))
    with pytest.raises(v.ValidationError, match="audio_url"):
        await provider.transcribe(v.TranscriptionRequest.from_file("a.wav"))
    with pytest.raises(TypeError, match="argument 'request': 'dict' object is not an instance of 'ImageRequest'"):
        provider.generate_image({"prompt": "x"})
    queue.job("rez-ai/flux/schnell", {"images": None}, ["COMPLETED"])
    with pytest.raises(v.VornexError, match="failed to parse image output: "):
        await provider.generate_image(v.ImageRequest(prompt="x"))


async def test_key_stays_on_the_configured_origin(rez):
    provider, queue, server = rez
    # A status URL on another origin is not followed (with or without the key); the built one is.
    queue.job("m/x", {"done": 1}, ["COMPLETED"],
              submit_reply={"status_url": "http://127.0.0.2:9/steal", "response_url": "http://127.0.0.2:9/r"})
    result = await provider.run(v.ComputeRequest(model="m/x", input={}))
    assert result.output == {"done": 1}
    assert all(r.header("authorization") == "Key rk" for r in server.requests)
    # A request id the service made up that is not safe in a path is refused.
    server.route("POST", "/queue/m/evil", Reply.json({"request_id": "../../admin"}))
    with pytest.raises(v.ProviderError, match="request id"):
        await provider.submit(v.ComputeRequest(model="m/evil", input={}))


async def test_complete_over_the_queue(rez):
    # Python sets only the queue root; the synchronous root (chat, Responses, streams) is the
    # service's own, so language-model calls here take a queued endpoint.
    _, queue, server = rez
    provider = v.RezProvider(options=v.RezOptions(api_key="rk", base_url=queue.url(),
                                                  endpoint=v.RezLlmEndpointKind.OpenRouter))
    queue.job("openrouter/router", {"output": "hi"}, ["COMPLETED"])
    response = await provider.complete([v.ChatMessage.user("Hello!")])
    assert response.content == "hi" and response.model == "anthropic/claude-sonnet-4.5"
    assert response.timing.total_ms is not None
    sent = queue.submissions("openrouter/router")[0]
    assert sent.header("authorization") == "Key rk"
    assert sent.json() == {"model": "anthropic/claude-sonnet-4.5", "prompt": "User: Hello!"}
    server.route("POST", "/queue/openrouter/router", Reply.json({"detail": "bad key"}, status=401))
    with pytest.raises(v.AuthError):
        await provider.complete([v.ChatMessage.user("x")])


def test_options_offer_no_synchronous_root():
    with pytest.raises(TypeError, match="sync_base_url"):
        v.RezOptions(sync_base_url="http://127.0.0.1:9/sync")
    assert not hasattr(v.RezOptions(), "sync_base_url")


async def test_embedding_model(rez):
    provider, queue, server = rez
    model = provider.embedding_model()
    assert (model.model_id, model.dimensions) == ("openai/text-embedding-3-small", 1536)
    assert repr(model) == "RezEmbeddingModel(model_id='openai/text-embedding-3-small', dimensions=1536)"
    small = provider.embedding_model(model="x", dimensions=256)
    assert (small.model_id, small.dimensions) == ("x", 256)
    with pytest.raises(OverflowError):
        provider.embedding_model(dimensions=-1)
    with pytest.raises(TypeError):
        v.RezEmbeddingModel()
    path = "openrouter/router/openai/v1/embeddings"
    queue.job(path, {"data": [{"embedding": [0.5, 1]}, {"embedding": [2]}],
                     "usage": {"prompt_tokens": 2, "total_tokens": 2}}, ["COMPLETED"])
    response = await model.embed(["hello", "world"])
    assert response.embeddings == [[0.5, 1.0], [2.0]] and response.model == "openai/text-embedding-3-small"
    assert queue.submissions(path)[0].json() == {"input": ["hello", "world"], "model": "openai/text-embedding-3-small"}
    queue.job(path, {"data": [{"embedding": [1, "x"]}]}, ["COMPLETED"])
    with pytest.raises(RuntimeError, match="not a number"):
        await model.embed(["a"])
    with pytest.raises(TypeError):
        model.embed("hello")


async def test_cancelling_a_wait_leaves_the_job_running(rez):
    provider, queue, server = rez
    compute = v.Compute.from_rez(provider)
    job_script = queue.job("m/long", None, ["IN_PROGRESS"])
    job = await compute.submit(v.ComputeRequest(model="m/long", input={}))
    waiting = asyncio.ensure_future(compute.await_completion(job))
    await asyncio.sleep(0.05)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    assert await compute.status(job) == "running"
    assert not job_script.cancelled and not any(r.method == "PUT" for r in server.requests)


async def test_the_embeddings_endpoint_refuses_completions():
    embeddings = v.RezProvider(options=v.RezOptions(api_key="k", endpoint=v.RezLlmEndpointKind.OpenAiEmbeddings))
    with pytest.raises(v.UnsupportedError):
        await embeddings.complete([v.ChatMessage.user("x")])


def test_format_provider_http_tail():
    body = "x" * 300
    assert v.format_provider_http_tail(body, request_id="r1") == "x" * 200 + " (request-id=r1)"
    assert v.format_provider_http_tail(body, detail="bad key") == "bad key"
    assert v.format_provider_http_tail("é" * 250) == "é" * 200
