// The engine's session-reference registry as the value conversion sees it, and the live
// Python objects the registry keeps.
#pragma once

#include <memory>

#include "core/session_ref.h"
#include "py/session_refs.h"

namespace vornex::py {

/// A live Python object kept by a run context or a session registry.
class PyLiveObject final : public core::LiveObject {
 public:
  explicit PyLiveObject(PyRef object);
  std::string_view type_name() const override { return type_name_; }
  const PyRef& object() const { return object_; }

 private:
  PyRef object_;
  std::string type_name_;
};

/// A Python object with the bytes its `__vornex_serialize__` returned and its type tag.
class PySerializableObject final : public core::SessionRefSerializable {
 public:
  PySerializableObject(PyRef object, std::vector<std::uint8_t> bytes, std::string type_tag)
      : object_(std::move(object)), tagged_(std::move(type_tag), std::move(bytes)) {}
  std::string_view type_name() const override { return tagged_.type_name(); }
  std::expected<std::vector<std::uint8_t>, core::SessionRefError> serialize() const override {
    return tagged_.serialize();
  }
  std::string_view vornex_type_tag() const override { return tagged_.vornex_type_tag(); }
  const PyRef& object() const { return object_; }

 private:
  PyRef object_;
  core::TaggedBytesValue tagged_;
};

/// The conversion's view of one engine registry: each call is one registry operation,
/// waited for with `block_on_runtime`.
class EngineSessionRegistry final : public SessionRegistryPort {
 public:
  explicit EngineSessionRegistry(std::shared_ptr<core::SessionRefRegistry> registry)
      : registry_(std::move(registry)) {}

  std::expected<RegistryKeyBytes, std::string> insert(PyRef object) override;
  std::expected<RegistryKeyBytes, std::string> insert_serializable(PyRef object, std::vector<std::uint8_t> bytes,
                                                                   std::string type_tag) override;
  Entry get(const RegistryKeyBytes& key) override;
  std::optional<PyRef> get_serializable(const RegistryKeyBytes& key) override;
  std::optional<std::string> get_remote_node(const RegistryKeyBytes& key) override;

  const std::shared_ptr<core::SessionRefRegistry>& engine() const { return registry_; }

 private:
  std::shared_ptr<core::SessionRefRegistry> registry_;
};

/// Makes conversions on runtime threads find the registry of the engine task they run in.
void install_task_registry_lookup();

}  // namespace vornex::py
