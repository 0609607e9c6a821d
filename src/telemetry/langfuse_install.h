// The process's Langfuse exporter: set up by `init_langfuse`, replaced by a later call.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "telemetry/langfuse.h"

namespace vornex::telemetry {

/// Builds an exporter from `config` and makes it the process's Langfuse exporter. An earlier
/// exporter is replaced: its layer leaves, and its dispatcher sends what it holds and ends.
std::expected<void, std::string> install_langfuse(const LangfuseConfig& config);

/// The installed layer, or null before `install_langfuse`.
std::shared_ptr<LangfuseLayer> installed_langfuse_layer();

/// Sends what the installed exporter holds, waiting at most `bound`; true when all of it went
/// (or nothing is installed). Run at interpreter exit.
bool flush_langfuse(std::chrono::milliseconds bound);

}  // namespace vornex::telemetry
