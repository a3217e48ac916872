#include "command/command_table.h"

#include <array>

#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "snmp/snmp_client.h"

namespace vd {
namespace {

constexpr char kFieldSeparator = ';';

std::string Field(std::string_view body, int n) {
  return FieldFromStart(body, n, kFieldSeparator);
}

std::string DottedAddress(std::string_view body, size_t at) {
  std::string text;
  for (size_t i = at; i < at + 4; ++i) {
    if (i > at) text += '.';
    text += std::to_string(i < body.size() ? static_cast<uint8_t>(body[i]) : 0);
  }
  return text;
}

CommandAnswer Q3C(CommandContext& c, const std::string& body) {
  const Q3ConnectTarget target = ReadQ3ConnectBody(body);
  return c.q3.Q3Connect(target.local_ip, target.device_ip, target.port) ? AnswerOk()
                                                                        : AnswerError();
}

// The web application reads one byte of this answer: "A".
CommandAnswer ATE(CommandContext& c, const std::string& body) {
  const int32_t trap_en = ParseIniInteger(Field(body, 2)).value_or(1);
  const int32_t slots = ParseIniInteger(Field(body, 3)).value_or(0);
  c.host.SetDeviceGate(Field(body, 1), trap_en, slots);
  return CommandAnswer{"A", {}, false};
}

CommandAnswer Q3D(CommandContext& c, const std::string&) {
  return c.q3.Q3Disconnect() ? AnswerOk() : AnswerError();
}

CommandAnswer Q3Q(CommandContext& c, const std::string& body) {
  std::string frame = body;
  if (!c.q3.Q3Exchange(&frame)) return AnswerError();
  // The exchange logged "Q3: Read Body OK"; the reason for the error that
  // follows goes beside it.
  if (frame.size() > kMaxAnswerData) {
    WriteLog("Q3: answer of " + std::to_string(frame.size()) + " bytes is over " +
             std::to_string(kMaxAnswerData));
  }
  return AnswerData(std::move(frame));
}

CommandAnswer SGN(CommandContext& c, const std::string& body) {
  std::string oid = Field(body, 3);
  std::string value;
  if (!SnmpGetNextValue(&oid, Field(body, 2), Field(body, 1), &value, c.snmp_port))
    return AnswerError();
  return AnswerData(oid + ";" + value + ";");
}

CommandAnswer GTD(CommandContext& c, const std::string& body) {
  const std::string oid = Field(body, 3);
  std::string value;
  if (!SnmpGetValue(oid, Field(body, 2), Field(body, 1), &value, c.snmp_port)) return AnswerError();
  return AnswerData(oid + ";" + value + ";");
}

CommandAnswer DBC(CommandContext& c, const std::string& body) {
  // Applied in order; the first field that is not an integer stops the rest.
  for (int n = 1; n <= 4; ++n) {
    const std::optional<int32_t> value = ParseIniInteger(Field(body, n));
    if (!value) return AnswerError();
    switch (n) {
      case 1:
        c.host.SetMonitorPeriod(int64_t{*value} * 1000);
        break;
      case 2:
        c.host.SetMaxRowsTraps(*value);
        break;
      case 3:
        c.host.SetTrapJobPeriod(int64_t{*value} * 1000);
        break;
      case 4:
        c.host.SetEnaSnmpTrapDb(*value);
        break;
    }
  }
  return AnswerOk();
}

CommandAnswer TFT(CommandContext& c, const std::string&) {
  if (!c.host.StartTftp()) return CommandAnswer{{}, {}, true};
  return AnswerOk();
}

CommandAnswer TFC(CommandContext& c, const std::string&) {
  if (!c.host.StopTftp()) return CommandAnswer{{}, {}, true};
  return AnswerOk();
}

CommandAnswer Nothing(CommandContext&, const std::string&) {
  return AnswerOk();
}

constexpr std::array<CommandRow, 11> kCommands = {{
    {"Q3C", Framing::kLengthAndBody, Q3C},
    {"ATE", Framing::kLengthAndBody, ATE},
    {"Q3D", Framing::kLengthOnly, Q3D},
    {"Q3Q", Framing::kLengthAndBody, Q3Q},
    {"SGN", Framing::kLengthAndBody, SGN},
    {"GTD", Framing::kLengthAndBody, GTD},
    {"DBR", Framing::kCodeOnly, Nothing},
    {"DBC", Framing::kLengthAndBody, DBC},
    {"TFT", Framing::kCodeOnly, TFT},
    {"TFC", Framing::kCodeOnly, TFC},
    {"TST", Framing::kCodeOnly, Nothing},
}};

}  // namespace

std::span<const CommandRow> CommandTable() {
  return kCommands;
}

const CommandRow* FindCommand(std::string_view code) {
  for (const CommandRow& row : kCommands) {
    if (code == row.code) return &row;
  }
  return nullptr;
}

std::optional<Framing> FramingOf(std::string_view code) {
  const CommandRow* row = FindCommand(code);
  if (!row) return std::nullopt;
  return row->framing;
}

Q3ConnectTarget ReadQ3ConnectBody(std::string_view body) {
  auto byte = [&](size_t i) -> uint16_t {
    return i < body.size() ? static_cast<uint8_t>(body[i]) : 0;
  };
  return {DottedAddress(body, 0), DottedAddress(body, 4),
          static_cast<uint16_t>(byte(8) << 8 | byte(9))};
}

}  // namespace vd
