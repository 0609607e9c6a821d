// ProviderInfo, ModelRegistry, StructuredOutput, Tool and ImageModel: bases through which a
// provider written in Python declares that it offers one of the engine's provider interfaces.
// Each method only checks its arguments and asks for an override.
#include <nanobind/stl/string.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"

namespace vornex::py {

// The native part of each is only the borrow flag; subclasses keep their state in their own
// instance dictionary.
struct PyProviderInfo : Borrowable {};
// Each base is a struct of its own although it adds no member, because PyClass and class_getter
// are selected by type; one shared struct could not carry five Python classes.
struct PyModelRegistry : Borrowable {};
struct PyStructuredOutput : Borrowable {};
// Python sees this one as "Tool"; the C++ name differs from the exposed one.
struct PyToolBase : Borrowable {};
struct PyImageModel : Borrowable {};

namespace {

// Default body for a method without arguments. A Python override hides it through ordinary
// attribute lookup, so it runs when a subclass lacks the method or calls it through super(). T
// gives `self` the right type, and Method makes each instantiation a separate function with its
// own message.
template <typename T, const char* Method>
nb::object unimplemented(const T&) {
  // raise_py has to leave by an exception, since no return follows. With kBaseUrl the message
  // reads "subclass must override base_url()".
  raise_py(PyExc_NotImplementedError, std::string("subclass must override ") + Method + "()");
}
// The same for a method with one argument. It is taken as a plain object and not looked at, so the
// caller gets the request for an override whatever it passed.
template <typename T, const char* Method>
nb::object unimplemented_with(const T&, nb::object) {
  raise_py(PyExc_NotImplementedError, std::string("subclass must override ") + Method + "()");
}
// Written out because its argument is a string: an id that is not a str is refused with a
// TypeError during conversion, and only a str gets as far as this error.
nb::object get_model(const PyModelRegistry&, std::string) {
  raise_py(PyExc_NotImplementedError, "subclass must override get_model()");
}

// Used for the error messages alone. The name under which each method is bound is spelled again in
// the declare functions, so a rename has to change both places or the message will point to a
// method that does not exist.
constexpr char kProviderName[] = "provider_name";
constexpr char kBaseUrl[] = "base_url";
constexpr char kCapabilities[] = "capabilities";
constexpr char kListModels[] = "list_models";
constexpr char kExtract[] = "extract";
constexpr char kDefinition[] = "definition";
constexpr char kExecute[] = "execute";
constexpr char kGenerateImage[] = "generate_image";
constexpr char kUpscaleImage[] = "upscale_image";

}  // namespace

template <>
struct PyClass<PyProviderInfo> {
  static constexpr const char* name = "ProviderInfo";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "ProviderInfo()\n--\n\n"
      "Subclassable abstract base class mirroring the engine's ``ProviderInfo`` interface.\n\n"
      "Implement it to expose a custom provider's identity, endpoint and capabilities to the\n"
      "framework's discovery surface. Override every method: the default implementations raise\n"
      "``NotImplementedError``.\n\n"
      "Example::\n\n"
      "    class MyProvider(ProviderInfo):\n"
      "        def provider_name(self):\n"
      "            return \"my-provider\"\n\n"
      "        def base_url(self):\n"
      "            return \"https://llm.example.com/v1\"\n\n"
      "        def capabilities(self):\n"
      "            return ProviderCapabilities(streaming=True, tool_calling=True)\n";
  // Nothing in this function checks that a subclass overrides the methods. One that leaves out
  // base_url shows the gap only when base_url is called.
  static void declare(nb::class_<PyProviderInfo>& cls) {
    construct_on_new<false>(cls);
    bind::method<&unimplemented<PyProviderInfo, kProviderName>>(
        cls, "provider_name",
        "The provider's canonical name (e.g. ``\"openai\"``, ``\"anthropic\"``).");
    bind::method<&unimplemented<PyProviderInfo, kBaseUrl>>(cls, "base_url",
                                                           "The provider's base API URL.");
    bind::method<&unimplemented<PyProviderInfo, kCapabilities>>(
        cls, "capabilities",
        "The provider's capability flags as a [`ProviderCapabilities`] object.");
  }
};

template <>
struct PyClass<PyModelRegistry> {
  static constexpr const char* name = "ModelRegistry";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "ModelRegistry()\n--\n\n"
      "Subclassable abstract base class mirroring the engine's ``ModelRegistry`` interface.\n\n"
      "Implement it to expose a custom model-listing capability from a Python provider.\n"
      "Override both methods: the defaults raise ``NotImplementedError``.";
  static void declare(nb::class_<PyModelRegistry>& cls) {
    construct_on_new<false>(cls);
    // The default raises during the call itself, before there is anything to await; only an
    // override returns the coroutine that the text describes.
    bind::method<&unimplemented<PyModelRegistry, kListModels>>(
        cls, "list_models",
        "List all models. Should return a coroutine resolving to\n``list[ModelInfo]``.");
    // The underscore is part of the keyword name, so a keyword call that reaches the default must
    // use `_model_id=`. An override is free to name its parameter differently.
    bind::method<&get_model>(
        cls, "get_model", nb::arg("_model_id"),
        "Look up a model by id. Should return a coroutine resolving to an\noptional "
        "``ModelInfo``.");
  }
};

template <>
struct PyClass<PyStructuredOutput> {
  static constexpr const char* name = "StructuredOutput";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "StructuredOutput()\n--\n\n"
      "Subclassable abstract base class mirroring the engine's ``StructuredOutput`` interface.\n\n"
      "The engine interface is implemented for every ``CompletionModel``, so most callers simply\n"
      "call the model's ``complete`` with a JSON-schema ``ResponseFormat`` hint; this class lets\n"
      "a Python provider opt in explicitly to a typed ``extract`` entry point that takes the\n"
      "messages.";
  static void declare(nb::class_<PyStructuredOutput>& cls) {
    construct_on_new<false>(cls);
    // none() lets None through the argument conversion, so extract(None) also ends in
    // NotImplementedError and not in a TypeError about the argument.
    bind::method<&unimplemented_with<PyStructuredOutput, kExtract>>(
        cls, "extract", nb::arg("_messages").none(),
        "Extract a structured value, returning a [`StructuredResponse`].");
  }
};

template <>
struct PyClass<PyToolBase> {
  static constexpr const char* name = "Tool";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "Tool()\n--\n\n"
      "Subclassable abstract base class mirroring the engine's ``Tool`` interface.\n\n"
      "Implement it to declare the shape of a tool ahead of registration. Tools that actually\n"
      "drive the agent loop use ``ToolDef``, which carries a callable handler. Override every\n"
      "method: the defaults raise ``NotImplementedError``.";
  static void declare(nb::class_<PyToolBase>& cls) {
    construct_on_new<false>(cls);
    // Takes no argument besides self, hence the plain `unimplemented`, while execute below needs
    // the variant that accepts one.
    bind::method<&unimplemented<PyToolBase, kDefinition>>(
        cls, "definition",
        "Return the tool's [`ToolDefinition`] (name, description, JSON schema).");
    // The arguments object is not checked for being JSON-serializable here; that is a demand on
    // the caller, and an override receives whatever Python passed.
    bind::method<&unimplemented_with<PyToolBase, kExecute>>(
        cls, "execute", nb::arg("_arguments").none(),
        "Execute the tool with a JSON-serializable arguments object. Should\nreturn a "
        "[`ToolOutput`] (or a value coercible into one).");
  }
};

template <>
struct PyClass<PyImageModel> {
  static constexpr const char* name = "ImageModel";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "ImageModel()\n--\n\n"
      "Subclassable abstract base class mirroring the compute layer's ``ImageModel`` interface:\n"
      "the combined interface of providers that both generate and upscale images.\n\n"
      "Bind it when a custom image provider written purely in Python wants to declare that it\n"
      "implements ``ImageModel`` without coupling to a specific subclass of ``ImageProvider``.\n"
      "Override both methods: the defaults raise ``NotImplementedError``.";
  static void declare(nb::class_<PyImageModel>& cls) {
    construct_on_new<false>(cls);
    // Both image methods share the type and differ only in the Method argument, which is what
    // gives them separate functions and messages: "subclass must override generate_image()" here,
    // upscale_image() below.
    bind::method<&unimplemented_with<PyImageModel, kGenerateImage>>(
        cls, "generate_image", nb::arg("_request").none(),
        "Generate one or more images from a text prompt. Should return a\ncoroutine resolving "
        "to an :class:`ImageResult`.");
    bind::method<&unimplemented_with<PyImageModel, kUpscaleImage>>(
        cls, "upscale_image", nb::arg("_request").none(),
        "Upscale an existing image. Should return a coroutine resolving\nto an "
        ":class:`ImageResult`.");
  }
};

namespace {
// Initializing this constant is what registers the five classes. Each entry pairs a name with the
// getter for its type; the name repeats the one in the matching PyClass, so the two must be
// changed together. A new base needs its struct, its PyClass specialization and an entry here.
const bool registered = register_additions({
    {"ProviderInfo", &class_getter<PyProviderInfo>},
    {"Tool", &class_getter<PyToolBase>},
    {"StructuredOutput", &class_getter<PyStructuredOutput>},
    {"ModelRegistry", &class_getter<PyModelRegistry>},
    {"ImageModel", &class_getter<PyImageModel>},
});
}  // namespace

}  // namespace vornex::py
