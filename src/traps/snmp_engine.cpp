#include "traps/snmp_engine.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/log.h"

namespace vd {
namespace {

// RFC 3411 SnmpEngineID: enterprise 27514 with the top bit, format 5.
constexpr char kEnginePrefix[] = "\x80\x00\x6B\x7A\x05";
constexpr size_t kRandomOctets = 8;

std::string NewEngineId() {
  std::string id(kEnginePrefix, sizeof kEnginePrefix - 1);
  std::string random(kRandomOctets, '\0');
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    std::random_device device;
    for (char& c : random) c = static_cast<char>(device());
  }
  return id + random;
}

bool WriteDurably(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) return false;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EngineIdText(const std::string& engine_id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  for (unsigned char c : engine_id) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

std::string SnmpEngineText(const SnmpEngineFile& engine) {
  return "engineID " + EngineIdText(engine.engine_id) + "\nboots " + std::to_string(engine.boots) +
         "\n";
}

std::optional<SnmpEngineFile> ParseSnmpEngine(const std::string& text) {
  std::istringstream in(text);
  std::string key, id, boots_key;
  long long boots = -1;
  if (!(in >> key >> id >> boots_key >> boots) || key != "engineID" || boots_key != "boots" ||
      boots < 0 || boots > INT32_MAX || id.size() < 2 || id.compare(0, 2, "0x") != 0) {
    return std::nullopt;
  }
  std::string rest;
  if (in >> rest) return std::nullopt;
  SnmpEngineFile engine;
  engine.boots = static_cast<int32_t>(boots);
  if (id.size() % 2 != 0) return std::nullopt;
  for (size_t i = 2; i < id.size(); i += 2) {
    const int high = HexValue(id[i]);
    const int low = HexValue(id[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    engine.engine_id.push_back(static_cast<char>(high * 16 + low));
  }
  // RFC 3411: 5 to 32 octets.
  if (engine.engine_id.size() < 5 || engine.engine_id.size() > 32) return std::nullopt;
  return engine;
}

SnmpEngineFile StartSnmpEngine(const std::string& path) {
  std::optional<SnmpEngineFile> engine;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    engine = ParseSnmpEngine(text.str());
    if (!engine) WriteLog("SNMP engine: " + path + " cannot be read; a new engine ID is made");
  }
  if (engine && engine->boots >= INT32_MAX - 1) {
    WriteLog("SNMP engine: the boots counter is at its end; a new engine ID is made");
    engine.reset();
  }
  if (!engine) {
    engine = SnmpEngineFile{NewEngineId(), 0};
  }
  ++engine->boots;
  if (!WriteDurably(path, SnmpEngineText(*engine)))
    WriteLog("SNMP engine: cannot write " + path + ": " + std::strerror(errno));
  return *engine;
}

}  // namespace vd
