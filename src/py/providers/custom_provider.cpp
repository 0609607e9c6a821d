// CustomProvider: construction in its two modes, the factories, the retry copy, the HTTP client,
// the cycle-collector slots, and the custom factories of CompletionModel.
#include "py/providers/custom_provider.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/compute/media_types.h"
#include "py/debug_form.h"
#include "py/http/http_client.h"
#include "py/llm/token_usage.h"
#include "py/llm_glue.h"
#include "py/models/loop_call.h"
#include "py/providers/api_protocol.h"
#include "py/providers/host_dispatch.h"

namespace vornex::py {

namespace custom = providers::custom;

namespace {

PyObject* custom_type() {
  return lazy_type_object_or_die<PyCustomProvider>();
}

/// A provider over `engine`, with empty completion defaults and a new `CompletionModel` over it.
PyCustomProvider over(custom::CustomProviderPtr engine) {
  PyCustomProvider out;
  out.inner = PyRef(create_completion_model_object(engine));
  out.engine = std::move(engine);
  return out;
}

/// What `__new__` makes: a provider nothing serves yet.
PyCustomProvider placeholder(std::string provider_id) {
  return over(std::make_shared<custom::CustomProvider>(
      std::make_shared<const custom::PlaceholderDispatch>(std::move(provider_id)),
      custom::ApiProtocol{}));
}

const custom::CustomProvider& engine_of(const PyCustomProvider& self) {
  if (!self.engine)
    raise_py(PyExc_RuntimeError, "CustomProvider was cleared by the garbage collector");
  return *self.engine;
}

struct Arguments {
  std::string provider_id;
  std::optional<PyApiProtocol> protocol;
};
Arguments arguments(nb::handle provider_id, nb::handle protocol) {
  return {bind::detail::load_param<std::string>(provider_id, "provider_id"),
          bind::detail::load_param<std::optional<PyApiProtocol>>(protocol, "protocol")};
}

nb::object custom_new(nb::handle cls, nb::handle provider_id, nb::handle protocol) {
  Arguments args = arguments(provider_id, protocol);
  return new_class_object(placeholder(std::move(args.provider_id)), cls);
}

void custom_init(nb::handle self, nb::handle provider_id, nb::handle protocol) {
  Arguments args = arguments(provider_id, protocol);
  PyObject* type = custom_type();
  if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(type)))
    raise_type_error(self, "CustomProvider");
  // A call of the class itself comes here without `__new__` (the binding's fast path).
  if (!nb::inst_ready(self)) {
    new (nb::inst_ptr<PyCustomProvider>(self)) PyCustomProvider(placeholder(args.provider_id));
    nb::inst_mark_ready(self);
  }
  custom::CustomProviderPtr engine;
  if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(type)) {
    if (!args.protocol) {
      raise_py(PyExc_ValueError,
               "CustomProvider(...) without subclassing requires a `protocol` argument (e.g. "
               "ApiProtocol.openai(cfg)); subclass CustomProvider to install a typed Python "
               "implementation instead");
    }
    if (!args.protocol->value.openai) {
      raise_py(PyExc_ValueError,
               "ApiProtocol.custom() requires subclassing CustomProvider \u2014 passing it to the "
               "constructor "
               "directly is no longer supported");
    }
    engine = custom::openai_compat(std::move(args.provider_id), *args.protocol->value.openai);
  } else {
    // The instance serves itself; its own `provider_id` (the current dispatch's) answers first.
    auto adapter =
        std::make_shared<const PyCustomProviderAdapter>(self, std::move(args.provider_id));
    engine = std::make_shared<custom::CustomProvider>(std::move(adapter), custom::ApiProtocol{});
  }
  nb::object inner = create_completion_model_object(engine);
  PyCustomProvider& record = *nb::inst_ptr<PyCustomProvider>(self);
  ExclusiveRef<PyCustomProvider> ref(record);
  ref.get().engine = std::move(engine);
  ref.get().inner = PyRef(inner);
}

std::string provider_id(const PyCustomProvider& self) {
  return self.engine ? self.engine->dispatch()->provider_id() : std::string();
}

std::string repr(const PyCustomProvider& self) {
  return "CustomProvider(provider_id=" + quoted_form(provider_id(self)) + ")";
}

PyCustomProvider with_retry_config(const PyCustomProvider& self, PyRetryConfig config) {
  return over(engine_of(self).with_retry_config(config.value));
}

nb::object http_client(const PyCustomProvider& self) {
  http::SharedHttpClient client = engine_of(self).http_client();
  if (!client) return nb::none();
  return make_http_client_handle(std::move(client));
}

/// A local OpenAI-compatible server: plain HTTP to host and port, path "/v1", an empty key.
PyCustomProvider local_server(const char* name, std::string model, std::optional<std::string> host,
                              std::optional<std::uint16_t> port, std::uint16_t default_port) {
  providers::openai::OpenAiCompatConfig config;
  config.provider_name = name;
  config.base_url = "http://" + host.value_or("localhost") + ":" +
                    std::to_string(port.value_or(default_port)) + "/v1";
  config.default_model = std::move(model);
  config.supports_model_listing = true;
  return over(custom::openai_compat(name, std::move(config)));
}
PyCustomProvider ollama(std::string model, std::optional<std::string> host,
                        std::optional<std::uint16_t> port) {
  return local_server("ollama", std::move(model), std::move(host), port, 11434);
}
PyCustomProvider lm_studio(std::string model, std::optional<std::string> host,
                           std::optional<std::uint16_t> port) {
  return local_server("lm_studio", std::move(model), std::move(host), port, 1234);
}
PyCustomProvider openai_compat_provider(std::string provider_id, PyOpenAiCompatConfig config) {
  return over(custom::openai_compat(std::move(provider_id), std::move(config.value)));
}

// --- the media methods
// -----------------------------------------------------------------------------------------

/// What an operation without a value resolves to: an empty tuple.
struct EmptyTuple {};

custom::CustomProviderPtr engine_ptr(const PyCustomProvider& self) {
  engine_of(self);  // refuses a cleared instance
  return self.engine;
}

/// Awaits `op` while holding the provider (`keep`, whose operations may refer to it), and wraps its
/// value for Python.
template <class PyResult, class EngineResult>
rt::awaitable<std::expected<PyResult, llm::VornexError>> media_body(
    [[maybe_unused]] custom::CustomProviderPtr keep, rt::awaitable<llm::Result<EngineResult>> op) {
  llm::Result<EngineResult> out = co_await std::move(op);
  if (!out) co_return std::unexpected(std::move(out.error()));
  if constexpr (std::is_void_v<EngineResult>) {
    co_return PyResult{};
  } else if constexpr (std::is_same_v<EngineResult, std::vector<llm::VoiceHandle>>) {
    std::vector<PyVoiceHandle> voices;
    for (llm::VoiceHandle& v : *out) voices.push_back(PyVoiceHandle{std::move(v)});
    co_return voices;
  } else {
    co_return PyResult{std::move(*out)};
  }
}

template <class Result>
using MediaAwaitable = Awaitable<std::expected<Result, llm::VornexError>>;

/// One media method: the request copied at the call, the engine operation on the caller's loop.
template <class PyResult, class PyRequest, auto Operation>
MediaAwaitable<PyResult> media_method(const PyCustomProvider& self, PyRequest request) {
  custom::CustomProviderPtr engine = engine_ptr(self);
  auto op = ((*engine).*Operation)(std::move(request.value));
  return {with_loop_context(running_loop_context(), media_body<PyResult>(engine, std::move(op)))};
}

MediaAwaitable<std::vector<PyVoiceHandle>> list_voices(const PyCustomProvider& self) {
  custom::CustomProviderPtr engine = engine_ptr(self);
  auto op = engine->list_voices();
  return {with_loop_context(running_loop_context(),
                            media_body<std::vector<PyVoiceHandle>>(engine, std::move(op)))};
}

MediaAwaitable<EmptyTuple> delete_voice(const PyCustomProvider& self, PyVoiceHandle voice) {
  custom::CustomProviderPtr engine = engine_ptr(self);
  auto op = engine->delete_voice(std::move(voice.value));
  return {with_loop_context(running_loop_context(), media_body<EmptyTuple>(engine, std::move(op)))};
}

// --- the cycle collector
// ---------------------------------------------------------------------------------
//
// A subclass-mode provider is the host of its own dispatch: the instance holds the engine record
// (directly and through its `inner` model object), the record the dispatch, the dispatch a
// reference to the instance. The instance reports that reference as its own only while nothing else
// holds the record, the model object or the dispatch (a `with_retry_config` copy, a kept `inner`, a
// call in flight): those still reach the instance, which must then stay whole. Once they are gone,
// a later collection frees it.

/// Whether the instance is the only holder of its engine record and of the dispatch over itself.
bool owns_self_reference(PyObject* self, const PyCustomProvider& p) {
  if (!p.engine || !p.inner) return false;
  const auto* adapter = dynamic_cast<const PyCustomProviderAdapter*>(p.engine->dispatch().get());
  if (adapter == nullptr || adapter->host().get().ptr() != self) return false;
  // The record: `engine` and the model object of `inner`; the dispatch: the record and its
  // completion face.
  return p.engine.use_count() == 2 && Py_REFCNT(p.inner.get().ptr()) == 1 &&
         p.engine->dispatch().use_count() == 2;
}

int custom_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  const PyCustomProvider& p = *nb::inst_ptr<PyCustomProvider>(self);
  if (owns_self_reference(self, p)) Py_VISIT(self);
  return 0;
}

int custom_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PyCustomProvider& p = *nb::inst_ptr<PyCustomProvider>(self);
  custom::CustomProviderPtr engine = std::move(p.engine);
  PyRef inner = std::move(p.inner);
  p.engine.reset();
  p.inner = PyRef();
  return 0;  // `engine` and `inner` are released here, which may free the instance's last owner
}

PyType_Slot kSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&custom_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&custom_clear)},
    {0, nullptr},
};

// --- CompletionModel.custom and .openai_compat
// ------------------------------------------------------------

nb::object completion_custom(nb::object host_object, std::optional<std::string> provider_id) {
  auto adapter =
      std::make_shared<const PyCustomProviderAdapter>(host_object, provider_id.value_or("custom"));
  return create_completion_model_object(
      std::make_shared<custom::CustomProvider>(std::move(adapter), custom::ApiProtocol{}));
}

nb::object completion_openai_compat(std::string provider_id, PyOpenAiCompatConfig config) {
  return create_completion_model_object(
      custom::openai_compat(std::move(provider_id), std::move(config.value)));
}

}  // namespace

template <>
struct ToPy<EmptyTuple> {
  static nb::object convert(EmptyTuple&&) { return nb::tuple(); }
  static std::string stub() { return "None"; }
};

namespace {

template <class PyResult, class PyRequest, auto Operation>
void media(nb::class_<PyCustomProvider, PyBaseProvider>& cls, const char* name, const char* doc) {
  bind::method<&media_method<PyResult, PyRequest, Operation>>(cls, name, nb::arg("request"), doc);
}

void declare_media_methods(nb::class_<PyCustomProvider, PyBaseProvider>& cls) {
  using P = custom::CustomProvider;
  media<PyAudioResult, PySpeechRequest, &P::text_to_speech>(
      cls, "text_to_speech",
      "Synthesize speech from text.\n\n"
      "Dispatches to ``self.text_to_speech(request)`` on subclasses, or\n"
      "to the underlying handle's typed method otherwise. Raises\n"
      "``UnsupportedError`` if the underlying provider doesn't expose\n"
      "the capability.");
  media<PyAudioResult, PyMusicRequest, &P::generate_music>(cls, "generate_music",
                                                           "Generate music.");
  media<PyAudioResult, PyMusicRequest, &P::generate_sfx>(cls, "generate_sfx",
                                                         "Generate sound effects.");
  media<PyVoiceHandle, PyVoiceCloneRequest, &P::clone_voice>(
      cls, "clone_voice",
      "Clone a voice from reference audio clips. Returns a persistent\n"
      "[`VoiceHandle`] that can be passed as ``SpeechRequest.voice`` on\n"
      "subsequent TTS calls.");
  bind::method<&list_voices>(cls, "list_voices", "List all voices known to the provider.");
  bind::method<&delete_voice>(cls, "delete_voice", nb::arg("voice"),
                              "Delete a previously-cloned voice.");
  media<PyImageResult, PyImageRequest, &P::generate_image>(cls, "generate_image",
                                                           "Generate an image.");
  media<PyImageResult, PyUpscaleRequest, &P::upscale_image>(cls, "upscale_image",
                                                            "Upscale an image.");
  media<PyVideoResult, PyVideoRequest, &P::text_to_video>(cls, "text_to_video",
                                                          "Generate a video from text.");
  media<PyVideoResult, PyVideoRequest, &P::image_to_video>(cls, "image_to_video",
                                                           "Generate a video from a source image.");
  media<PyTranscriptionResult, PyTranscriptionRequest, &P::transcribe>(cls, "transcribe",
                                                                       "Transcribe audio.");
  media<PyThreeDResult, PyThreeDRequest, &P::generate_3d>(cls, "generate_3d",
                                                          "Generate a 3D model.");
  media<PyImageResult, PyBackgroundRemovalRequest, &P::remove_background>(
      cls, "remove_background", "Remove the background from an image.");
}

}  // namespace

PyType_Slot* PyClass<PyCustomProvider>::type_slots() {
  return kSlots;
}

void PyClass<PyCustomProvider>::declare(nb::class_<PyCustomProvider, PyBaseProvider>& cls) {
  // `__new__` is an ordinary static method of the type, out of the binding's constructor fast path,
  // so that Python subclasses get a working placeholder even when their `__init__` never calls
  // ours.
  nb::object new_fn =
      nb::cpp_function(&custom_new, nb::name("__new__"), nb::arg("cls"), nb::arg("provider_id"),
                       nb::arg("protocol").none() = nb::none());
  // A built-in function, as for classes written in C: the class's own text signature is then
  // what `inspect.signature` reports.
  new_fn = bind::detail::builtin_function(std::move(new_fn), "__new__",
                                          "__new__(cls, provider_id, protocol=None)", nullptr);
  nb::object new_static = nb::steal(PyStaticMethod_New(new_fn.ptr()));
  if (!new_static.is_valid() || PyObject_SetAttrString(cls.ptr(), "__new__", new_static.ptr()) < 0)
    throw nb::python_error();
  cls.def("__init__", &custom_init, nb::arg("provider_id"), nb::arg("protocol").none() = nb::none(),
          "Initialize the provider: a subclass serves its own methods; the class itself needs a\n"
          "protocol made by `ApiProtocol.openai`.");
  bind::static_method<&ollama>(
      cls, "ollama", nb::arg("model"), nb::arg("host").none() = nb::none(),
      nb::arg("port").none() = nb::none(),
      "Build a [`CustomProvider`] for a local Ollama server.\n\n"
      "Equivalent to an OpenAI-compatible provider at http://<host>:<port>/v1 with\n"
      "no API key; ``host`` defaults to the local machine and ``port`` to 11434.");
  bind::static_method<&lm_studio>(
      cls, "lm_studio", nb::arg("model"), nb::arg("host").none() = nb::none(),
      nb::arg("port").none() = nb::none(),
      "Build a [`CustomProvider`] for an LM Studio server.\n\n"
      "Equivalent to an OpenAI-compatible provider at http://<host>:<port>/v1 with\n"
      "no API key; ``host`` defaults to the local machine and ``port`` to 1234.");
  bind::static_method<&openai_compat_provider>(
      cls, "openai_compat", nb::arg("provider_id"), nb::arg("config"),
      "Build a [`CustomProvider`] from an arbitrary OpenAI-compatible config.\n\n"
      "For OpenAI-compatible servers that ``ollama`` and ``lm_studio`` do not cover.\n\n"
      "Args:\n"
      "    provider_id: A short identifier used for logging.\n"
      "    config: A fully specified `OpenAiCompatConfig`.");
  declare_media_methods(cls);
  bind::getter<&provider_id>(cls, "provider_id", "The provider id used for logging.");
  bind::method<&with_retry_config>(
      cls, "with_retry_config", nb::arg("config"),
      "Set the provider-level default retry config.\n\n"
      "Returns a new provider sharing the same underlying handle. Pipeline,\n"
      "workflow, step and call scopes override it; it is the fallback when all of\n"
      "them are unset.");
  bind::method<&http_client>(cls, "http_client",
                             "Return an opaque handle to the underlying HTTP client, if any.");
  bind::method<&repr>(cls, "__repr__");
}

void declare_custom_completion_factories(nb::class_<PyCompletionModel>& cls) {
  bind::static_method<&completion_custom>(
      cls, "custom", nb::arg("host_object"), nb::arg("provider_id").none() = nb::none(),
      "Build a `CompletionModel` backed by a Python host object that implements\n"
      "the completion calls itself: its async ``complete(request)`` method is called with the\n"
      "serialized `CompletionRequest` as a dict and returns a `CompletionResponse` dict.\n\n"
      "Args:\n"
      "    host_object: A Python class instance with async `complete` method.\n"
      "    provider_id: Optional short identifier for logging.");
  bind::static_method<&completion_openai_compat>(
      cls, "openai_compat", nb::arg("provider_id"), nb::arg("config"),
      "Build a `CompletionModel` from an arbitrary OpenAI-compatible config.\n\n"
      "For OpenAI-compatible servers that the ``ollama`` and ``lm_studio`` helpers do not\n"
      "pre-configure.");
}

namespace {
const bool registered = register_additions({{"CustomProvider", &class_getter<PyCustomProvider>}});
}  // namespace

}  // namespace vornex::py
