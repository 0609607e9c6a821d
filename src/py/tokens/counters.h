// `TokenCounter` (a base Python code subclasses) and its two ready subclasses, `EstimateCounter`
// and `TiktokenCounter`, over the engine's counters.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "py/class_glue.h"
#include "tokens/counter.h"

namespace vornex::py {

// Defines the C++ side of a small Python class family: an empty base and two subclasses that each
// hold one engine counter by value. The PyClass specialisations give the binding layer the Python
// name, the docstring, the base class and a declare function that adds the methods. The base
// carries no state because its behaviour comes from overrides.
struct PyTokenCounter {};

struct PyEstimateCounter : PyTokenCounter {
  tokens::EstimateCounter value;
};

struct PyTiktokenCounter : PyTokenCounter {
  // With no default constructor, an instance cannot exist without a counter that was built
  // beforehand; the argument is copied into the field.
  explicit PyTiktokenCounter(tokens::TiktokenCounter c) : value(c) {}
  tokens::TiktokenCounter value;
};

template <>
struct PyClass<PyTokenCounter> {
  static constexpr const char* name = "TokenCounter";
  // Set only on the base: Python code derives from this class, and the two ready counters do not
  // ask for the same.
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "TokenCounter()\n--\n\n"
      "Abstract base class for token counters.\n\n"
      "Subclass it and override ``count_tokens``, ``count_message_tokens`` and\n"
      "``context_size``; the defaults raise ``NotImplementedError``.";
  static void declare(nb::class_<PyTokenCounter>& cls);
};

template <>
struct PyClass<PyEstimateCounter> {
  static constexpr const char* name = "EstimateCounter";
  static constexpr const char* doc =
      "EstimateCounter(context_size=128000, chars_per_token=None)\n--\n\n"
      "Lightweight heuristic token counter (chars-per-token ratio).\n\n"
      "The default ratio of 3.5 characters per token is a reasonable approximation for English\n"
      "BPE tokenisation. Needs no external data files.";
  using Base = PyTokenCounter;
  // The second class_ argument names the same type as Base above, and the two have to agree. It
  // makes the Python class a subclass of TokenCounter, so isinstance checks against the base
  // succeed.
  static void declare(nb::class_<PyEstimateCounter, PyTokenCounter>& cls);
};

template <>
struct PyClass<PyTiktokenCounter> {
  static constexpr const char* name = "TiktokenCounter";
  static constexpr const char* doc =
      "TiktokenCounter(*, model)\n--\n\n"
      "Exact token counter using the byte-pair encoding of the given model.\n\n"
      "The encodings are built into the module: no files or network are needed.";
  using Base = PyTokenCounter;
  // Follows the same pattern as EstimateCounter, with TokenCounter as the Python base.
  static void declare(nb::class_<PyTiktokenCounter, PyTokenCounter>& cls);
};

}  // namespace vornex::py
