// Models that answer from a script: the subjects of tests of everything built over the model interfaces.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "llm/model.h"
#include "runtime/time.h"

namespace vornex::llm {

/// A completion model whose calls take the next reply of a script, in call order, and record what they were
/// given. With the script empty it echoes: the answer's content is "<model id>: <text of the last message>".
class ScriptedCompletionModel final : public CompletionModel {
 public:
  /// One scripted answer. A response or a list of items answers either kind of call: `complete` joins the
  /// items' deltas (the first error item is its error), `stream` sends a response as one chunk. An error makes
  /// `complete` fail and `stream` fail to open.
  struct Reply {
    std::variant<CompletionResponse, VornexError, std::vector<StreamItem>> outcome;
    rt::Duration delay{};  // waited on the runtime clock before answering
  };

  explicit ScriptedCompletionModel(std::string id) : id_(std::move(id)) {}
  static std::shared_ptr<ScriptedCompletionModel> create(std::string id) {
    return std::make_shared<ScriptedCompletionModel>(std::move(id));
  }

  void push(Reply reply);
  void push_response(CompletionResponse response, rt::Duration delay = {}) { push({std::move(response), delay}); }
  void push_error(VornexError error, rt::Duration delay = {}) { push({std::move(error), delay}); }
  void push_stream(std::vector<StreamItem> items, rt::Duration delay = {}) { push({std::move(items), delay}); }
  /// The wait of every echoed answer (scripted replies carry their own).
  void set_echo_delay(rt::Duration delay);
  /// What retry_config answers (none unless set).
  void set_retry_config(std::optional<core::RetryConfig> config);

  /// Calls started, `complete` and `stream` together.
  std::size_t calls() const;
  /// The requests received, in call order.
  std::vector<CompletionRequest> requests() const;
  /// The most calls that were in progress at one moment.
  std::size_t max_in_flight() const;
  /// Scripted replies not yet taken.
  std::size_t pending() const;

  /// The echo answer this model gives to `request`.
  CompletionResponse echo(const CompletionRequest& request) const;

  std::string model_id() const override { return id_; }
  rt::awaitable<Result<CompletionResponse>> do_complete(CompletionRequest request) override;
  rt::awaitable<Result<ChunkStreamPtr>> do_stream(CompletionRequest request) override;
  std::optional<core::RetryConfig> retry_config() const override;

 private:
  /// Records the call and takes its reply.
  Reply begin(CompletionRequest request);

  std::string id_;
  mutable std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<CompletionRequest> requests_;
  rt::Duration echo_delay_{};
  std::optional<core::RetryConfig> retry_config_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
};

/// An embedding model that answers from a script in the same way. With the script empty each text becomes a
/// vector of `dimensions` values, the first the text's length in bytes and the rest 0.
class ScriptedEmbeddingModel final : public EmbeddingModel {
 public:
  struct Reply {
    std::variant<EmbeddingResponse, VornexError> outcome;
    rt::Duration delay{};
  };

  ScriptedEmbeddingModel(std::string id, std::size_t dimensions) : id_(std::move(id)), dimensions_(dimensions) {}
  static std::shared_ptr<ScriptedEmbeddingModel> create(std::string id, std::size_t dimensions) {
    return std::make_shared<ScriptedEmbeddingModel>(std::move(id), dimensions);
  }

  void push(Reply reply);
  void push_response(EmbeddingResponse response, rt::Duration delay = {}) { push({std::move(response), delay}); }
  void push_error(VornexError error, rt::Duration delay = {}) { push({std::move(error), delay}); }

  std::size_t calls() const;
  std::vector<std::vector<std::string>> inputs() const;

  std::string model_id() const override { return id_; }
  std::size_t dimensions() const override { return dimensions_; }
  rt::awaitable<Result<EmbeddingResponse>> do_embed(const std::vector<std::string>& texts) override;

 private:
  std::string id_;
  std::size_t dimensions_;
  mutable std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<std::vector<std::string>> inputs_;
};

}  // namespace vornex::llm
