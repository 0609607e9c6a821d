// Artifact, Citation and ReasoningTrace: output values a user may also build by hand.
#include "py/llm/artifact.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {

// Moves artifact, citation and reasoning records between the engine's types and the Python classes
// that wrap them. Static factories and keyword-only constructors fill a wrapper's `value`, sending
// JSON-like arguments through `llm_json`. Getters and `repr` functions read `value` back, and the
// `declare` functions attach all of these to the Python classes. The inline scan takes a shorter
// path: the engine finds the artifacts and `py_artifacts` wraps them. A table at the end registers
// the classes and the scan under their Python names.
std::vector<PyArtifact> py_artifacts(const std::vector<llm::Artifact>& artifacts) {
  return {artifacts.begin(), artifacts.end()};
}
// Copies the records, so the result does not depend on `citations` staying alive. The elements are
// built straight from an `llm::Citation`, which works because `PyCitation` is an aggregate with
// that single member.
std::vector<PyCitation> py_citations(const std::vector<llm::Citation>& citations) {
  return {citations.begin(), citations.end()};
}

namespace {

using OptStr = std::optional<std::string>;
namespace a = llm::artifact;

// Indexed by the position of the alternative held in the `llm::Artifact` variant, so the order
// here must match the variant's: index 1 reads "code_block", index 7 "custom". Reordering either
// side would mislabel artifacts without a compile error, and a new alternative needs a new entry.
constexpr const char* kKinds[] = {"svg",  "code_block", "markdown", "mermaid",
                                  "html", "latex",      "json",     "custom"};

// --- Artifact ------------------------------------------------------------------------------------

namespace art {

PyArtifact svg(std::string content, OptStr title) {
  return {a::Svg{std::move(content), std::move(title)}};
}
// Python callers give `content` first, while the `CodeBlock` initialiser takes the language first.
// `language` and `filename` have the same type, so swapping them would still compile.
PyArtifact code_block(std::string content, OptStr language, OptStr filename) {
  return {a::CodeBlock{std::move(language), std::move(content), std::move(filename)}};
}
PyArtifact markdown(std::string content) {
  return {a::Markdown{std::move(content)}};
}
PyArtifact mermaid(std::string content) {
  return {a::Mermaid{std::move(content)}};
}
PyArtifact html(std::string content) {
  return {a::Html{std::move(content)}};
}
PyArtifact latex(std::string content) {
  return {a::Latex{std::move(content)}};
}
// Takes any value `llm_json` can convert; one without a JSON form raises a TypeError starting with
// "content". Unlike `custom`, a None is not replaced here but goes to the conversion like other
// values.
PyArtifact json(nb::object content) {
  return {a::Json{llm_json(content, "content")}};
}
// Omitted metadata becomes an empty JSON object rather than null, so the `metadata` getter gives
// an empty dict for it, the same answer as for the other kinds.
PyArtifact custom(std::string kind, std::string content, nb::object metadata) {
  json::Value meta = metadata.is_none() ? json::Value::object() : llm_json(metadata, "metadata");
  return {a::Custom{std::move(kind), std::move(content), std::move(meta)}};
}

// A custom artifact gives "custom" here, whatever tag it was built with; `custom_kind` gives the
// tag.
std::string kind(const PyArtifact& self) {
  return kKinds[self.value.index()];
}
// The lambda is compiled for each alternative of the variant, so a new alternative must have a
// `content` member. The spelled-out return type lets both branches share one result type.
nb::object content(const PyArtifact& self) {
  return std::visit(
      [](const auto& v) -> nb::object {
        // Only the JSON body is a `json::Value` needing `json_to_py`; the choice is made at
        // compile time, so the other branch is not compiled for that type. `Markers::Plain` leaves
        // marker-shaped dicts as ordinary dicts.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, a::Json>)
          return json_to_py(v.content, Markers::Plain);
        else
          return to_py(v.content);
      },
      self.value);
}
// None has two meanings: the artifact is not an svg, or it is an svg without a title. `kind` tells
// them apart.
OptStr title(const PyArtifact& self) {
  if (const auto* s = std::get_if<a::Svg>(&self.value)) return s->title;
  return std::nullopt;
}
// None likewise covers both another kind of artifact and a code block whose language was not
// given.
OptStr language(const PyArtifact& self) {
  if (const auto* c = std::get_if<a::CodeBlock>(&self.value)) return c->language;
  return std::nullopt;
}
OptStr filename(const PyArtifact& self) {
  if (const auto* c = std::get_if<a::CodeBlock>(&self.value)) return c->filename;
  return std::nullopt;
}
nb::object metadata(const PyArtifact& self) {
  if (const auto* c = std::get_if<a::Custom>(&self.value))
    return json_to_py(c->metadata, Markers::Plain);
  // A new dict per read, so changes a caller makes to it do not reach the artifact or later reads.
  return nb::dict();
}
OptStr custom_kind(const PyArtifact& self) {
  if (const auto* c = std::get_if<a::Custom>(&self.value)) return c->name;
  return std::nullopt;
}
// Leaves the body out, so the length does not grow with the content.
std::string repr(const PyArtifact& self) {
  return "Artifact(kind=" + quoted_form(kind(self)) + ")";
}

}  // namespace art

// --- Citation ------------------------------------------------------------------------------------

namespace cite {

using OptU64 = std::optional<std::uint64_t>;

// Serves as the Python constructor. The offsets are unsigned and optional, so an unknown position
// stays distinct from offset 0.
PyCitation make(std::string url, OptStr title, OptStr snippet, OptU64 start, OptU64 end,
                OptStr document_id, nb::object metadata) {
  llm::Citation c{
      std::move(url), std::move(title), std::move(snippet), start, end, std::move(document_id), {}};
  // When metadata is None the field keeps the default value from the `{}` above and no conversion
  // runs; otherwise a value without a JSON form raises a TypeError starting with "metadata".
  if (!metadata.is_none()) c.metadata = llm_json(metadata, "metadata");
  return {std::move(c)};
}
// Citations come from providers: markers in their metadata stay plain dicts.
PlainJsonResult metadata(const PyCitation& self) {
  return {self.value.metadata};
}
// Shows the URL and title only; `debug_optional` applies `quoted_form` to a title that is present.
std::string repr(const PyCitation& self) {
  return "Citation(url=" + quoted_form(self.value.url) +
         ", title=" + debug_optional(self.value.title, quoted_form) + ")";
}

}  // namespace cite

// --- ReasoningTrace ------------------------------------------------------------------------------

namespace reasoning {

// The outer braces build the wrapper, the inner ones the record by position. `signature` and
// `effort` share a type, so exchanging them would compile and silently store each in the other's
// place.
PyReasoningTrace make(std::string text, OptStr signature, bool redacted, OptStr effort) {
  return {{std::move(text), std::move(signature), redacted, std::move(effort)}};
}
// Shortens the text through `text_preview` and leaves the signature out. The flag is printed in
// lower case, so a trace made with `redacted=False` shows `redacted=false`, not Python's spelling.
std::string repr(const PyReasoningTrace& self) {
  return "ReasoningTrace(text=" + quoted_form(text_preview(self.value.text, 40)) +
         ", redacted=" + (self.value.redacted ? "true" : "false") +
         ", effort=" + debug_optional(self.value.effort, quoted_form) + ")";
}

}  // namespace reasoning

// Wrapping keeps the order of the scan, so the order promised in the docstring below is the
// engine's own.
std::vector<PyArtifact> extract_inline(std::string content) {
  return py_artifacts(llm::extract_inline_artifacts(content));
}

}  // namespace

// Returns the Python function object, not a scan result; the registration table passes this maker
// to `bind::function_getter`.
nb::object make_extract_inline_artifacts() {
  return bind::function<&extract_inline>(
      "extract_inline_artifacts", nb::arg("content"),
      "Scan a string of LLM-generated text for inline artifacts.\n\n"
      "Finds closed fenced blocks (three grave accents, an optional info string naming the\n"
      "language) and raw ``<svg ...</svg>`` runs outside them; fenced blocks come first, in\n"
      "the order of their opening fences, then the SVG runs.");
}

// Binds no constructor: Python code builds artifacts through these static methods, which is how
// the variant alternative gets chosen. The None defaults reach the optional string parameters as
// empty optionals.
void PyClass<PyArtifact>::declare(nb::class_<PyArtifact>& cls) {
  bind::static_method<&art::svg>(cls, "svg", nb::arg("content"), nb::arg("title") = nb::none(),
                                 "Build an SVG artifact.");
  bind::static_method<&art::code_block>(
      cls, "code_block", nb::arg("content"), nb::arg("language") = nb::none(),
      nb::arg("filename") = nb::none(), "Build a code block artifact.");
  bind::static_method<&art::markdown>(cls, "markdown", nb::arg("content"),
                                      "Build a markdown artifact.");
  bind::static_method<&art::mermaid>(cls, "mermaid", nb::arg("content"),
                                     "Build a mermaid diagram artifact.");
  bind::static_method<&art::html>(cls, "html", nb::arg("content"), "Build an HTML artifact.");
  bind::static_method<&art::latex>(cls, "latex", nb::arg("content"), "Build a LaTeX artifact.");
  bind::static_method<&art::json>(cls, "json", nb::arg("content"),
                                  "Build a JSON artifact from a Python dict/list/value.");
  bind::static_method<&art::custom>(cls, "custom", nb::arg("kind"), nb::arg("content"),
                                    nb::arg("metadata") = nb::none(),
                                    "Build a custom artifact with an inner kind tag.");
  // The docstring repeats the names in `kKinds`, so the two must change together.
  bind::getter<&art::kind>(
      cls, "kind",
      "The artifact kind: \"svg\", \"code_block\", \"markdown\", \"mermaid\", \"html\", "
      "\"latex\", \"json\" or \"custom\".");
  bind::getter<&art::content>(cls, "content",
                              "The artifact body: a str, or the parsed value of a json artifact.");
  bind::getter<&art::title>(cls, "title", "The title of an svg artifact; None otherwise.");
  bind::getter<&art::language>(cls, "language", "The language of a code block; None otherwise.");
  bind::getter<&art::filename>(cls, "filename", "The file name of a code block; None otherwise.");
  bind::getter<&art::metadata>(cls, "metadata",
                               "The metadata of a custom artifact; an empty dict otherwise.");
  bind::getter<&art::custom_kind>(cls, "custom_kind",
                                  "The inner kind of a custom artifact; None otherwise.");
  cls.def("__repr__", &art::repr);
}

// `.none()` lets None through to the binding's own argument handling, but `url` has no default and
// so must still be passed. The defaults must agree with the signature in the class docstring.
void PyClass<PyCitation>::declare(nb::class_<PyCitation>& cls) {
  bind::constructor<&cite::make>(
      cls, nb::kw_only(), nb::arg("url").none(), nb::arg("title").none() = nb::none(),
      nb::arg("snippet").none() = nb::none(), nb::arg("start").none() = nb::none(),
      nb::arg("end").none() = nb::none(), nb::arg("document_id").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  using C = llm::Citation;
  // The two member pointers lead from the wrapper to the record and then to the field, so plain
  // fields need no function of their own. `metadata` uses a getter because it needs the plain-dict
  // conversion.
  bind::field<&PyCitation::value, &C::url>(cls, "url", "The source URL.");
  bind::field<&PyCitation::value, &C::title>(cls, "title", "The source title, if known.");
  bind::field<&PyCitation::value, &C::snippet>(cls, "snippet", "The quoted snippet, if any.");
  bind::field<&PyCitation::value, &C::start>(cls, "start",
                                             "Start byte offset into the response text, if known.");
  bind::field<&PyCitation::value, &C::end>(cls, "end",
                                           "End byte offset into the response text, if known.");
  bind::field<&PyCitation::value, &C::document_id>(cls, "document_id",
                                                   "The provider's document id, if any.");
  bind::getter<&cite::metadata>(cls, "metadata",
                                "Provider-specific metadata; None when not given.");
  cls.def("__repr__", &cite::repr);
}

// Only `text` is required; `redacted` defaults to false and the two optional strings to None.
void PyClass<PyReasoningTrace>::declare(nb::class_<PyReasoningTrace>& cls) {
  bind::constructor<&reasoning::make>(
      cls, nb::kw_only(), nb::arg("text").none(), nb::arg("signature").none() = nb::none(),
      nb::arg("redacted").none() = false, nb::arg("effort").none() = nb::none());
  using R = llm::ReasoningTrace;
  bind::field<&PyReasoningTrace::value, &R::text>(cls, "text", "The reasoning text.");
  bind::field<&PyReasoningTrace::value, &R::signature>(
      cls, "signature", "The provider's signature over the trace, if any.");
  bind::field<&PyReasoningTrace::value, &R::redacted>(cls, "redacted",
                                                      "Whether the provider redacted the trace.");
  bind::field<&PyReasoningTrace::value, &R::effort>(
      cls, "effort", "The reasoning effort the model used, if reported.");
  cls.def("__repr__", &reasoning::repr);
}

namespace {

// The initialiser runs during static initialisation. The table holds function pointers, so
// building it creates no Python class or function. `registered` exists to give the call a place to
// run.
const bool registered = register_additions({
    {"Artifact", &class_getter<PyArtifact>},
    {"Citation", &class_getter<PyCitation>},
    {"ReasoningTrace", &class_getter<PyReasoningTrace>},
    {"extract_inline_artifacts", &bind::function_getter<&make_extract_inline_artifacts>},
});

}  // namespace

}  // namespace vornex::py
