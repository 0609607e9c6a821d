// What becomes of an assertion of llama.cpp or ggml. By default ggml writes it, runs a debugger
// against the process for a backtrace (seconds, and its lines on standard error), then aborts.
// Here it is one ERROR line of the module's log, naming the model, and the process ends at once.
// On a thread inside `AssertionsRefused`, where llama.cpp only loads a model or builds a graph
// (nothing computes, no other thread is involved), the assertion is thrown instead, and
// llama.cpp's own handlers (or the caller) turn it into a failed load.
#pragma once

#include <string>
#include <string_view>

namespace vornex::local {

/// Sets ggml's abort callback; safe to call from any thread, any number of times.
void install_llama_abort_handler();

/// On the calling thread, while it lives: an assertion of llama.cpp or ggml unwinds as a C++
/// exception (a `std::runtime_error`) instead of ending the process. Only for calls that build
/// state and compute nothing: loading a model, creating a context, building a graph,
/// tokenising.
class AssertionsRefused {
 public:
  AssertionsRefused();
  ~AssertionsRefused();
  AssertionsRefused(const AssertionsRefused&) = delete;
  AssertionsRefused& operator=(const AssertionsRefused&) = delete;

  /// The first assertion caught in this scope, as ggml wrote it ("<file>:<line>: GGML_ASSERT(...)
  /// failed"), or empty.
  const std::string& caught() const { return caught_; }

 private:
  std::string caught_;
  std::string* outer_;
};

/// The model the calling thread computes with, named in the log line should an assertion end
/// the process meanwhile (the assertion may fire on one of ggml's worker threads).
class ComputingWith {
 public:
  explicit ComputingWith(std::string_view model);
  ~ComputingWith();
  ComputingWith(const ComputingWith&) = delete;
  ComputingWith& operator=(const ComputingWith&) = delete;

 private:
  unsigned long slot_;
};

}  // namespace vornex::local
