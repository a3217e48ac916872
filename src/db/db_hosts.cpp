#include "db/db_hosts.h"

#include <stdexcept>

#include "base/numbers.h"
#include "base/text.h"

namespace vd {
namespace {

[[noreturn]] void Bad(std::string_view entry, const std::string& why) {
  throw std::invalid_argument("database host \"" + std::string(entry) + "\": " + why);
}

int32_t PortOf(std::string_view entry, std::string_view text) {
  // Digits only: no sign, no blanks, no "0x".
  const auto value =
      !text.empty() && text[0] >= '0' && text[0] <= '9' ? ParseDecimalInt32(text) : std::nullopt;
  if (!value || *value < 1 || *value > 65535) {
    Bad(entry, "the port must be a decimal number from 1 to 65535");
  }
  return *value;
}

DbHost ParseEntry(std::string_view entry, int32_t default_port) {
  DbHost out;
  out.port = default_port;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) Bad(entry, "the bracket is not closed");
    out.host = std::string(entry.substr(1, close - 1));
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') Bad(entry, "only \":port\" may follow the bracket");
      out.port = PortOf(entry, rest.substr(1));
    }
  } else {
    const size_t colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
      out.host = std::string(entry.substr(0, colon));
      out.port = PortOf(entry, entry.substr(colon + 1));
    } else {
      // No colon, or an IPv6 address without brackets (and so without port).
      out.host = std::string(entry);
    }
  }
  if (out.host.empty()) Bad(entry, "the host is empty");
  return out;
}

}  // namespace

std::string DbHost::Text() const {
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port);
}

std::vector<DbHost> ParseDbHosts(std::string_view text, int32_t default_port) {
  std::vector<DbHost> hosts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view entry =
        TrimBlanks(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!entry.empty()) hosts.push_back(ParseEntry(entry, default_port));
    if (comma == std::string_view::npos) return hosts;
    start = comma + 1;
  }
}

std::unique_ptr<Connection> ConnectFirstHost(
    const DbSettings& base, const std::vector<DbHost>& hosts,
    const std::function<void(const DbHost&, const DbError&)>& on_failure) {
  if (hosts.empty()) throw std::invalid_argument("no database host given");
  for (size_t i = 0;; ++i) {
    DbSettings settings = base;
    settings.host = hosts[i].host;
    settings.port = hosts[i].port;
    auto db = std::make_unique<Connection>(std::move(settings));
    try {
      db->Connect();
      return db;
    } catch (const DbError& e) {
      if (on_failure) on_failure(hosts[i], e);
      if (i + 1 == hosts.size()) throw;
    }
  }
}

}  // namespace vd
