// The tensor-runtime embedding model from Python: CandleEmbedOptions and CandleEmbedModel.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "local/tensor/embed_model.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"
#include "py/llm/response.h"
#include "py/pyerr.h"

namespace vornex::py {

// Offers a local embedding model to Python together with its options. Constructing the model
// blocks until the engine has created it, while embedding, loading, unloading and the loaded check
// each return an awaitable. Each awaitable runs a small coroutine that holds its own shared
// pointer to the engine model, so work in progress survives the Python object being dropped.
// Engine failures become CandleEmbedError.
struct PyCandleEmbedOptions : Borrowable {
  local::CandleEmbedOptions value;
};

struct PyCandleEmbedModel {
  // Shared and not owned outright, because each running coroutine keeps a copy.
  std::shared_ptr<local::CandleEmbedModel> model;
};

namespace {

using OptStr = std::optional<std::string>;

PyCandleEmbedOptions make_options(OptStr model_id, OptStr device, OptStr revision,
                                  std::optional<FsPathArg> cache_dir) {
  // The empty braces initialize the Borrowable base. The rest is positional, so the order must
  // match the fields of the engine's options; model_id, device and revision have one type, and
  // swapping them would still compile.
  return PyCandleEmbedOptions{
      {}, {std::move(model_id), std::move(device), std::move(revision), path_string(cache_dir)}};
}
// The member pointer is a template argument, so each field gets a separate function that can be
// bound as a property.
template <OptStr local::CandleEmbedOptions::*Field>
OptStr get(const PyCandleEmbedOptions& self) {
  return self.value.*Field;
}
template <OptStr local::CandleEmbedOptions::*Field>
void set(PyCandleEmbedOptions& self, OptStr v) {
  // None from Python arrives as an empty optional and clears the field.
  self.value.*Field = std::move(v);
}
std::optional<FsPathText> get_cache_dir(const PyCandleEmbedOptions& self) {
  return path_text(self.value.cache_dir);
}
// The cache directory needs its own getter and setter because Python passes a path, which is
// converted to the stored string form and back.
void set_cache_dir(PyCandleEmbedOptions& self, std::optional<FsPathArg> v) {
  self.value.cache_dir = path_string(v);
}
std::string options_repr(const PyCandleEmbedOptions& self) {
  // Shows only the model id and the device; two option sets that differ in revision or cache
  // directory print alike.
  return "CandleEmbedOptions(model_id=" + debug_optional(self.value.model_id, quoted_form) +
         ", device=" + debug_optional(self.value.device, quoted_form) + ")";
}

PendingError embed_error(const local::CandleEmbedError& e) {
  return feature_error_to_py_err(Exc::CandleEmbedError, e.display());
}

/// Builds and loads the model on the calling thread, without the interpreter lock (the hub may
/// be served from another thread of this process).
PyCandleEmbedModel make_model(std::optional<PyCandleEmbedOptions> options) {
  // The engine gets a copy, so changing the Python options object later does not affect a model
  // already built. None means default options.
  local::CandleEmbedOptions engine = options ? options->value : local::CandleEmbedOptions{};
  auto model = block_on_released(local::CandleEmbedModel::create(std::move(engine)));
  // Has to throw before the model is moved out of the result below.
  if (!model) embed_error(model.error()).raise();
  return PyCandleEmbedModel{std::move(*model)};
}

// The pointer and the texts are taken by value so that they live in the coroutine frame until the
// embedding finishes.
rt::awaitable<std::expected<PyEmbeddingResponse, PendingError>> embed_work(
    std::shared_ptr<local::CandleEmbedModel> m, std::vector<std::string> texts) {
  auto op = m->embed_response(std::move(texts));
  auto r = co_await std::move(op);
  if (!r)
    co_return std::unexpected(feature_error_to_py_err(Exc::CandleEmbedError, r.error().message()));
  co_return PyEmbeddingResponse{std::move(*r)};
}
Awaitable<std::expected<PyEmbeddingResponse, PendingError>> embed(const PyCandleEmbedModel& self,
                                                                  std::vector<std::string> texts) {
  return {embed_work(self.model, std::move(texts))};
}

rt::awaitable<std::expected<void, PendingError>> load_work(
    std::shared_ptr<local::CandleEmbedModel> m) {
  auto op = m->load();
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(embed_error(r.error()));
  // The explicit value marks success; awaiting it in Python reports no error.
  co_return std::expected<void, PendingError>{};
}
Awaitable<std::expected<void, PendingError>> load(const PyCandleEmbedModel& self) {
  return {load_work(self.model)};
}

// Unlike loading, unloading has no error result, so the awaitable carries plain void.
rt::awaitable<void> unload_work(std::shared_ptr<local::CandleEmbedModel> m) {
  auto op = m->unload();
  co_await std::move(op);
}
Awaitable<void> unload(const PyCandleEmbedModel& self) {
  return {unload_work(self.model)};
}

rt::awaitable<bool> is_loaded_work(std::shared_ptr<local::CandleEmbedModel> m) {
  auto op = m->is_loaded();
  const bool loaded = co_await std::move(op);
  co_return loaded;
}
Awaitable<bool> is_loaded(const PyCandleEmbedModel& self) {
  return {is_loaded_work(self.model)};
}

// This and `dimensions` read from the engine model directly, without an awaitable, so they also
// work outside an event loop.
std::string model_id(const PyCandleEmbedModel& self) {
  return self.model->model_id();
}
std::uint64_t dimensions(const PyCandleEmbedModel& self) {
  return self.model->dimensions();
}
std::string model_repr(const PyCandleEmbedModel& self) {
  return "CandleEmbedModel(model_id='" + self.model->model_id() +
         "', dimensions=" + std::to_string(self.model->dimensions()) + ")";
}

}  // namespace

// Placed after the functions above because the inline declare names them as template arguments,
// which requires them to be declared already.
template <>
struct PyClass<PyCandleEmbedOptions> {
  static constexpr const char* name = "CandleEmbedOptions";
  static constexpr const char* doc =
      "CandleEmbedOptions(*, model_id=None, device=None, revision=None, cache_dir=None)\n--\n\n"
      "Options of the local tensor-runtime embedding model (a BERT sentence encoder).";
  static void declare(nb::class_<PyCandleEmbedOptions>& cls) {
    // Argument names attach by position, so they must follow the parameter order of make_options.
    // With kw_only first, Python cannot pass any of them positionally.
    bind::constructor<&make_options>(cls, nb::kw_only(), nb::arg("model_id").none() = nb::none(),
                                     nb::arg("device").none() = nb::none(),
                                     nb::arg("revision").none() = nb::none(),
                                     nb::arg("cache_dir").none() = nb::none());
    bind::property<&get<&local::CandleEmbedOptions::model_id>,
                   &set<&local::CandleEmbedOptions::model_id>>(cls, "model_id");
    bind::property<&get<&local::CandleEmbedOptions::device>,
                   &set<&local::CandleEmbedOptions::device>>(cls, "device");
    bind::property<&get<&local::CandleEmbedOptions::revision>,
                   &set<&local::CandleEmbedOptions::revision>>(cls, "revision");
    bind::property<&get_cache_dir, &set_cache_dir>(cls, "cache_dir");
    bind::method<&options_repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyCandleEmbedModel> {
  static constexpr const char* name = "CandleEmbedModel";
  static constexpr const char* doc =
      "CandleEmbedModel(*, options=None)\n--\n\n"
      "A local sentence-embedding model (BERT) on the tensor runtime, loaded when constructed.\n\n"
      "Example::\n\n"
      "    from vornex import CandleEmbedModel\n"
      "    model = CandleEmbedModel()\n"
      "    response = await model.embed([\"hello\", \"world\"])\n";
  static void declare(nb::class_<PyCandleEmbedModel>& cls) {
    bind::constructor<&make_model>(cls, nb::kw_only(), nb::arg("options").none() = nb::none());
    bind::method<&embed>(cls, "embed", nb::arg("texts"),
                         "embed($self, texts)\n--\n\nEmbed one or more texts.\n\nArgs:\n    texts: "
                         "A list of strings to embed.");
    bind::method<&load>(
        cls, "load", "load($self)\n--\n\nLoad the model weights into memory / VRAM. Idempotent.");
    bind::method<&unload>(cls, "unload",
                          "unload($self)\n--\n\nDrop the loaded model and free its memory / VRAM.");
    bind::method<&is_loaded>(cls, "is_loaded",
                             "is_loaded($self)\n--\n\nWhether the model is currently loaded.");
    bind::getter<&model_id>(cls, "model_id", "The model-hub repository id of the model.");
    bind::getter<&dimensions>(cls, "dimensions", "The length of the embedding vectors.");
    bind::method<&model_repr>(cls, "__repr__");
  }
};

namespace {
// Comes after both PyClass specializations, which must be declared before class_getter is
// instantiated for their types.
const bool registered = register_additions({
    {"CandleEmbedOptions", &class_getter<PyCandleEmbedOptions>},
    {"CandleEmbedModel", &class_getter<PyCandleEmbedModel>},
});
}  // namespace

}  // namespace vornex::py
