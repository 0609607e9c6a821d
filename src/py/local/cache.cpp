// `ModelCache`: the model-file cache, with progress reports handed to a Python object on the
// event loop of the `download` call.
#include <memory>
#include <optional>
#include <string>

#include "local/cache/model_cache.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/call.h"
#include "py/llm/class_util.h"
#include "py/local/local_forms.h"
#include "py/models/loop_call.h"
#include "py/pyerr.h"
#include "py/to_py.h"

namespace vornex::py {

/// True for an instance of `ProgressCallback` or of a subclass.
bool is_progress_callback(nb::handle object);

// Gives Python a model-file cache whose downloads run as awaitables. A download call captures the
// running event loop if a progress object was passed, wraps the two together, and starts a
// coroutine on its own copy of the cache. Progress reports travel back through the loop's
// dispatcher, so the Python callback runs there and not inside the reporting call. Cache failures
// surface as CacheException, both on opening the default cache and on downloading.
struct PyModelCache {
  local::ModelCache cache;
};

template <>
struct PyClass<PyModelCache> {
  static constexpr const char* name = "ModelCache";
  static constexpr const char* doc =
      "ModelCache()\n--\n\n"
      "Local cache for ML models downloaded from `HuggingFace` Hub.\n\n"
      "Files are downloaded only once; later calls return the cached path at once.\n"
      "Models are stored under ``{cache_dir}/{repo_id}/{filename}``.\n\n"
      "The default location is ``$VORNEX_CACHE_DIR/models`` when that variable is set,\n"
      "otherwise ``~/.cache/vornex/models/`` on Linux.";
  static void declare(nb::class_<PyModelCache>& cls);
};

namespace {

/// Progress reports posted to the loop of the download call: a `ProgressCallback`'s
/// `on_progress`, or the object itself called with the two counts. A returned awaitable runs as
/// a task of that loop; what the callback raises is dropped.
class PyProgressWrapper final : public local::ProgressCallback {
 public:
  PyProgressWrapper(PyRef object, bool is_base, LoopContextPtr loop)
      : object_(std::move(object)), is_base_(is_base), loop_(std::move(loop)) {}

  // Only posts the report and returns, without waiting for the callback. The closure copies the
  // object and the loop pointer, so it stays valid even if this wrapper is gone when it runs. The
  // result of post is ignored, so a report that cannot be posted does not stop the download.
  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    (void)loop_->dispatcher->post([object = object_, is_base = is_base_, loop = loop_, downloaded,
                                   total] {
      try {
        // The method is looked up for each report, so an `on_progress` replaced during the
        // download takes effect.
        nb::object target = is_base ? object.object().attr("on_progress") : object.object();
        // Tests whether a total is present, not whether it is nonzero: a known total of 0 is
        // passed as 0, and only a missing one becomes None.
        nb::object size = total ? nb::object(nb::int_(*total)) : nb::none();
        nb::object result = target(nb::int_(downloaded), size);
        // Plain callables finish here; only coroutines and other awaitables need a task.
        if (!is_awaitable(result)) return;
        nb::object task =
            asyncio_module().attr("ensure_future")(result, nb::arg("loop") = loop->loop.object());
        // Read the outcome so that a failing callback is dropped quietly.
        task.attr("add_done_callback")(nb::cpp_function([](nb::handle t) {
          // Calling exception() on a cancelled task would raise CancelledError, so that case is
          // tested first. Reading the exception marks it as retrieved, which stops asyncio from
          // logging it as never retrieved.
          if (!nb::cast<bool>(t.attr("cancelled")())) (void)t.attr("exception")();
        }));
      } catch (nb::python_error&) {
        PyErr_Clear();
      }
    });
  }

 private:
  PyRef object_;
  // Decided once when the download starts: true calls the `on_progress` method, false calls the
  // object itself.
  bool is_base_;
  // Shared with the posted closures, which need the loop again to start a task for an awaitable
  // result.
  LoopContextPtr loop_;
};

PendingError cache_error(const local::ModelCacheError& error) {
  return feature_error_to_py_err(Exc::CacheException, error.display());
}

PyModelCache make_cache() {
  auto opened = local::ModelCache::open_default();
  // raise() must not return, since the next line takes the cache out of the result.
  if (!opened) cache_error(opened.error()).raise();
  return PyModelCache{std::move(*opened)};
}

PyModelCache with_dir(FsPathArg path) {
  // Nothing is checked here, so a bad directory shows up only when the cache is used.
  return PyModelCache{local::ModelCache::with_dir(std::move(path.path))};
}

FsPathText cache_dir(const PyModelCache& self) {
  return {self.cache.cache_dir()};
}
bool is_cached(const PyModelCache& self, std::string repo, std::string file) {
  return self.cache.is_cached(repo, file);
}
std::string cache_repr(const PyModelCache& self) {
  return "ModelCache(cache_dir=" + quoted_form(self.cache.cache_dir().native()) + ")";
}

// Parameters are taken by value because they must live in the coroutine frame across suspension.
// References to the caller's arguments could dangle once `download` has returned its awaitable.
rt::awaitable<std::expected<FsPathText, PendingError>> run_download(
    local::ModelCache cache, std::string repo, std::string file,
    std::shared_ptr<local::ProgressCallback> progress) {
  auto downloading = cache.download(std::move(repo), std::move(file), std::move(progress));
  auto path = co_await std::move(downloading);
  if (!path) co_return std::unexpected(cache_error(path.error()));
  co_return FsPathText{std::move(*path)};
}

Awaitable<std::expected<FsPathText, PendingError>> download(const PyModelCache& self,
                                                            std::string repo, std::string file,
                                                            nb::object progress) {
  // Stays null when `progress` is None, which tells the download that nobody wants reports.
  std::shared_ptr<local::ProgressCallback> wrapper;
  if (!progress.is_none()) {
    // The loop has to be captured during the call itself, while the caller's loop is the running
    // one. Calling with a progress object outside a loop therefore raises RuntimeError at once,
    // before an awaitable exists.
    LoopContextPtr loop = running_loop_context();
    if (!loop) raise_py(PyExc_RuntimeError, "no running event loop");
    wrapper = std::make_shared<PyProgressWrapper>(PyRef(progress), is_progress_callback(progress),
                                                  std::move(loop));
  }
  return {run_download(self.cache, std::move(repo), std::move(file), std::move(wrapper))};
}

const bool registered = register_additions({
    {"ModelCache", &class_getter<PyModelCache>},
});

}  // namespace

void PyClass<PyModelCache>::declare(nb::class_<PyModelCache>& cls) {
  // The constructor is the factory function, so a failure to open the default cache is raised from
  // ModelCache() itself.
  bind::constructor<&make_cache>(cls);
  bind::static_method<&with_dir>(
      cls, "with_dir", nb::arg("path"),
      "Create a cache rooted at a specific directory.\n\n"
      "The directory need not exist yet; the first download creates it.\n\n"
      "Args:\n    path: Filesystem path to use as the cache root.");
  bind::method<&cache_dir>(cls, "cache_dir", "The root cache directory path as a string.");
  bind::method<&is_cached>(
      cls, "is_cached", nb::arg("repo"), nb::arg("file"),
      "Check if a file is already present in the cache (without downloading).\n\n"
      "Args:\n    repo: Hub repository id (e.g. \"bert-base-uncased\").\n"
      "    file: File name within the repository (e.g. \"config.json\").");
  bind::method<&download>(
      cls, "download", nb::arg("repo"), nb::arg("file"), nb::arg("progress").none() = nb::none(),
      "Download a file from HuggingFace Hub if it is not already cached.\n\n"
      "Args:\n    repo: Hub repository id (e.g. \"bert-base-uncased\").\n"
      "    file: File name within the repository (e.g. \"config.json\").\n"
      "    progress: Optional callable invoked with the bytes downloaded so far\n"
      "        and the total bytes (or None when unknown).\n\n"
      "Returns the local filesystem path to the cached file as a string.");
  bind::method<&cache_repr>(cls, "__repr__");
}

}  // namespace vornex::py
