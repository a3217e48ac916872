#include "shell/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "shell/text.h"

namespace vd {

const char kDefaultIniText[] =
    "; Vadara-Dezeva config file\r\n"
    "\r\n"
    "[Trap-server]\r\n"
    "DB_max_rows  = 1000000\r\n"
    "Sound_ON     = 0\r\n"
    "Command_port = 7100\r\n"
    "MAX_ROWS_TRAPS = 4000\r\n"
    "\r\n"
    "[Ping-service]\r\n"
    "MAX_PING_RESEND = 3\r\n"
    "PING_TIMEOUT    = 2000\r\n"
    "PING_BATCH      = 50\r\n"
    "MAX_THREAD_NUM  = 400\r\n"
    "PING_RELAX_TIME = 250\r\n"
    "\r\n"
    "[MySQL]\r\n"
    "MYSQL_HOST  = 127.0.0.1\r\n"
    "MYSQL_LOGIN = root\r\n"
    "MYSQL_PSWD  =\r\n"
    "MYSQL_PORT  = 3308\r\n";

namespace {

constexpr size_t kMaxValueLength = 2047;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view hex;
  if (text[0] == '$') {
    hex = text.substr(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = text.substr(2);
  }
  if (!hex.empty() || text == "$") {
    if (hex.empty() || hex.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : hex) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      value = (value << 4) | static_cast<uint32_t>(d);
    }
    return static_cast<int32_t>(value);
  }
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

int32_t IntegerOf(std::string_view text) { return ParseIniInteger(text).value_or(0); }

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  std::string section;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close != std::string_view::npos) section = std::string(TrimBlanks(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = TrimBlanks(line.substr(eq + 1));
    if (value.size() > kMaxValueLength) value = value.substr(0, kMaxValueLength);
    ini.entries_.push_back({section, std::string(TrimBlanks(line.substr(0, eq))), std::string(value)});
  }
  return ini;
}

IniFile IniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return IniFile{};
  std::stringstream content;
  content << in.rdbuf();
  return Parse(content.str());
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  for (const auto& e : entries_) {
    if (EqualsIgnoreCase(e.section, section) && EqualsIgnoreCase(e.key, key)) return e.value;
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, const std::string& fallback) const {
  auto v = Find(section, key);
  return v ? *v : fallback;
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  auto v = Find(section, key);
  if (!v) return fallback;
  auto parsed = ParseIniInteger(*v);
  return parsed ? *parsed : fallback;
}

Config ReadConfig(const IniFile& ini) {
  Config c;
  auto port = [&](std::string_view section, std::string_view key, uint16_t fallback) {
    return static_cast<uint16_t>(static_cast<uint32_t>(ini.ReadInteger(section, key, fallback)) & 0xFFFF);
  };
  c.DB_MAX_ROWS = ini.ReadInteger("Trap-server", "DB_max_rows", c.DB_MAX_ROWS);
  c.SOUND_ON = ini.ReadInteger("Trap-server", "Sound_ON", 0) == 1;
  c.COMMAND_PORT = port("Trap-server", "Command_port", c.COMMAND_PORT);
  c.MAX_ROWS_TRAPS = ini.ReadInteger("Trap-server", "MAX_ROWS_TRAPS", c.MAX_ROWS_TRAPS);
  c.MAX_PING_RESEND = ini.ReadInteger("Ping-service", "MAX_PING_RESEND", c.MAX_PING_RESEND);
  c.PING_TIMEOUT = ini.ReadInteger("Ping-service", "PING_TIMEOUT", c.PING_TIMEOUT);
  c.PING_BATCH = ini.ReadInteger("Ping-service", "PING_BATCH", c.PING_BATCH);
  c.MAX_THREAD_NUM = ini.ReadInteger("Ping-service", "MAX_THREAD_NUM", c.MAX_THREAD_NUM);
  c.PING_RELAX_TIME = ini.ReadInteger("Ping-service", "PING_RELAX_TIME", c.PING_RELAX_TIME);
  c.MYSQL_HOST = ini.ReadString("MySQL", "MYSQL_HOST", c.MYSQL_HOST);
  c.MYSQL_LOGIN = ini.ReadString("MySQL", "MYSQL_LOGIN", c.MYSQL_LOGIN);
  c.MYSQL_PSWD = ini.ReadString("MySQL", "MYSQL_PSWD", c.MYSQL_PSWD);
  c.MYSQL_PORT = ini.ReadInteger("MySQL", "MYSQL_PORT", c.MYSQL_PORT);
  c.TRAP_PORT = port("Trap-server", "Trap_port", c.TRAP_PORT);
  c.COMMAND_BIND = ini.ReadString("Trap-server", "Command_bind", c.COMMAND_BIND);
  c.TFTP_PORT = port("Trap-server", "TFTP_port", c.TFTP_PORT);
  c.SNMP_PORT = port("Ping-service", "SNMP_port", c.SNMP_PORT);
  c.WEB_URL = ini.ReadString("Web", "URL", c.WEB_URL);
  return c;
}

Config LoadConfiguration(const std::string& home_dir) {
  const std::string path = home_dir + "/" + kIniFileName;
  // O_EXCL: never replace a file that appeared meanwhile; 0600 because the
  // file holds the database password.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string_view text(kDefaultIniText);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return ReadConfig(IniFile::Load(path));
}

}  // namespace vd
