// The adapter from the value conversion to the engine's session-reference registry.
#include "py/engine_registry.h"

#include "py/bridge.h"
#include "py/class_glue.h"

namespace vornex::py {
namespace {

core::RegistryKey to_engine(const RegistryKeyBytes& key) {
  core::RegistryKey out;
  out.bytes = key;
  return out;
}

std::expected<RegistryKeyBytes, std::string> key_or_message(core::SessionRefRegistry::KeyResult result) {
  if (!result) return std::unexpected(result.error().message());
  return result->bytes;
}

}  // namespace

PyLiveObject::PyLiveObject(PyRef object) : object_(std::move(object)), type_name_(type_qualname(object_.get())) {}

std::expected<RegistryKeyBytes, std::string> EngineSessionRegistry::insert(PyRef object) {
  return key_or_message(block_on_runtime(registry_->insert(std::make_shared<PyLiveObject>(std::move(object)))));
}

std::expected<RegistryKeyBytes, std::string> EngineSessionRegistry::insert_serializable(
    PyRef object, std::vector<std::uint8_t> bytes, std::string type_tag) {
  auto entry = std::make_shared<PySerializableObject>(std::move(object), std::move(bytes), std::move(type_tag));
  return key_or_message(block_on_runtime(registry_->insert_serializable(std::move(entry))));
}

SessionRegistryPort::Entry EngineSessionRegistry::get(const RegistryKeyBytes& key) {
  core::SessionRefRegistry::Value value = block_on_runtime(registry_->get(to_engine(key)));
  if (!value) return {Found::Missing, {}};
  if (auto* live = dynamic_cast<PyLiveObject*>(value.get())) return {Found::Python, live->object()};
  if (auto* serializable = dynamic_cast<PySerializableObject*>(value.get())) {
    return {Found::Python, serializable->object()};
  }
  return {Found::Foreign, {}};
}

std::optional<PyRef> EngineSessionRegistry::get_serializable(const RegistryKeyBytes& key) {
  core::SessionRefRegistry::Serializable value = block_on_runtime(registry_->get_serializable(to_engine(key)));
  if (auto* serializable = dynamic_cast<PySerializableObject*>(value.get())) return serializable->object();
  return std::nullopt;
}

std::optional<std::string> EngineSessionRegistry::get_remote_node(const RegistryKeyBytes& key) {
  std::optional<core::RemoteRefDescriptor> descriptor = block_on_runtime(registry_->get_remote(to_engine(key)));
  if (!descriptor) return std::nullopt;
  return descriptor->origin_node_id;
}

void install_task_registry_lookup() {
  set_task_registry_lookup([]() -> std::shared_ptr<SessionRegistryPort> {
    std::shared_ptr<core::SessionRefRegistry> registry = core::current_session_registry();
    if (!registry) return nullptr;
    return std::make_shared<EngineSessionRegistry>(std::move(registry));
  });
}

}  // namespace vornex::py
