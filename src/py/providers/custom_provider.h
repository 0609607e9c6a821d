// CustomProvider for Python: a provider served either by the `async def` methods of a Python
// subclass (the instance is the host of its own dispatch) or by a configured OpenAI-compatible
// protocol.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "providers/custom/provider.h"
#include "py/models/model.h"
#include "py/providers/base_provider.h"

namespace vornex::py {

/// The base part's `inner` and `engine` always refer to the same engine record; `__init__`
/// replaces both together. Both are null only after the cycle collector cleared the instance.
struct PyCustomProvider : PyBaseProvider {
  providers::custom::CustomProviderPtr engine;
};

/// `CompletionModel.custom` and `CompletionModel.openai_compat`.
void declare_custom_completion_factories(nb::class_<PyCompletionModel>& cls);

template <>
struct PyClass<PyCustomProvider> {
  static constexpr const char* name = "CustomProvider";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "CustomProvider(provider_id, protocol=None)\n--\n\n"
      "A provider whose operations are your own.\n\n"
      "Two construction modes:\n\n"
      "- Subclass ``CustomProvider`` and define any of ``complete``, ``stream``, ``embed``,\n"
      "  ``text_to_speech``, ``generate_music``, ``generate_sfx``, ``clone_voice``,\n"
      "  ``list_voices``, ``delete_voice``, ``generate_image``, ``upscale_image``,\n"
      "  ``text_to_video``, ``image_to_video``, ``transcribe``, ``generate_3d`` and\n"
      "  ``remove_background`` as ``async def`` methods. Each receives the request as a plain\n"
      "  dict and returns the result's dict form. Operations you leave out raise\n"
      "  ``UnsupportedError`` when called.\n"
      "- Instantiate ``CustomProvider`` itself with ``protocol=ApiProtocol.openai(config)``: the\n"
      "  provider then speaks the OpenAI-compatible wire format; no host dispatch is installed.\n\n"
      "The factories ``ollama``, ``lm_studio`` and ``openai_compat`` build protocol-mode\n"
      "providers directly.\n\n"
      "Example::\n\n"
      "    class MyTts(CustomProvider):\n"
      "        async def text_to_speech(self, request):\n"
      "            audio = await synthesize(request[\"text\"])\n"
      "            return {\"audio\": [{\"media\": {\"base64\": audio, \"media_type\": \"mp3\",\n"
      "                                          \"metadata\": None}}],\n"
      "                    \"timing\": {}, \"metadata\": None}\n\n"
      "    tts = MyTts(\"my-tts\")\n";
  using Base = PyBaseProvider;
  static void declare(nb::class_<PyCustomProvider, PyBaseProvider>& cls);
  static PyType_Slot* type_slots();
};

}  // namespace vornex::py
