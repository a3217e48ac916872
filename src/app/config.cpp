#include "app/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/log.h"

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

Config ReadConfig(const IniFile& ini) {
  Config c;
  auto port = [&](std::string_view section, std::string_view key, uint16_t fallback) {
    return static_cast<uint16_t>(static_cast<uint32_t>(ini.ReadInteger(section, key, fallback)) &
                                 0xFFFF);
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
  // No transfer at all would leave the service started but useless: a value
  // under 1 keeps the default.
  const int32_t tftp_max =
      ini.ReadInteger("Trap-server", "TFTP_max_transfers", c.TFTP_MAX_TRANSFERS);
  if (tftp_max >= 1) c.TFTP_MAX_TRANSFERS = tftp_max;
  const int32_t per_client = ini.ReadInteger("Trap-server", "TFTP_max_per_client", 0);
  c.TFTP_MAX_PER_CLIENT = per_client >= 1 ? per_client : std::max(1, c.TFTP_MAX_TRANSFERS / 4);
  c.TFTP_GROUP = ini.ReadString("Trap-server", "TFTP_group", c.TFTP_GROUP);
  c.SNMP_PORT = port("Ping-service", "SNMP_port", c.SNMP_PORT);
  c.WEB_URL = ini.ReadString("Web", "URL", c.WEB_URL);
  c.TRAP_QUEUE = ini.ReadInteger("Trap-server", "Trap_queue", c.TRAP_QUEUE);
  c.SPOOL_MAX_MB = ini.ReadInteger("Trap-server", "Spool_max_mb", c.SPOOL_MAX_MB);
  c.METRICS_LISTEN = ini.ReadString("Trap-server", "Metrics_listen", c.METRICS_LISTEN);
  c.INFORMS = ini.ReadInteger("Trap-server", "Informs", 0) == 1;
  return c;
}

DbSettings DbSettingsOf(const Config& config) {
  DbSettings settings;
  settings.host = config.MYSQL_HOST;
  settings.port = config.MYSQL_PORT;
  settings.user = config.MYSQL_LOGIN;
  settings.password = config.MYSQL_PSWD;
  return settings;
}

TrapListenerSettings TrapListenerSettingsOf(const Config& config, const std::string& home_dir) {
  TrapListenerSettings settings;
  settings.port = config.TRAP_PORT;
  settings.snmp_port = config.SNMP_PORT;
  // A value below 1 takes the default.
  if (config.TRAP_QUEUE > 0) settings.queue_datagrams = static_cast<size_t>(config.TRAP_QUEUE);
  settings.spool_dir = home_dir + "/spool";
  if (config.SPOOL_MAX_MB >= 0)
    settings.spool_max_bytes = static_cast<uint64_t>(config.SPOOL_MAX_MB) << 20;
  settings.users_file = home_dir + "/" + kSnmpUsersFileName;
  settings.informs = config.INFORMS;
  return settings;
}

DbSessionSettings DbSessionSettingsOf(const Config& config) {
  DbSessionSettings settings;
  settings.connection = DbSettingsOf(config);
  settings.connection.tcp_user_timeout_ms = 10000;
  // A list that cannot be read leaves the one text as it stands (the
  // connect then fails with the database's own error).
  try {
    settings.hosts = ParseDbHosts(config.MYSQL_HOST, config.MYSQL_PORT);
  } catch (const std::invalid_argument& e) {
    WriteLog(std::string("MYSQL_HOST: ") + e.what());
  }
  if (settings.hosts.empty())
    settings.hosts.push_back(DbHost{config.MYSQL_HOST, config.MYSQL_PORT});
  return settings;
}

MaintenanceSettings MaintenanceSettingsOf(const Config& config, const std::string& home_dir) {
  MaintenanceSettings settings;
  settings.home_dir = home_dir;
  settings.mysql_host = config.MYSQL_HOST;
  settings.mysql_port = config.MYSQL_PORT;
  return settings;
}

MonitorSettings MonitorSettingsOf(const Config& c) {
  MonitorSettings m;
  m.PING_BATCH = c.PING_BATCH;
  m.MAX_THREAD_NUM = c.MAX_THREAD_NUM;
  m.PING_RELAX_TIME = c.PING_RELAX_TIME;
  m.MAX_PING_RESEND = c.MAX_PING_RESEND;
  m.PING_TIMEOUT = c.PING_TIMEOUT;
  m.SNMP_port = c.SNMP_PORT;
  return m;
}

TftpSettings TftpSettingsOf(const Config& config, const std::string& home_dir) {
  TftpSettings settings;
  settings.root = home_dir + "/tftp";
  settings.port = config.TFTP_PORT;
  settings.max_transfers = config.TFTP_MAX_TRANSFERS;
  settings.max_per_client = config.TFTP_MAX_PER_CLIENT;
  return settings;
}

CommandServerSettings CommandServerSettingsOf(const Config& config) {
  CommandServerSettings settings;
  settings.bind_address = config.COMMAND_BIND;
  settings.port = config.COMMAND_PORT;
  settings.backlog = 50;
  settings.snmp_port = config.SNMP_PORT;
  return settings;
}

WebJobsSettings WebJobsSettingsOf(const Config& config) {
  WebJobsSettings settings;
  settings.base_url = config.WEB_URL;
  return settings;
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
