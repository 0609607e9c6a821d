// `Role`, `ContentPart`, `ChatMessage` and `MessageContent`: messages and their content.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <vector>

#include "llm/message.h"
#include "py/class_glue.h"

namespace vornex::py {

// Defines the wrappers through which Python sees chat messages. Three of them own one llm value
// each; PyRole is empty because its class only carries string constants. The PyClass
// specializations name and document the classes, and their declare functions, defined in
// message.cpp, add the members.
struct PyRole {};
// Stays an aggregate with a single member, as the factories build it from one braced llm value.
struct PyContentPart {
  llm::ContentPart value;
};
struct PyChatMessage {
  llm::ChatMessage value;
};
// The active alternative of this variant is what Python reads as kind.
struct PyMessageContent {
  llm::MessageContent value;
};

/// New `ChatMessage` objects, one per message, in order (copies).
std::vector<PyChatMessage> py_chat_messages(const std::vector<llm::ChatMessage>& messages);

template <>
struct PyClass<PyRole> {
  static constexpr const char* name = "Role";
  static constexpr const char* doc =
      "Role constants for chat messages.\n\n"
      "Example::\n\n"
      "    ChatMessage(role=Role.USER, content=\"Hello\")\n"
      "    ChatMessage(role=Role.SYSTEM, content=\"You are a helpful assistant.\")\n";
  static void declare(nb::class_<PyRole>& cls);
};

template <>
struct PyClass<PyContentPart> {
  static constexpr const char* name = "ContentPart";
  // A null docstring, unlike the other three classes, so code that reads doc has to allow for it.
  static constexpr const char* doc = nullptr;
  static void declare(nb::class_<PyContentPart>& cls);
};

template <>
struct PyClass<PyChatMessage> {
  static constexpr const char* name = "ChatMessage";
  // CPython takes a first line closed by -- as the text signature of a type. Keep its defaults
  // equal to those bound in declare.
  static constexpr const char* doc =
      "ChatMessage(role=\"user\", content=None, parts=None)\n--\n\n"
      "A single message in a chat conversation.\n\n"
      "Example::\n\n"
      "    msg = ChatMessage(content=\"Hello, world!\")\n"
      "    system = ChatMessage(role=\"system\", content=\"You are a helpful assistant.\")\n"
      "    user = ChatMessage.user(\"What is 2+2?\")\n";
  static void declare(nb::class_<PyChatMessage>& cls);
};

template <>
struct PyClass<PyMessageContent> {
  static constexpr const char* name = "MessageContent";
  static constexpr const char* doc =
      "The content payload of a [`ChatMessage`].\n\n"
      "One of three kinds:\n\n"
      "- ``\"text\"``: plain string content;\n"
      "- ``\"image\"``: a single image (legacy shorthand);\n"
      "- ``\"parts\"``: a multi-part list of typed `ContentPart` values.\n\n"
      "Construct through the factory methods; inspect through `kind` plus the per-kind getters.";
  static void declare(nb::class_<PyMessageContent>& cls);
};

}  // namespace vornex::py
