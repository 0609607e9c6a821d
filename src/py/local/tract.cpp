// The ONNX embedding models from Python: TractOptions, EmbedOptions, TractEmbedModel,
// TractResponse, and the factory EmbeddingModel.local.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "local/onnx/embed.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/interruptible.h"
#include "py/llm/class_util.h"
#include "py/models/model.h"
#include "py/pyerr.h"

namespace vornex::py {

/// The four loader settings that TractOptions and EmbedOptions both carry.
struct TractFields {
  // These stay optional so that "not given" survives until the loader sees it; no default is
  // filled in on the Python side.
  std::optional<std::string> model_name;
  std::optional<std::string> cache_dir;
  // Held at a fixed 64-bit width for the Python property and converted to the loader's size type
  // only in engine().
  std::optional<std::uint64_t> max_batch_size;
  std::optional<bool> show_download_progress;

  // Builds the loader's own options struct from copies, so the Python options object keeps its
  // values and can be used for further loads or edited afterwards without touching a model already
  // being loaded.
  local::TractOptions engine() const {
    local::TractOptions o;
    o.model_name = model_name;
    o.cache_dir = cache_dir;
    // Assigned only when set: an absent batch size leaves whatever local::TractOptions starts
    // with, while a given 32 is cast to std::size_t and stored.
    if (max_batch_size) o.max_batch_size = static_cast<std::size_t>(*max_batch_size);
    o.show_download_progress = show_download_progress;
    return o;
  }
};

// Two classes of the same shape: one is not accepted where the other is asked for.
struct PyTractOptions : Borrowable {
  // The settings sit in a member called `fields`, the name that make_options, get_field, set_field
  // and declare_options reach through for either class.
  TractFields fields;
};
// Must keep the same `fields` member as PyTractOptions, since the shared templates below are
// instantiated for both.
struct PyEmbedOptions : Borrowable {
  TractFields fields;
};

// A plain value with its own vectors and its own model string, so a response stays usable after
// the model object that produced it is gone.
struct PyTractResponse {
  std::vector<std::vector<float>> embeddings;
  std::string model;
};

// Ownership is shared with the coroutines started by model_embed, so an embedding run under way
// survives the Python object being collected. The pointer is set by make_model only after a
// successful load; the accessors below dereference it without a check.
struct PyTractEmbedModel {
  std::shared_ptr<local::TractEmbedModel> model;
};

namespace {

// One body for both Python constructors; Options may be any default-constructible type with a
// TractFields member called `fields`.
template <class Options>
Options make_options(std::optional<std::string> model_name, std::optional<FsPathArg> cache_dir,
                     std::optional<std::uint64_t> max_batch_size,
                     std::optional<bool> show_download_progress) {
  Options o;
  // Positional, so the order must follow the declaration order in TractFields. The first two
  // members are both optional strings, and exchanging them would still compile.
  o.fields = {std::move(model_name), path_string(cache_dir), max_batch_size,
              show_download_progress};
  return o;
}

// The member pointer is a template argument, which makes every instantiation a separate plain
// function that can itself be a template argument of bind::property. It returns a copy, so Python
// never holds a reference into the options.
template <class Options, class T, T TractFields::*Field>
T get_field(const Options& self) {
  return self.fields.*Field;
}
// T is the whole optional type in each binding below, so assigning None from Python stores an
// empty optional and returns the setting to "not given".
template <class Options, class T, T TractFields::*Field>
void set_field(Options& self, T value) {
  self.fields.*Field = std::move(value);
}

// The cache directory can't use get_field because its Python type differs from the stored one: a
// string is kept, and a path text object is handed out.
template <class Options>
std::optional<FsPathText> get_cache_dir(const Options& self) {
  return path_text(self.fields.cache_dir);
}
// Takes the same argument type and the same path_string conversion as make_options, so a directory
// set later is stored exactly as one given to the constructor.
template <class Options>
void set_cache_dir(Options& self, std::optional<FsPathArg> value) {
  self.fields.cache_dir = path_string(value);
}

// The two classes show different fields, though they hold the same ones.
std::string tract_options_repr(const PyTractOptions& self) {
  // Only the model name is shown; a cache directory, batch size or progress setting doesn't
  // appear, so two differing objects can print alike.
  return "TractOptions(model_name=" + debug_optional(self.fields.model_name, quoted_form) + ")";
}
// Shows the cache directory as well as the model name; the batch size and the progress setting are
// left out.
std::string embed_options_repr(const PyEmbedOptions& self) {
  return "EmbedOptions(model_name=" + debug_optional(self.fields.model_name, quoted_form) +
         ", cache_dir=" + debug_optional(self.fields.cache_dir, quoted_form) + ")";
}

// Gives both option classes the same constructor and properties. Repr is a template argument
// because it is the one thing that differs between them, and a new setting added here appears in
// both classes at once.
template <class Options, std::string (*Repr)(const Options&)>
void declare_options(nb::class_<Options>& cls) {
  using OptStr = std::optional<std::string>;
  using OptU64 = std::optional<std::uint64_t>;
  using OptBool = std::optional<bool>;
  // The argument names and their order must match the parameters of make_options. Everything is
  // keyword-only, and `.none()` lets a caller pass None explicitly with the same effect as leaving
  // the argument out.
  bind::constructor<&make_options<Options>>(
      cls, nb::kw_only(), nb::arg("model_name").none() = nb::none(),
      nb::arg("cache_dir").none() = nb::none(), nb::arg("max_batch_size").none() = nb::none(),
      nb::arg("show_download_progress").none() = nb::none());
  bind::property<&get_field<Options, OptStr, &TractFields::model_name>,
                 &set_field<Options, OptStr, &TractFields::model_name>>(cls, "model_name");
  // Bound through the path accessors, not get_field, so that reading and writing go through the
  // path conversions.
  bind::property<&get_cache_dir<Options>, &set_cache_dir<Options>>(cls, "cache_dir");
  bind::property<&get_field<Options, OptU64, &TractFields::max_batch_size>,
                 &set_field<Options, OptU64, &TractFields::max_batch_size>>(cls, "max_batch_size");
  bind::property<&get_field<Options, OptBool, &TractFields::show_download_progress>,
                 &set_field<Options, OptBool, &TractFields::show_download_progress>>(
      cls, "show_download_progress");
  bind::method<Repr>(cls, "__repr__");
}

/// Loads without the interpreter lock (the downloads may be answered by a server that runs on
/// another Python thread of this process); Ctrl-C stops the wait, the load finishing unseen.
std::expected<std::shared_ptr<local::TractEmbedModel>, local::TractEmbedError> load_released(
    const local::TractOptions& options) {
  // The lambda captures the options by value on purpose: after an interrupted wait the load goes
  // on while the caller's frame is already gone, and a captured reference would then dangle.
  return call_interruptibly([options] { return local::load_tract_embed_model(options); });
}

// The constructor of TractEmbedModel. It returns only once the model is loaded, so a Python object
// of this class never exists without a model behind it.
PyTractEmbedModel make_model(std::optional<PyTractOptions> options) {
  const local::TractOptions engine = options ? options->fields.engine() : local::TractOptions{};
  auto model = load_released(engine);
  // raise() has to leave the function here, because the next line dereferences the result without
  // another check.
  if (!model) feature_error_to_py_err(Exc::TractError, model.error().display()).raise();
  return PyTractEmbedModel{std::move(*model)};
}

// Both parameters are taken by value so that they live in the coroutine frame; references could
// dangle once model_embed has returned. A failure is handed back as a PendingError value instead
// of being thrown inside the coroutine.
rt::awaitable<std::expected<PyTractResponse, PendingError>> embed_work(
    std::shared_ptr<local::TractEmbedModel> model, std::vector<std::string> texts) {
  // The frame's `model` keeps the engine alive for as long as this operation is awaited.
  auto op = model->embed_texts(std::move(texts));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(feature_error_to_py_err(Exc::TractError, r.error().display()));
  // The vectors are moved out of the engine's result, which avoids copying every embedding.
  co_return PyTractResponse{std::move(r->embeddings), std::move(r->model)};
}

// Copies the shared pointer out of `self` and returns an awaitable at once; nothing in the
// coroutine refers back to the Python object.
Awaitable<std::expected<PyTractResponse, PendingError>> model_embed(
    const PyTractEmbedModel& self, std::vector<std::string> texts) {
  return {embed_work(self.model, std::move(texts))};
}
// This is the repository id found on the loaded model, which is not the catalogue name the caller
// gave in the options.
std::string model_id(const PyTractEmbedModel& self) {
  return self.model->repo_id;
}
std::uint64_t model_dimensions(const PyTractEmbedModel& self) {
  return self.model->dims;
}
// The id is put between the quotes as it stands, without escaping. For a repo_id of a/b and 384
// dimensions the result is TractEmbedModel(model_id='a/b', dimensions=384).
std::string model_repr(const PyTractEmbedModel& self) {
  return "TractEmbedModel(model_id='" + self.model->repo_id +
         "', dimensions=" + std::to_string(self.model->dims) + ")";
}

// Prints the number of vectors and not their contents, so a response holding two vectors ends in
// embeddings=2 however long they are.
std::string response_repr(const PyTractResponse& self) {
  return "TractResponse(model=" + quoted_form(self.model) +
         ", embeddings=" + std::to_string(self.embeddings.size()) + ")";
}

/// EmbeddingModel.local: the same loader behind the embedding-model interface; failures are
/// RuntimeError with the loader's text.
nb::object local_embedding_model(std::optional<PyEmbedOptions> options) {
  const local::TractOptions engine = options ? options->fields.engine() : local::TractOptions{};
  auto model = load_released(engine);
  // A plain RuntimeError here, where make_model raises TractError for the same loader failure;
  // callers catching one will not see the other.
  if (!model) raise_py(PyExc_RuntimeError, model.error().display());
  return create_embedding_model_object(std::move(*model));
}

}  // namespace

// Supplies what the binding layer needs for the class: its Python name, its docstring and the step
// that declares its members. The text before the "--" line is the signature Python tools display,
// so it has to change together with the constructor arguments in declare_options.
template <>
struct PyClass<PyTractOptions> {
  static constexpr const char* name = "TractOptions";
  static constexpr const char* doc =
      "TractOptions(*, model_name=None, cache_dir=None, max_batch_size=None, "
      "show_download_progress=None)\n--\n\n"
      "Options of the local ONNX embedding model.\n\n"
      "Args:\n    model_name: Catalogue name of the model (default \"BGESmallENV15\").\n"
      "    cache_dir: Root of the model cache (default: the cache's own root).\n"
      "    max_batch_size: Most texts per inference run (default: all at once).\n"
      "    show_download_progress: Whether downloads report progress.";
  static void declare(nb::class_<PyTractOptions>& cls) {
    declare_options<PyTractOptions, &tract_options_repr>(cls);
  }
};

// Shares its constructor and properties with TractOptions through declare_options; only the name,
// the docstring and the repr are its own.
template <>
struct PyClass<PyEmbedOptions> {
  static constexpr const char* name = "EmbedOptions";
  static constexpr const char* doc =
      "EmbedOptions(*, model_name=None, cache_dir=None, max_batch_size=None, "
      "show_download_progress=None)\n--\n\n"
      "Options of `EmbeddingModel.local`, the local ONNX embedding model.\n\n"
      "Args:\n"
      "    model_name: a name of the catalogue (default \"BGESmallENV15\"; case does not matter).\n"
      "        Each stands for a model-hub repository and an ONNX file in it, for instance\n"
      "        \"BGESmallENV15\": Xenova/bge-small-en-v1.5, onnx/model.onnx;\n"
      "        \"AllMiniLML6V2\": Qdrant/all-MiniLM-L6-v2-onnx, model.onnx. The repository must\n"
      "        also hold tokenizer.json. docs/guide.md lists the whole catalogue.\n"
      "    cache_dir: the root of the model cache, where the files are looked for as\n"
      "        ``<root>/<repository>/<file>`` and downloaded to when missing. Default:\n"
      "        ``$VORNEX_CACHE_DIR/models``, else ``$XDG_CACHE_HOME/vornex/models``, else\n"
      "        ``~/.cache/vornex/models``.\n"
      "    max_batch_size: the most texts per inference run (default: all at once).\n"
      "    show_download_progress: whether downloads report their progress.";
  static void declare(nb::class_<PyEmbedOptions>& cls) {
    declare_options<PyEmbedOptions, &embed_options_repr>(cls);
  }
};

// No constructor is declared here: Python code receives these objects as the result of awaiting
// `embed`.
template <>
struct PyClass<PyTractResponse> {
  static constexpr const char* name = "TractResponse";
  static constexpr const char* doc = "The result of `TractEmbedModel.embed`.";
  static void declare(nb::class_<PyTractResponse>& cls) {
    bind::field<&PyTractResponse::embeddings>(cls, "embeddings",
                                              "One L2-normalized embedding vector per input text.");
    bind::field<&PyTractResponse::model>(cls, "model",
                                         "The model id that produced the embeddings.");
    bind::method<&response_repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyTractEmbedModel> {
  static constexpr const char* name = "TractEmbedModel";
  static constexpr const char* doc =
      "TractEmbedModel(*, options=None)\n--\n\n"
      "A local sentence-embedding model on the ONNX engine, loaded when constructed.\n\n"
      "Example::\n\n"
      "    from vornex import TractEmbedModel, TractOptions\n"
      "    model = TractEmbedModel(options=TractOptions(model_name=\"AllMiniLML6V2\"))\n"
      "    response = await model.embed([\"hello\", \"world\"])\n";
  static void declare(nb::class_<PyTractEmbedModel>& cls) {
    // The load runs inside this constructor, so building the object blocks the calling Python code
    // until the files are there and the model is ready, or an error is raised.
    bind::constructor<&make_model>(cls, nb::kw_only(), nb::arg("options").none() = nb::none());
    bind::method<&model_embed>(cls, "embed", nb::arg("texts"),
                               "embed($self, texts)\n--\n\nEmbed one or more texts.\n\n"
                               "Args:\n    texts: A list of strings to embed.");
    bind::getter<&model_id>(cls, "model_id", "The model-hub repository id of the loaded model.");
    bind::getter<&model_dimensions>(cls, "dimensions", "The length of the embedding vectors.");
    bind::method<&model_repr>(cls, "__repr__");
  }
};

/// Adds EmbeddingModel.local (called where EmbeddingModel declares its factories).
void declare_local_embedding_factory(nb::class_<PyEmbeddingModel>& cls) {
  // Binds the loader as a static method with the same optional, keyword-only `options` as
  // TractEmbedModel, but of type EmbedOptions.
  bind::static_method<&local_embedding_model>(
      cls, "local", nb::kw_only(), nb::arg("options").none() = nb::none(),
      "Create a local embedding model on the ONNX engine.\n\n"
      "The model is loaded now, on the calling thread (this call is not awaited); its files come\n"
      "from the model cache and are downloaded from the model hub when missing (``HF_ENDPOINT``\n"
      "names a mirror). A failed download leaves the repository's folder in the cache, where\n"
      "the files belong.\n\n"
      "Args:\n    options: Optional ``EmbedOptions`` (model name, cache directory, batch size).");
}

namespace {
// The variable exists for its initializer, which registers the classes during static
// initialization. Each key is the Python name and repeats the `name` in the matching PyClass.
const bool registered = register_additions({
    {"TractOptions", &class_getter<PyTractOptions>},
    {"EmbedOptions", &class_getter<PyEmbedOptions>},
    {"TractEmbedModel", &class_getter<PyTractEmbedModel>},
    {"TractResponse", &class_getter<PyTractResponse>},
});
}  // namespace

}  // namespace vornex::py
