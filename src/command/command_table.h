#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command/command_codec.h"
#include "command/q3_client.h"

namespace vd {

// What the commands change outside the command port; the service implements
// it. Every call comes from a connection thread.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Every gate entry of `ip` gets both values as one write; none is added.
  virtual void SetDeviceGate(std::string_view ip, int32_t trap_en, int32_t slots) = 0;
  // Timer periods in milliseconds, handed to the main loop; 0 or less stops
  // the timer.
  virtual void SetMonitorPeriod(int64_t milliseconds) = 0;
  virtual void SetTrapJobPeriod(int64_t milliseconds) = 0;
  virtual void SetMaxRowsTraps(int32_t value) = 0;
  virtual void SetEnaSnmpTrapDb(int32_t value) = 0;
  // False when the TFTP service could not start (its port is taken): the
  // connection then ends without an answer.
  virtual bool StartTftp() = 0;
  virtual bool StopTftp() = 0;
};

// What a command handler works with.
struct CommandContext {
  CommandHost& host;
  Q3Connection& q3;
  uint16_t snmp_port = 161;  // devices' SNMP port for "GTD" and "SGN"
};

using CommandHandler = CommandAnswer (*)(CommandContext& context, const std::string& body);

struct CommandRow {
  const char* code;
  Framing framing;
  CommandHandler handler;
};

// The command table in the order codes are looked up.
std::span<const CommandRow> CommandTable();

// The row of `code` (compared case-sensitively), or nullptr.
const CommandRow* FindCommand(std::string_view code);
std::optional<Framing> FramingOf(std::string_view code);

// Body readings, exposed for tests.
struct Q3ConnectTarget {
  std::string local_ip;
  std::string device_ip;
  uint16_t port = 0;
};
Q3ConnectTarget ReadQ3ConnectBody(std::string_view body);

}  // namespace vd
