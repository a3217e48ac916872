#include "db/db_hosts.h"

#include <stdexcept>

namespace vd {

std::string DbHost::Text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::vector<DbHost> ParseDbHosts(std::string_view text, int32_t default_port) {
  std::vector<DbHost> hosts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = text.substr(start, comma - start);
    while (!entry.empty() && static_cast<unsigned char>(entry.front()) <= ' ') entry.remove_prefix(1);
    while (!entry.empty() && static_cast<unsigned char>(entry.back()) <= ' ') entry.remove_suffix(1);
    if (!entry.empty()) {
      DbHost h;
      h.port = default_port;
      h.host = std::string(entry);
      const size_t colon = entry.rfind(':');
      if (colon != std::string_view::npos && entry.find(':') == colon) {
        h.host = std::string(entry.substr(0, colon));
        h.port = std::stoi(std::string(entry.substr(colon + 1)));
      }
      if (h.host.empty()) throw std::invalid_argument("MYSQL_HOST entry \"" + std::string(entry) + "\"");
      hosts.push_back(std::move(h));
    }
    start = comma + 1;
  }
  return hosts;
}

}  // namespace vd
