#pragma once

// Operator diagnostics, run as subcommands of the service binary with the
// same codec and client the service uses:
//
//   vadara_dezeva decode [--json] [V3 OPTIONS] [--hex HEX | FILE | -]
//   vadara_dezeva snmpget|snmpgetnext [--json] [-v 1|2c|3] [-c COMMUNITY]
//       [-u USER -l LEVEL -a MD5|SHA -A PASS -x DES|3DES|AES -X PASS] [-t SECONDS]
//       HOST[:PORT] OID
//
// Exit status: 0 decoded / answered, 1 not decodable / no answer, 2 usage.

#include <iosfwd>
#include <string>
#include <vector>

#include "snmp/snmp_message.h"

namespace vd {

// What `decode` was asked to do.
struct DecodeOptions {
  std::string datagram;  // the raw octets to decode
  bool json = false;
  // SNMPv3 secrets for decrypting an AuthPriv message.
  V3Auth auth_mode = V3Auth::AuthMD5;
  std::string password;
  V3Priv priv_mode = V3Priv::PrivDES;
  std::string priv_password;
};

// Parses the arguments of `decode` (after the subcommand) and reads the
// datagram (hex text, a binary file, or `in` for "-"). Arguments it does not
// know are returned in *rest when `rest` is given, otherwise they are an
// error. False with *error set on a usage error.
bool ParseDecodeOptions(const std::vector<std::string>& args, std::istream& in,
                        DecodeOptions* options, std::string* error,
                        std::vector<std::string>* rest = nullptr);

// The decoded record as one JSON object (keys: ok, version, community,
// pdu_type, request_id, error_status, error_index, enterprise, agent_address,
// generic_trap, specific_trap, time_stamp, msg_flags, engine_id, engine_boots,
// engine_time, user, bindings [{oid, type, value, hex}]). Texts are converted
// from cp1251 to UTF-8.
std::string MessageAsJson(const SnmpMessage& message, bool ok);

// The decoded record as lines of "name: value" text, UTF-8.
std::string MessageAsText(const SnmpMessage& message, bool ok);

int RunDecodeCommand(const std::vector<std::string>& args);
int RunDecodeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err);

int RunSnmpGetCommand(const std::vector<std::string>& args);
int RunSnmpGetNextCommand(const std::vector<std::string>& args);
int RunSnmpRequestCommand(const std::vector<std::string>& args, bool next, std::ostream& out,
                          std::ostream& err);

}  // namespace vd
