#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

// Reader for the service's INI file. Rules:
//  - lines end in LF or CR LF; a value is cut at 2047 characters;
//  - "[name]" opens a section; "key = value" sets a key; a line whose first
//    non-blank character is ';' is a comment; other lines are ignored;
//  - blanks and control characters around names and values are trimmed;
//    quotes and inline comments are part of the value;
//  - section and key names compare without regard to ASCII letter case;
//  - the first of two equal keys in a section wins.
class IniFile {
 public:
  static IniFile Parse(std::string_view text);
  static IniFile Load(const std::string& path);  // a missing file reads as empty

  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, const std::string& fallback) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;

 private:
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<Entry> entries_;
};

// Integer reading of a configuration value: decimal with optional sign
// (within 32 bits), or "0x"/"$" followed by 1 to 8 hexadecimal digits read as
// a 32-bit two's complement number. Anything else gives nothing.
std::optional<int32_t> ParseIniInteger(std::string_view text);

// The same reading where a text that is not a number counts as 0 (database
// columns, binding values). Never throws.
int32_t IntegerOf(std::string_view text);

inline constexpr char kIniFileName[] = "vadara_dezeva.ini";

// The default file text, single-byte, CR LF line ends.
extern const char kDefaultIniText[];

struct Config {
  // [Trap-server]
  int32_t DB_MAX_ROWS = 1000000;
  bool SOUND_ON = false;
  uint16_t COMMAND_PORT = 7100;  // cut to the low 16 bits
  int32_t MAX_ROWS_TRAPS = 4000;
  // [Ping-service]
  int32_t MAX_PING_RESEND = 3;
  int32_t PING_TIMEOUT = 2000;
  int32_t PING_BATCH = 50;
  int32_t MAX_THREAD_NUM = 400;
  int32_t PING_RELAX_TIME = 250;
  // [MySQL]
  std::string MYSQL_HOST = "127.0.0.1";
  std::string MYSQL_LOGIN = "root";
  std::string MYSQL_PSWD;
  int32_t MYSQL_PORT = 3308;

  // Optional keys, never in the default text; ports cut to 16 bits.
  uint16_t TRAP_PORT = 162;                 // [Trap-server] Trap_port
  std::string COMMAND_BIND = "127.0.0.1";   // [Trap-server] Command_bind
  uint16_t TFTP_PORT = 69;                  // [Trap-server] TFTP_port
  uint16_t SNMP_PORT = 161;                 // [Ping-service] SNMP_port
  std::string WEB_URL = "http://127.0.0.1"; // [Web] URL
};

Config ReadConfig(const IniFile& ini);

// Creates `<home>/vadara_dezeva.ini` with the default text (mode 0600) when
// it is missing, then reads it. A file that cannot be created or read gives
// the defaults.
Config LoadConfiguration(const std::string& home_dir);

}  // namespace vd
