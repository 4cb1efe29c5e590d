// Song fields of a live apply: each one a device call of its own, best effort.

#include "apply_plan/live_apply.h"
#include "common/text.h"
#include "device/conversions.h"

namespace gv::apply {

namespace {

// The integer of a song field's value: a whole number, a real truncated
// toward zero, or the decimal text of a whole number. Anything else fails the
// field, booleans included: unlike the device's own conversion, a song field
// never reads true as 1.
long long field_int(const Json& v) {
  const std::optional<long long> n = v.is_boolean() ? std::nullopt : device::int_of(v);
  if (!n) throw std::invalid_argument("not a whole number");
  return *n;
}

std::string field_wire_id(const Json& v) { return b64id(field_int(v)); }

void apply_field(device::REvodDevice& dev, const std::string& pid_b, const std::string& key, const Json& value,
                 const Json& fields) {
  if (key == "name") {
    dev.rename_project(pid_b, value);
  } else if (key == "start_offset_millis") {
    dev.set_start_offset(pid_b, field_int(value));
  } else if (key == "transpose") {
    dev.set_project_transpose(pid_b, field_int(value));
  } else if (key == "id_media") {
    const auto loop = fields.find("loop_video");
    dev.add_media_to_project(field_wire_id(value), pid_b, loop != fields.end() && truthy(*loop));
  } else if (key == "folder_id") {
    dev.set_project_folder(Json::array({pid_b}), field_wire_id(value));
  }
  // Anything else, loop_video included, is no call of its own.
}

}  // namespace

void apply_project_fields(device::REvodDevice& dev, const std::string& pid_b, const Json& fields) noexcept {
  if (!fields.is_object()) return;
  for (const auto& field : fields.items()) {
    try {
      apply_field(dev, pid_b, field.key(), field.value(), fields);
    } catch (...) {
      // One field's failure (a value that does not convert, a refusal by the
      // device, a lost connection) leaves the other fields to go on.
    }
  }
}

}  // namespace gv::apply
