#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::devimport {

// Logical screen size from the first 10 bytes of a GIF file:
//
//   0      6        8        10
//   +------+--------+--------+
//   |GIF8xa| width  | height |   (16-bit little-endian each)
//   +------+--------+--------+
struct GifSize {
  uint16_t width = 0;
  uint16_t height = 0;
};
std::optional<GifSize> ReadGifSize(std::string_view header);

// True for the names the image list shows: ending in ".gif" in any letter
// case, and not containing ".e1.gif" or ".e2.gif" (the alternate pictures of
// a device, compared as written).
bool IsDeviceImageName(std::string_view name);

struct DeviceImage {
  std::string name;
  std::optional<GifSize> size;  // nothing when the file is not a GIF
};

// The device pictures of `folder`, regular files only, in directory order.
// A folder that cannot be read gives an empty list and `*error`.
std::vector<DeviceImage> ListDeviceImages(const std::string& folder, std::string* error);

}  // namespace vd::devimport
