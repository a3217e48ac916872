#pragma once

// The service's own SNMP engine: authoritative for the informs sent to it
// (RFC 3414 2.2). `<home>/snmp_engine` keeps its snmpEngineID and its boots
// counter as text:
//
//   engineID 0x80006b7a05<16 hexadecimal digits>
//   boots 12
//
// The engine ID is made once, in the RFC 3411 format: the enterprise
// 27514 with the top bit set, format 5 (octets), eight random octets. Every
// start adds 1 to the boots and writes the file again through a temporary
// file, fsynced and renamed. A file that cannot be read as above gets a new
// engine ID (logged); boots that would pass 2147483646 do too (RFC 3414
// 2.2.2: the engine must get a new ID), starting again at 1.

#include <cstdint>
#include <optional>
#include <string>

namespace vd {

inline constexpr char kSnmpEngineFileName[] = "snmp_engine";

struct SnmpEngineFile {
  std::string engine_id;  // octets
  int32_t boots = 0;
};

// The file's text and its reading; nothing for any other text.
std::string SnmpEngineText(const SnmpEngineFile& engine);
std::optional<SnmpEngineFile> ParseSnmpEngine(const std::string& text);

// Reads `path`, adds one boot (or makes a new engine) and writes it back.
// When the file cannot be written the engine still runs with what was
// made (logged): a restart then counts from the old boots again.
SnmpEngineFile StartSnmpEngine(const std::string& path);

// "0x" and the lower-case hexadecimal digits of an engine ID.
std::string EngineIdText(const std::string& engine_id);

}  // namespace vd
