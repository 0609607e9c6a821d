// Response-format builders.
#include "llm/request.h"

namespace vornex::llm {

// Builds a json_schema format and renders any format as a flat object. The schema name decides the
// output: only this builder sets it, so text and json_object formats yield just the type key.
ResponseFormat ResponseFormat::json_schema(std::string name, json::Value schema, bool strict) {
  ResponseFormat format("json_schema");
  format.schema_name_ = std::move(name);
  format.schema_ = std::move(schema);
  format.strict_ = strict;
  return format;
}

json::Value ResponseFormat::to_value() const {
  json::Value out = json::Value::object();
  out["type"] = kind_;
  if (schema_name_) {
    out["name"] = *schema_name_;
    out["schema"] = schema_ ? *schema_ : json::Value();
    out["strict"] = strict_;
  }
  return out;
}

std::string ResponseFormat::repr() const {
  return "ResponseFormat(kind=\"" + kind_ + "\")";
}

}  // namespace vornex::llm
