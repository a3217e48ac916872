#pragma once

#include <cstdint>
#include <string>

#include "base/ini.h"
#include "command/command_server.h"
#include "db/connection.h"
#include "db/db_session.h"
#include "db/maintenance.h"
#include "jobs/web_jobs.h"
#include "monitor/monitor_settings.h"
#include "tftp/tftp_server.h"
#include "traps/trap_listener.h"

namespace vd {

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
  uint16_t TRAP_PORT = 162;                  // [Trap-server] Trap_port
  std::string COMMAND_BIND = "127.0.0.1";    // [Trap-server] Command_bind
  uint16_t TFTP_PORT = 69;                   // [Trap-server] TFTP_port
  int32_t TFTP_MAX_TRANSFERS = 32;           // [Trap-server] TFTP_max_transfers, at least 1
  // [Trap-server] TFTP_max_per_client: transfers of one client address; a
  // value under 1 (or none) takes a quarter of TFTP_MAX_TRANSFERS, at least 1.
  int32_t TFTP_MAX_PER_CLIENT = 8;
  // [Trap-server] TFTP_group: the group that shares the TFTP root with the
  // service (the web application's); empty: the root is the service's alone.
  std::string TFTP_GROUP;
  uint16_t SNMP_PORT = 161;                  // [Ping-service] SNMP_port
  std::string WEB_URL = "http://127.0.0.1";  // [Web] URL
  int32_t TRAP_QUEUE = 200000;               // [Trap-server] Trap_queue, datagrams
  int32_t SPOOL_MAX_MB = 256;                // [Trap-server] Spool_max_mb
  // [Trap-server] Metrics_listen: "address:port" of the metrics endpoint;
  // empty: no endpoint.
  std::string METRICS_LISTEN = "127.0.0.1:9716";
  // [Trap-server] Informs: 1 answers informs (and the SNMPv3 discovery of
  // the service's engine); anything else drops them unanswered.
  bool INFORMS = false;
};

Config ReadConfig(const IniFile& ini);

// Creates `<home>/vadara_dezeva.ini` with the default text (mode 0600) when
// it is missing, then reads it. A file that cannot be created or read gives
// the defaults.
Config LoadConfiguration(const std::string& home_dir);

// Each subsystem's settings from the configuration: the one place that maps
// keys to settings, for the service and the subcommands alike.
DbSettings DbSettingsOf(const Config& config);
// The service's database session: MYSQL_HOST as a list of hosts, dead peers
// found in 10 s.
DbSessionSettings DbSessionSettingsOf(const Config& config);  // no database selected
TrapListenerSettings TrapListenerSettingsOf(const Config& config, const std::string& home_dir);
MaintenanceSettings MaintenanceSettingsOf(const Config& config, const std::string& home_dir);
MonitorSettings MonitorSettingsOf(const Config& config);
// Without the group of TFTP_GROUP: the service sets it once the root is
// shared (MainWin::ConfigureTftp).
TftpSettings TftpSettingsOf(const Config& config, const std::string& home_dir);
CommandServerSettings CommandServerSettingsOf(const Config& config);
WebJobsSettings WebJobsSettingsOf(const Config& config);

}  // namespace vd
