#include "base/stat_fields.h"

namespace vd {

std::string StatField::ValueText() const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* count = std::get_if<uint64_t>(&value)) return std::to_string(*count);
  return std::to_string(std::get<int64_t>(value));
}

std::string FormatStatFields(const StatFields& fields) {
  std::string out;
  for (const StatField& field : fields) {
    out += field.name;
    out += ' ';
    out += field.ValueText();
    out += '\n';
  }
  return out;
}

const StatField* FindStatField(const StatFields& fields, const std::string& name) {
  for (const StatField& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

}  // namespace vd
