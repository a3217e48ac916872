#include "devimport/images.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/text.h"

namespace vd::devimport {

std::optional<GifSize> ReadGifSize(std::string_view header) {
  if (header.size() < 10) return std::nullopt;
  const std::string_view magic = header.substr(0, 6);
  if (magic != "GIF87a" && magic != "GIF89a") return std::nullopt;
  auto le16 = [&header](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(header[at]) |
                                 (static_cast<unsigned char>(header[at + 1]) << 8));
  };
  return GifSize{le16(6), le16(8)};
}

bool IsDeviceImageName(std::string_view name) {
  constexpr std::string_view kGif = ".gif";
  if (name.size() < kGif.size() ||
      !EqualsIgnoreCase(name.substr(name.size() - kGif.size()), kGif)) {
    return false;
  }
  return name.find(".e1.gif") == std::string_view::npos &&
         name.find(".e2.gif") == std::string_view::npos;
}

std::vector<DeviceImage> ListDeviceImages(const std::string& folder, std::string* error) {
  std::vector<DeviceImage> images;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (error) *error = folder + ": " + std::strerror(errno);
    return images;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsDeviceImageName(name)) continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    char header[10];
    std::ifstream in(path, std::ios::binary);
    in.read(header, sizeof header);
    images.push_back(
        {name, ReadGifSize(std::string_view(header, static_cast<size_t>(in.gcount())))});
  }
  ::closedir(dir);
  return images;
}

}  // namespace vd::devimport
