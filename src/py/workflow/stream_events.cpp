// StreamChunkEvent, StreamCompleteEvent, ProgressEvent with ProgressKind, and Modality.
#include "py/workflow/stream_events.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/extract.h"
#include "py/llm/token_usage.h"

namespace vornex::py {
namespace {

using bind::detail::load_param;

template <typename T>
void place(nb::handle self, T&& value) {
  using V = std::remove_cvref_t<T>;
  new (nb::inst_ptr<V>(self)) V(std::forward<T>(value));
  nb::inst_mark_ready(self);
}

/// The counts of a `TokenUsage`; `None` gives none.
std::optional<core::TokenUsage> usage_arg(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return token_usage_arg(value, "usage");
}

constexpr std::array<const char*, 9> kModalityKinds{"Llm",   "Embedding", "ImageGen", "AudioTts",         "AudioStt",
                                                    "Video", "ThreeD",    "BackgroundRemoval", "Custom"};
constexpr std::array<const char*, 8> kModalityMakers{"llm", "embedding", "image_gen", "audio_tts",
                                                     "audio_stt", "video", "three_d", "background_removal"};
constexpr std::array<const char*, 8> kModalityDocs{
    "LLM completion / chat / structured-output call.", "Embedding call.", "Image-generation call.",
    "Text-to-speech call.", "Speech-to-text call.", "Video-generation call.", "3D-asset generation call.",
    "Background-removal call."};

}  // namespace

void PyClass<PyStreamChunkEvent>::declare(nb::class_<PyStreamChunkEvent>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle delta, nb::handle model, nb::handle finish_reason) {
        place(self, PyStreamChunkEvent{load_param<std::string>(delta, "delta"), load_param<std::string>(model, "model"),
                                       load_param<std::optional<std::string>>(finish_reason, "finish_reason")});
      },
      nb::kw_only(), nb::arg("delta").none(), nb::arg("model").none(), nb::arg("finish_reason").none() = nb::none());
  cls.def_prop_ro("delta", [](const PyStreamChunkEvent& e) { return e.delta; }, "The incremental text content from this chunk.");
  cls.def_prop_ro("model", [](const PyStreamChunkEvent& e) { return e.model; }, "The model that produced this chunk.");
  cls.def_prop_ro("finish_reason", [](const PyStreamChunkEvent& e) { return e.finish_reason; },
                  "Finish reason set on the final chunk, if applicable.");
  cls.def("__repr__", [](const PyStreamChunkEvent& e) {
    return "StreamChunkEvent(model=" + quoted_form(e.model) + ", delta=" + quoted_form(e.delta) +
           ")";
  });
}

void PyClass<PyStreamCompleteEvent>::declare(nb::class_<PyStreamCompleteEvent>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle full_text, nb::handle model, nb::handle usage) {
        place(self, PyStreamCompleteEvent{load_param<std::string>(full_text, "full_text"),
                                          load_param<std::string>(model, "model"), usage_arg(usage)});
      },
      nb::kw_only(), nb::arg("full_text").none(), nb::arg("model").none(), nb::arg("usage").none() = nb::none());
  cls.def_prop_ro("full_text", [](const PyStreamCompleteEvent& e) { return e.full_text; },
                  "The full concatenated text of the streamed response.");
  cls.def_prop_ro("model", [](const PyStreamCompleteEvent& e) { return e.model; }, "The model that produced the response.");
  cls.def_prop_ro(
      "usage", [](const PyStreamCompleteEvent& e) { return e.usage ? token_usage_to_py(*e.usage) : nb::none(); },
                  "Token usage statistics, if reported by the provider.");
  cls.def("__repr__", [](const PyStreamCompleteEvent& e) {
    return "StreamCompleteEvent(model=" + quoted_form(e.model) +
           ", full_text_len=" + std::to_string(e.full_text.size()) + ")";
  });
}

void PyClass<PyProgressEvent>::declare(nb::class_<PyProgressEvent>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle kind, nb::handle current, nb::handle total, nb::handle percent, nb::handle label,
         nb::handle run_id) {
        core::ProgressEvent e;
        e.kind = static_cast<core::ProgressKind>(load_param<const PyProgressKind&>(kind, "kind").get().value);
        e.current = load_param<std::uint32_t>(current, "current");
        e.total = load_param<std::optional<std::uint32_t>>(total, "total");
        if (std::optional<double> p = load_param<std::optional<double>>(percent, "percent")) e.percent = static_cast<float>(*p);
        e.label = load_param<std::string>(label, "label");
        if (std::optional<std::string> text = load_param<std::optional<std::string>>(run_id, "run_id")) {
          serde::Result<core::Uuid> id = core::Uuid::parse(*text);
          if (!id) raise_py(PyExc_ValueError, "invalid run_id: " + id.error().message());
          e.run_id = *id;
        } else {
          e.run_id = core::Uuid::random();
        }
        place(self, PyProgressEvent{std::move(e)});
      },
      nb::kw_only(), nb::arg("kind").none(), nb::arg("current").none(), nb::arg("total").none() = nb::none(),
      nb::arg("percent").none() = nb::none(), nb::arg("label").none(), nb::arg("run_id").none() = nb::none(),
      "Build a progress event.");
  cls.def_prop_ro("kind", [](const PyProgressEvent& e) {
    return enum_member<ProgressKindNames>(static_cast<std::uint8_t>(e.value.kind));
  });
  cls.def_prop_ro("current", [](const PyProgressEvent& e) { return e.value.current; });
  cls.def_prop_ro("total", [](const PyProgressEvent& e) { return e.value.total; });
  cls.def_prop_ro("percent", [](const PyProgressEvent& e) -> std::optional<double> {
    if (!e.value.percent) return std::nullopt;
    return static_cast<double>(*e.value.percent);
  });
  cls.def_prop_ro("label", [](const PyProgressEvent& e) { return e.value.label; });
  cls.def_prop_ro("run_id", [](const PyProgressEvent& e) { return e.value.run_id.to_string(); });
  cls.def("__repr__", [](const PyProgressEvent& e) {
    std::string total = e.value.total ? "Some(" + std::to_string(*e.value.total) + ")" : "None";
    return std::string("ProgressEvent(kind=") +
           ProgressKindNames::members[static_cast<std::size_t>(e.value.kind)] +
           ", current=" + std::to_string(e.value.current) + ", total=" + total +
           ", label=" + quoted_form(e.value.label) + ")";
  });
}

void PyClass<PyModality>::declare(nb::class_<PyModality>& cls) {
  cls.def(nb::init<>(), "Default construct as `Modality.Llm`.");
  for (std::size_t i = 0; i < kModalityMakers.size(); ++i) {
    auto variant = static_cast<std::uint8_t>(i);
    cls.def_static(
        kModalityMakers[i], [variant] { return new_class_object(PyModality{variant, {}}); }, kModalityDocs[i]);
  }
  cls.def_static(
      "custom", [](nb::handle label) { return new_class_object(PyModality{8, load_param<std::string>(label, "label")}); },
      nb::arg("label").none(), "User-defined modality with a free-form label.");
  cls.def_prop_ro(
      "kind", [](const PyModality& m) { return std::string(kModalityKinds[m.variant]); },
      "Variant tag — one of `Llm`, `Embedding`, `ImageGen`, `AudioTts`,\n`AudioStt`, `Video`, `ThreeD`, `BackgroundRemoval`, `Custom`.");
  cls.def_prop_ro(
      "custom_label", [](const PyModality& m) -> std::optional<std::string> {
        if (m.variant != 8) return std::nullopt;
        return m.label;
      },
      "The custom label when `kind == \"Custom\"`; `None` otherwise.");
  cls.def("is_custom", [](const PyModality& m) { return m.variant == 8; },
          "Whether this is a user-defined `Custom(name)` variant.");
  cls.def("__repr__", [](const PyModality& m) {
    if (m.variant == 8) return "Modality.Custom(" + quoted_form(m.label) + ")";
    return std::string("Modality.") + kModalityKinds[m.variant];
  });
  cls.def("__eq__", [](const PyModality& m, nb::handle other) -> nb::object {
    PyObject* type = lazy_type_object<PyModality>();
    if (type == nullptr || !PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
      return nb::borrow(Py_NotImplemented);
    }
    const PyModality& o = *nb::inst_ptr<PyModality>(other);
    return nb::bool_(m.variant == o.variant && (m.variant != 8 || m.label == o.label));
  }, nb::arg("other").none());
  cls.def("__ne__", [](nb::handle self, nb::handle other) -> nb::object {
    int equal = PyObject_RichCompareBool(self.ptr(), other.ptr(), Py_EQ);
    if (equal < 0) throw nb::python_error();
    return nb::bool_(equal == 0);
  }, nb::arg("other").none());
  cls.attr("__hash__") = nb::none();
}

namespace {

const bool registered = register_additions({
    {"Modality", &class_getter<PyModality>},
    {"ProgressKind", &class_getter<PyProgressKind>},
    {"ProgressEvent", &class_getter<PyProgressEvent>},
    {"StreamChunkEvent", &class_getter<PyStreamChunkEvent>},
    {"StreamCompleteEvent", &class_getter<PyStreamCompleteEvent>},
});

}  // namespace

}  // namespace vornex::py
