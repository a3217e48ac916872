/*
 * Implements `decode --trap`. It splits the trap-specific options from the rest and passes the
 * rest to ParseDecodeOptions to get the datagram. It then loads the trap reference tables from the
 * configured database and decodes the datagram using the home folder's SNMPv3 users. A decoded
 * trap goes through TrapPass: each status the pass returns asks either for a database community
 * lookup or for one device question, answered on a local io_context, until the pass stores or
 * drops the trap. Every step is printed to out, and the statements that would store the row are
 * built and printed but not executed.
 */
#include "app/trap_decode_cli.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <cstdio>
#include <memory>
#include <ostream>

#include "app/config.h"
#include "app/snmp_cli.h"
#include "base/text.h"
#include "db/connection.h"
#include "db/db_hosts.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "traps/device_asker.h"
#include "traps/trap_decode.h"
#include "traps/trap_store.h"
#include "traps/vendor.h"

namespace vd {
namespace {

// Printed below the specific message after any usage error.
constexpr char kUsage[] =
    "usage: vadara_dezeva decode --trap --from HOST [--home DIR] [--hex HEX | FILE | -]\n";

// Text shown after "dropped:" for each reason; a value outside the enumeration gives an empty
// string.
const char* DropName(DropReason reason) {
  switch (reason) {
    case DropReason::kNotDecodable:
      return "not decodable";
    case DropReason::kNotATrap:
      return "not a trap";
    case DropReason::kDeviceGate:
      return "device gate";
    case DropReason::kSlotGate:
      return "slot gate";
    case DropReason::kPassError:
      return "a binding or number the pass needs is missing";
  }
  return "";
}

// home defaults to the executable's folder, where the INI and users file are read from unless
// --home overrides it.
struct TrapOptions {
  std::string host;
  std::string home = ExecutableFolder();
  std::vector<std::string> rest;  // for the datagram reader
};

// Accepts both "--home DIR" and "--home=DIR". A repeated option overwrites the earlier value.
// Every other argument goes to rest in its original order. The host must then be a dotted IPv4
// address; an empty host fails the same check.
bool TakeTrapOptions(const std::vector<std::string>& args, TrapOptions* options,
                     std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    // --trap only selects this command and takes no value.
    if (args[i] == "--trap") continue;
    // rfind at position 0 is a prefix test; 7 is the length of "--home=".
    if (args[i].rfind("--home=", 0) == 0) {
      options->home = args[i].substr(7);
      continue;
    }
    if (args[i] == "--from" || args[i] == "--home") {
      // A flag given as the last argument has no value to take.
      if (i + 1 >= args.size()) {
        *error = "option " + args[i] + " needs a value";
        return false;
      }
      (args[i] == "--from" ? options->host : options->home) = args[i + 1];
      ++i;
      continue;
    }
    options->rest.push_back(args[i]);
  }
  std::error_code ec;
  // Only validates; the parsed address is discarded and the typed text is kept.
  asio::ip::make_address_v4(options->host, ec);
  if (options->host.empty() || ec) {
    *error = "--from needs the sender's IPv4 address";
    return false;
  }
  return true;
}

}  // namespace

bool IsTrapDecodeRequest(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--trap") != args.end();
}

int RunTrapDecodeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                         std::ostream& err) {
  TrapOptions options;
  DecodeOptions datagram;
  std::string error;
  // No rest vector is given, so any option neither parser knows is a usage error.
  if (!TakeTrapOptions(args, &options, &error) ||
      !ParseDecodeOptions(options.rest, in, &datagram, &error)) {
    err << "decode: " << error << "\n" << kUsage;
    return 2;
  }
  // From here on, the host is whatever TrapSenderHost returns for the typed address; the pass and
  // the printout both use it.
  options.host = TrapSenderHost(options.host);

  // The configured database, read only: the INI is read, never created.
  const Config config = ReadConfig(IniFile::Load(options.home + "/" + kIniFileName));
  DbSettings settings = DbSettingsOf(config);
  // The connection settings come from the INI, but the database name is fixed here.
  settings.database = "tarvix";
  std::unique_ptr<Connection> connection;
  TrapReferenceTables tables;
  // A failure to connect or to load the tables exits with 3 before anything is decoded.
  try {
    // The first host of MYSQL_HOST that answers.
    connection = ConnectFirstHost(settings, ParseDbHosts(config.MYSQL_HOST, config.MYSQL_PORT));
    Connection& db = *connection;
    tables.LoadTrapDevicesAndTrapList(db);
    tables.LoadDeviceGates(db);
  } catch (const std::exception& e) {
    err << "decode: database: " << TerminalText(e.what()) << "\n";
    return 3;
  }
  // Rebinds db outside the try so the community lookups and the statement escaping below can use
  // it.
  Connection& db = *connection;

  // SNMPv3 users of the home folder, as the service reads them.
  const TrapListenerSettings trap_settings = TrapListenerSettingsOf(config, options.home);
  UsmSecurity usm(LoadSnmpUsers(trap_settings.users_file));
  DecodedTrap trap;
  TrapDecodeDetail detail;
  // The decoder stamps the datagram with the current arrival clock and may use usm to check and
  // decrypt v3 messages.
  const TrapDecodeStatus status =
      DecodeTrapDatagram(datagram.datagram, &trap, &usm, ArrivalClockMicros(), &detail);
  out << "host: " << options.host << "\n";
  // Undecodable and rejected v3 datagrams stop before any PDU field is printed.
  if (status == TrapDecodeStatus::kNotDecodable) {
    out << "dropped: " << DropName(DropReason::kNotDecodable) << "\n";
    return 1;
  }
  if (status == TrapDecodeStatus::kV3Dropped) {
    out << "dropped: " << V3DropName(detail.v3_drop) << ", user \""
        << TerminalText(ShownUserName(detail.v3_user)) << "\"\n";
    return 1;
  }
  out << "pdu_type: " << trap.pdu_type << "\n";
  out << "request_id: " << trap.request_id << "\n";
  // An inform gets the same drop text as a PDU that is not a trap.
  if (status == TrapDecodeStatus::kNotATrap || status == TrapDecodeStatus::kInform) {
    out << "dropped: " << DropName(DropReason::kNotATrap) << "\n";
    return 1;
  }
  // oids and values are parallel vectors with the same index.
  out << "pairs: " << trap.oids.size() << "\n";
  for (size_t i = 0; i < trap.oids.size(); ++i) {
    out << "  " << i << " " << TerminalText(trap.oids[i]) << " = " << TerminalText(trap.values[i])
        << "\n";
  }

  // Runs only while one device question is outstanding.
  asio::io_context io;
  DeviceAsker asker(io.get_executor(), trap_settings.snmp_port, trap_settings.ask_timeout);
  TrapPass pass(tables, options.host, trap, DispatchTableSteps());
  PassStatus result;
  try {
    result = pass.ClassifyTrap();
    // Each kAskDatabase is answered by a community lookup and each kAskDevice by one device
    // question; any other status ends the loop.
    while (result == PassStatus::kAskDevice || result == PassStatus::kAskDatabase) {
      if (result == PassStatus::kAskDatabase) {
        // The device's read community, as the service looks it up; a failed
        // lookup drops the trap there too.
        std::optional<std::string> read_com;
        try {
          const auto rows = db.Query(Code28CommunityStatement(
              pass.device_query().host, [&db](std::string_view text) { return db.Escape(text); }));
          // No row, or a row without columns, gives an empty community. Only a DbError leaves
          // read_com as nullopt, and the pass receives that as a failed lookup.
          read_com = rows.empty() || rows[0].empty() ? "" : rows[0][0];
        } catch (const DbError& e) {
          out << "lookup failed: " << TerminalText(e.what()) << "\n";
        }
        result = pass.ResumeLookup(read_com);
        continue;
      }
      // The community is a device secret: not shown.
      out << "asks " << pass.device_query().host << " for " << TerminalText(pass.device_query().oid)
          << ": ";
      bool answered = false;
      std::string value;
      // The callback runs inside io.run, which returns once no work is pending.
      asker.Ask(pass.device_query(), [&](bool got, std::string text) {
        answered = got;
        value = std::move(text);
      });
      // run has already returned for an earlier question, so the context must be restarted or it
      // would return at once.
      io.restart();
      io.run();
      out << (answered ? TerminalText(value) : "no answer") << "\n";
      // With no answer, value stays empty and the pass resumes with an empty string.
      result = pass.Resume(value);
    }
  } catch (const std::exception& e) {
    err << "decode: " << TerminalText(e.what()) << "\n";
    return 3;
  }
  if (result == PassStatus::kDrop) {
    out << "dropped: " << DropName(pass.drop_reason()) << "\n";
    // A log line is shown only when the pass recorded one.
    if (!pass.drop_line().empty()) out << "log: " << TerminalText(pass.drop_line()) << "\n";
    return 1;
  }
  const TrapRow& row = pass.row();
  out << "device: " << TerminalText(row.device) << "\n";
  out << "trap_oid: " << TerminalText(row.oid) << "\n";
  out << "oid2: " << TerminalText(row.oid2) << "\n";
  out << "location: " << TerminalText(row.location) << "\n";
  out << "flag: " << TerminalText(row.flag) << "\n";
  out << "uptime: " << TerminalText(row.uptime) << "\n";
  out << "params: " << TerminalText(row.params) << "\n";
  try {
    // Built with the connection's escaping and the local time, as for storage, but only printed.
    const TrapStatements statements = BuildTrapStatements(
        row, LocalTimestamp(), [&db](std::string_view text) { return db.Escape(text); });
    for (const auto& update : statements.updates)
      out << "statement: " << TerminalText(update) << "\n";
    out << "statement: " << TerminalText(statements.insert) << "\n";
  } catch (const std::exception& e) {
    err << "decode: database: " << TerminalText(e.what()) << "\n";
    return 3;
  }
  return 0;
}

}  // namespace vd
