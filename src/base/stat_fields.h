#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vd {

// One named value of an operator view (`ctl stats`, `ctl monitor`, ...): a
// count or a text. The text form, the JSON form and the metrics all read the
// same list, so they cannot disagree.
struct StatField {
  std::string name;
  std::variant<uint64_t, int64_t, std::string> value;

  // The value as the text form writes it.
  std::string ValueText() const;
};
using StatFields = std::vector<StatField>;

// One "name value" line per field, in order.
std::string FormatStatFields(const StatFields& fields);

// The field named `name`, or null.
const StatField* FindStatField(const StatFields& fields, const std::string& name);

}  // namespace vd
