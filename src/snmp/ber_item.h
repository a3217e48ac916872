#pragma once

// The non-copying core under ReadBerItem, shared by the message decoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vd::ber_detail {

enum class ItemStatus {
  kNone,    // fewer than two octets left: nothing read
  kNoFit,   // tag and length read, the content does not fit in the buffer
  kRead,    // a whole item
};

struct RawItem {
  ItemStatus status = ItemStatus::kNone;
  int32_t tag = 5;           // NULL when nothing could be read
  std::string_view content;  // empty unless status is kRead
};

// Reads one item at *pos with ReadBerItem's movement rules, without
// rendering it.
RawItem ReadRawItem(std::string_view buf, size_t* pos);

// Appends the text rendering of a read item to *out.
void RenderItem(const RawItem& item, std::string* out);
inline std::string RenderItem(const RawItem& item) {
  std::string text;
  RenderItem(item, &text);
  return text;
}

// Appends the dotted text of OBJECT IDENTIFIER content octets to *text.
void AppendOidText(std::string_view content, std::string* text);

// The item read as a signed 32-bit number: what parsing its rendered text
// gives (0 when empty, not a number or out of range), without rendering
// numeric tags.
int32_t ItemNumber(const RawItem& item);

}  // namespace vd::ber_detail
