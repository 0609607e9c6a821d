// Compute jobs: the job records and the compute-job interface media providers implement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/media_requests.h"
#include "llm/media_results.h"
#include "llm/model.h"
#include "llm/usage.h"
#include "serde/json_value.h"
#include "serde/schema.h"
#include "serde/timestamp.h"

namespace vornex::llm {

/// A job a provider accepted; every later call about the job is built from it alone.
struct JobHandle {
  std::string id;        // the provider's job id
  std::string provider;  // "rez"
  std::string model;     // the model or endpoint the job runs
  serde::Timestamp submitted_at;
  bool operator==(const JobHandle&) const = default;
};

struct JobStatus {
  enum class Kind : std::uint8_t { Queued, Running, Completed, Failed, Cancelled };
  Kind kind = Kind::Queued;
  std::string error;  // Failed only

  static JobStatus failed(std::string error) { return {Kind::Failed, std::move(error)}; }
  /// "queued", "running", "completed", "failed", "cancelled".
  std::string_view kind_name() const;
  bool operator==(const JobStatus&) const = default;
};

struct ComputeRequest {
  std::string model;  // a model id or endpoint path
  json::Value input;  // the job input
  std::optional<std::string> webhook;
  bool operator==(const ComputeRequest&) const = default;
};

/// The untyped outcome of a finished job.
struct ComputeResult {
  std::optional<JobHandle> job;
  json::Value output;
  RequestTiming timing;
  std::optional<double> cost;  // US dollars
  json::Value metadata;
  bool operator==(const ComputeResult&) const = default;
};

constexpr auto serde_schema(serde::tag_t<JobHandle>) {
  using T = JobHandle;
  return serde::record<T>("JobHandle", serde::field("id", &T::id),
                          serde::field("provider", &T::provider), serde::field("model", &T::model),
                          serde::field("submitted_at", &T::submitted_at));
}

/// The compute-job interface. Implementations are shared between threads and take concurrent
/// calls; every operation takes its arguments by value.
class ComputeProvider {
 public:
  virtual ~ComputeProvider() = default;

  /// The provider's name ("rez").
  virtual std::string provider_id() const = 0;
  virtual rt::awaitable<Result<JobHandle>> submit(ComputeRequest request) = 0;
  virtual rt::awaitable<Result<JobStatus>> status(JobHandle job) = 0;
  /// Waits until the job has finished.
  virtual rt::awaitable<Result<ComputeResult>> result(JobHandle job) = 0;
  virtual rt::awaitable<Result<void>> cancel(JobHandle job) = 0;
  /// Submits and waits for the result; a failed submission is returned as it is.
  virtual rt::awaitable<Result<ComputeResult>> run(ComputeRequest request);
  /// A named fact the provider may know about itself; none by default.
  virtual std::optional<json::Value> query(std::string_view /*name*/) const { return std::nullopt; }
};

/// A compute provider that also transcribes audio.
class TranscriptionProvider : public ComputeProvider {
 public:
  virtual rt::awaitable<Result<TranscriptionResult>> transcribe(TranscriptionRequest request) = 0;
};

using ComputeProviderPtr = std::shared_ptr<ComputeProvider>;

}  // namespace vornex::llm
