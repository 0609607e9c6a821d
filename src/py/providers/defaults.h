// The provider defaults classes for Python (the universal bag, the completion and embedding
// defaults, one class per media role) and their translation into the engine's records, whose hooks
// run the stored Python callables on the caller's event loop.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "llm/tool.h"
#include "providers/common/defaults.h"
#include "py/class_glue.h"
#include "py/py_ref.h"

namespace vornex::py {

/// What every defaults record holds: its universal hook (null: none).
struct PyBaseProviderDefaults : Borrowable {
  PyRef before_request;
};

/// The completion defaults as Python holds them: hooks and the response format are the very
/// objects given; the prompt and tools are copies.
struct CompletionDefaultsRecord {
  PyRef before_request;
  std::optional<std::string> system_prompt;
  std::vector<llm::ToolDefinition> tools;
  PyRef response_format;
  PyRef before_completion;
};

struct PyCompletionProviderDefaults : Borrowable {
  CompletionDefaultsRecord record;
};

struct PyEmbeddingProviderDefaults : Borrowable {
  PyRef before_request;
};

/// One class per media role, told apart by `Role` (an index into the role table).
template <int Role>
struct PyRoleProviderDefaults : Borrowable {
  PyRef before_request;
  PyRef before;
};
inline constexpr int kRoleCount = 9;

/// A tool list argument: any sequence but a str of `ToolDefinition` objects, copied.
std::vector<llm::ToolDefinition> tool_definitions_from_py(nb::handle tools);

/// The engine record of `record`, read now: the prompt and tools copied, the response format
/// converted to JSON (which may raise), the hooks wrapped so that the engine runs them on the event
/// loop of the call (a returned coroutine awaited there, the body or request read back after).
std::shared_ptr<const providers::CompletionProviderDefaults> engine_completion_defaults(
    const CompletionDefaultsRecord& record);

template <>
struct PyClass<PyBaseProviderDefaults> {
  static constexpr const char* name = "BaseProviderDefaults";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "BaseProviderDefaults(before_request=None)\n--\n\n"
      "Universal provider defaults applicable to any provider role.\n\n"
      "The bag carries the JSON-level hook ``before_request``: a coroutine that\n"
      "receives the engine method name (for example \"complete\" or \"text_to_speech\")\n"
      "and a mutable dict view of the request, and may change it in place before the\n"
      "typed processing.\n\n"
      "Example::\n\n"
      "    async def stamp(method, body):\n"
      "        body[\"trace_id\"] = \"abc\"\n\n"
      "    base = BaseProviderDefaults(before_request=stamp)\n";
  static void declare(nb::class_<PyBaseProviderDefaults>& cls);
};

template <>
struct PyClass<PyCompletionProviderDefaults> {
  static constexpr const char* name = "CompletionProviderDefaults";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "CompletionProviderDefaults(base=None, system_prompt=None, tools=None, response_format=None, "
      "before_completion=None)\n--\n\n"
      "Completion-role defaults. Carries the universal ``base`` bag plus\n"
      "completion-specific fields: ``system_prompt``, default ``tools``,\n"
      "default ``response_format``, and the typed ``before_completion``\n"
      "hook.\n\n"
      "All fields are read/write so Python users can tweak them after\n"
      "construction.\n\n"
      "Example::\n\n"
      "    async def add_user(request):\n"
      "        request.setdefault(\"metadata\", {})[\"origin\"] = \"vornex-py\"\n\n"
      "    defaults = CompletionProviderDefaults(\n"
      "        system_prompt=\"be terse\",\n"
      "        tools=[search_tool],\n"
      "        response_format={\"type\": \"json_object\"},\n"
      "        before_completion=add_user,\n"
      "    )\n";
  static void declare(nb::class_<PyCompletionProviderDefaults>& cls);
};

template <>
struct PyClass<PyEmbeddingProviderDefaults> {
  static constexpr const char* name = "EmbeddingProviderDefaults";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "EmbeddingProviderDefaults(base=None)\n--\n\n"
      "Embedding-role defaults. Currently only carries the universal ``base``\n"
      "bag (V1 has no embedding-specific hook).";
  static void declare(nb::class_<PyEmbeddingProviderDefaults>& cls);
};

inline constexpr std::array<const char*, kRoleCount> kRoleDefaultsNames{
    "AudioSpeechProviderDefaults",      "AudioMusicProviderDefaults",
    "VoiceCloningProviderDefaults",     "ImageGenerationProviderDefaults",
    "ImageUpscaleProviderDefaults",     "VideoProviderDefaults",
    "TranscriptionProviderDefaults",    "ThreeDProviderDefaults",
    "BackgroundRemovalProviderDefaults"};
inline constexpr std::array<const char*, kRoleCount> kRoleDefaultsDocs{
    "AudioSpeechProviderDefaults(base=None, before=None)\n--\n\n",
    "AudioMusicProviderDefaults(base=None, before=None)\n--\n\n",
    "VoiceCloningProviderDefaults(base=None, before=None)\n--\n\n",
    "ImageGenerationProviderDefaults(base=None, before=None)\n--\n\n",
    "ImageUpscaleProviderDefaults(base=None, before=None)\n--\n\n",
    "VideoProviderDefaults(base=None, before=None)\n--\n\n",
    "TranscriptionProviderDefaults(base=None, before=None)\n--\n\n",
    "ThreeDProviderDefaults(base=None, before=None)\n--\n\n",
    "BackgroundRemovalProviderDefaults(base=None, before=None)\n--\n\n"};

template <int Role>
struct PyClass<PyRoleProviderDefaults<Role>> {
  static constexpr const char* name = kRoleDefaultsNames[Role];
  static constexpr bool subclassable = true;
  static constexpr const char* doc = kRoleDefaultsDocs[Role];
  static void declare(nb::class_<PyRoleProviderDefaults<Role>>& cls);
};

}  // namespace vornex::py
