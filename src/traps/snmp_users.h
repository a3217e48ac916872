#pragma once

// The SNMPv3 users whose traps and informs the service takes:
// `<home>/snmp_users.conf`, one user a line in net-snmp's createUser form
//
//   createUser [-e ENGINEID] NAME (MD5|SHA|SHA-224|SHA-256|SHA-384|SHA-512) AUTHPASS
//              [DES|AES|AES-192|AES-256] [PRIVPASS]
//
// Passphrases may be written in double quotes (inside them \" and \\ stand
// for " and \); a line whose first non-blank character is # is a comment;
// blank lines are skipped. Protocol names compare without letter case. A
// privacy protocol without its passphrase takes the authentication one.
// Refused, each alone with a log line naming its line number (never a
// passphrase): any other line form (usmUser, createUser without an
// authentication protocol, unknown protocols, text after the privacy
// passphrase), a passphrase under 8 octets, a user name outside 1 to 32
// octets, an engine ID that is not 5 to 32 octets of hexadecimal, a second
// line for the same name and engine. A file readable by others than its
// owner and group is refused as a whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/usm_crypto.h"

namespace vd {

inline constexpr char kSnmpUsersFileName[] = "snmp_users.conf";

// One accepted line, passphrases as written.
struct SnmpUserLine {
  int line = 0;
  std::string name;
  std::optional<std::string> engine_id;  // -e, as octets
  UsmAuth auth = UsmAuth::kMD5;
  std::string auth_passphrase;
  UsmPriv priv = UsmPriv::kNone;
  std::string priv_passphrase;
};

struct SnmpUsersText {
  std::vector<SnmpUserLine> users;
  // One text per refused line: "line N: why" (or "line N, user "NAME": why"
  // once the line shows where the name is).
  std::vector<std::string> refusals;
};

// Reads the text of a users file.
SnmpUsersText ParseSnmpUsers(std::string_view text);

// A user ready for messages: the master keys made from its passphrases
// (the 1 MiB hash each), so a key for any engine costs only one short hash.
struct SnmpUser {
  std::string name;
  std::optional<std::string> engine_id;  // valid only for this authoritative engine
  UsmAuth auth = UsmAuth::kMD5;
  std::string auth_master;
  UsmPriv priv = UsmPriv::kNone;
  std::string priv_master;  // made with the authentication protocol's hash
};

SnmpUser MakeSnmpUser(const SnmpUserLine& line);

// A user name as log lines show it: control octets, quotes and backslashes
// as \xNN (a name from a datagram is anybody's text).
std::string ShownUserName(std::string_view name);

// Reads `path`: no file is no users (no log line); a file readable by others
// is refused as a whole; otherwise every refused line and the count of users
// read are logged. The master keys are made here.
std::vector<SnmpUser> LoadSnmpUsers(const std::string& path);

}  // namespace vd
