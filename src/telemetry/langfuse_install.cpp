// The process's Langfuse exporter.
#include "telemetry/langfuse_install.h"

#include <mutex>
#include <utility>

namespace vornex::telemetry {
namespace {

std::mutex g_mu;
std::shared_ptr<LangfuseLayer> g_layer;

}  // namespace

std::expected<void, std::string> install_langfuse(const LangfuseConfig& config) {
  auto exporter = build_langfuse_exporter(config);
  if (!exporter) return std::unexpected(std::move(exporter.error()));
  std::shared_ptr<LangfuseLayer> previous;
  {
    std::lock_guard lock(g_mu);
    previous = std::exchange(g_layer, std::move(exporter->layer));
  }
  return {};  // `previous` goes here, outside the lock: its queue closes and drains
}

std::shared_ptr<LangfuseLayer> installed_langfuse_layer() {
  std::lock_guard lock(g_mu);
  return g_layer;
}

bool flush_langfuse(std::chrono::milliseconds bound) {
  auto layer = installed_langfuse_layer();
  return layer == nullptr || layer->flush(std::chrono::steady_clock::now() + bound);
}

}  // namespace vornex::telemetry
