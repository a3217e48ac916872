#include "app/main_win.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "app/operator_items.h"
#include "base/log.h"
#include "db/maintenance.h"
#include "db/runtime_settings.h"
#include "platform/codepage.h"
#include "platform/service_notify.h"
#include "traps/trap_store.h"

namespace vd {
namespace {

constexpr char kServiceLogTitle[] = "RODOVI DIVU-Zirovo";
constexpr unsigned kMaintenanceTimeoutS = 3600;
// How long the close waits for monitor workers before it leaves them.
constexpr std::chrono::milliseconds kMonitorWorkersGrace{1000};

// The id of the group named `name`, or the reason there is none.
std::optional<gid_t> GroupNamed(const std::string& name, std::string* error) {
  std::vector<char> buffer(1024);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int status = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (status == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found) return found->gr_gid;
    *error = status == 0 ? "no such group" : std::strerror(status);
    return std::nullopt;
  }
}

// Opens the TFTP root to `group_name`: the root becomes that group's with
// mode 2770 and the home folder 0711, so the group's members reach the root
// and nothing else. The group, or the reason it could not be done (steps
// already done stay done).
std::optional<gid_t> ShareTftpRoot(const std::string& home_dir, const std::string& root,
                                   const std::string& group_name, std::string* error) {
  const std::optional<gid_t> group = GroupNamed(group_name, error);
  if (!group) return std::nullopt;
  *error = ShareRootWithGroup(root, *group);
  if (!error->empty()) return std::nullopt;
  struct stat st {};
  if (::stat(home_dir.c_str(), &st) != 0 ||
      ((st.st_mode & 07777) != 0711 && ::chmod(home_dir.c_str(), 0711) != 0)) {
    *error = "chmod 711 " + home_dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return group;
}

}  // namespace

MainWin::MainWin(MainLoop& loop, std::string home_dir, int log_level)
    : loop_(loop),
      home_dir_(std::move(home_dir)),
      log_level_(log_level),
      control_(loop, home_dir_ + "/run/vadara_dezeva.sock"),
      timer_close_(loop, [this] { TimerCloseTimer(); }),
      timer_shed_(loop, [this] { TimerShedTimer(); }),
      timer_monitor_(loop,
                     [this] {
                       if (monitor_) monitor_->TimerMonitorTimer();
                     }),
      timer_trap_(loop, [this] { TimerTrapTimer(); }),
      command_host_(trap_tables_, ENA_SNMP_TRAP_DB, MAX_ROWS_TRAPS, timer_monitor_, timer_trap_,
                    tftp_) {
  timer_close_.SetInterval(500);
  timer_shed_.SetInterval(WebJobsSettings{}.shed_period_ms);
  timer_monitor_.SetInterval(10000);
  timer_trap_.SetInterval(180000);
  RegisterControlItems();
}

MainWin::~MainWin() {
  FormClose();
}

void MainWin::RegisterControlItems() {
  // Ends the process at once, like the tray menu's Exit, once the trap
  // store has committed the rows counted as stored and spooled the
  // datagrams still queued for the next start; every log line is on disk.
  control_.Register("exit", [this] {
    return ControlReply{true, "", [this] {
                          if (trap_listener_) trap_listener_->Close();
                          std::_Exit(0);
                        }};
  });
  // What became of the datagrams of the trap port.
  control_.Register("stats", [this] {
    return ControlReply{true, trap_counters_.Format(), nullptr};
  });
  // The tray menu's entries.
  control_.Register("about", [] { return ControlReply{true, kAboutText, nullptr}; });
  control_.Register("uptime", [this] {
    return ControlReply{true, UptimeText(std::chrono::steady_clock::now() - start_time_), nullptr};
  });
  control_.Register("trap-count", [this] { return RunDatabaseItem(&TrapCountText); });
  control_.Register("trap-reset", [this] { return RunDatabaseItem(&TrapResetText); });
  control_.Register("trap-delete", [this] { return RunDatabaseItem(&TrapDeleteText); });
  // Requests of the web jobs: sent, failed, ticks skipped, last status.
  control_.Register("jobs", [this] {
    if (!web_jobs_)
      return ControlReply{false, "the web jobs start at the end of start-up", nullptr};
    return ControlReply{true, web_jobs_->Format(), nullptr};
  });
  // Whether the TFTP service runs, its transfers and what became of them.
  control_.Register("tftp", [this] { return ControlReply{true, tftp_.Stats().Format(), nullptr}; });
  // The last monitoring cycle.
  control_.Register("monitor", [this] {
    if (!monitor_) return ControlReply{false, "the device monitor has not started", nullptr};
    return ControlReply{true, monitor_->Format(), nullptr};
  });
}

ControlReply MainWin::RunDatabaseItem(std::string (*item)(Connection&)) {
  if (!db_)
    return ControlReply{false, "no database connection: start-up has not reached it", nullptr};
  CommitTrapStore();
  // A failing statement throws; the control server answers with its text.
  return ControlReply{true, item(*db_), nullptr};
}

void MainWin::TimerShedTimer() {
  if (web_jobs_) web_jobs_->TimerShedTimer();
}

void MainWin::TimerTrapTimer() {
  if (web_jobs_) web_jobs_->TimerTrapTimer();
}

void MainWin::FormActivate() {
  // Only the first activation starts the service.
  if (!first_activation_) return;
  first_activation_ = false;
  // Start time for the uptime, and the seed of rand().
  start_time_ = std::chrono::steady_clock::now();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // Log folders under the home folder, then the service, trap and uptrap logs.
  SetLogLevel(log_level_);
  OpenServiceLog(home_dir_ + "/logs", kServiceLogTitle);
  OpenTrapLog(home_dir_ + "/traps", "");
  OpenUpTrapLog(home_dir_ + "/traps", "");
  // The tray captions became the control items (RegisterControlItems).
  // The configuration file, created with the default text when missing.
  config_ = LoadConfiguration(home_dir_);
  MAX_ROWS_TRAPS = config_.MAX_ROWS_TRAPS;
  ConfigureTftp();
  // The command port; a port in use aborts the start.
  OpenCommandPort();
  // The database connection.
  const DbSettings db_settings = DbSettingsOf(config_);
  db_ = std::make_unique<Connection>(db_settings);
  db_->Connect();
  // Schema maintenance when the installer left its marker.
  if (SchemaMaintenanceRequested(home_dir_)) {
    // The copies of the history tables and the dump lines can run far
    // longer than the read time-out of the service's connection: the
    // maintenance gets a connection of its own with a long one.
    DbSettings long_settings = db_settings;
    long_settings.read_timeout_s = long_settings.write_timeout_s = kMaintenanceTimeoutS;
    Connection maintenance_db(long_settings);
    maintenance_db.Connect();
    RunSchemaMaintenance(maintenance_db, MaintenanceSettingsOf(config_, home_dir_));
  }
  // The service's database.
  db_->Execute("USE tarvix;");
  // Trap reference tables: device families and trap definitions.
  trap_tables_.LoadTrapDevicesAndTrapList(*db_);
  // Runtime settings; the default settings2 rows are not read back in
  // this run, so the monitor keeps its creation period until the next start.
  const RuntimeSettings runtime = ReadRuntimeSettings(*db_);
  if (runtime.monitor_interval_ms) timer_monitor_.SetInterval(*runtime.monitor_interval_ms);
  timer_trap_.SetInterval(runtime.trap_interval_ms);
  if (runtime.ena_snmp_trap_db) ENA_SNMP_TRAP_DB = *runtime.ena_snmp_trap_db;
  if (runtime.max_rows_traps) MAX_ROWS_TRAPS = *runtime.max_rows_traps;
  // The trap settings of the devices (the device gates).
  trap_tables_.LoadDeviceGates(*db_);
  // The trap port; a busy port ends the program through the close timer.
  OpenTrapListener();
  if (trap_port_failed_) return;
  // Ready: the start-up line, then the timers run.
  WriteLog("Initialization... OK");
  std::printf("Initialization... OK\n");
  std::fflush(stdout);
  CreateMonitor();
  NotifyReady();
  web_jobs_ = std::make_unique<WebJobs>(WebJobsSettingsOf(config_));
  timer_close_.SetEnabled(true);
  timer_shed_.SetEnabled(true);
  timer_monitor_.SetEnabled(true);
  timer_trap_.SetEnabled(true);
}

void MainWin::ConfigureTftp() {
  TftpSettings settings = TftpSettingsOf(config_, home_dir_);
  if (!config_.TFTP_GROUP.empty()) {
    std::string error;
    settings.group = ShareTftpRoot(home_dir_, settings.root, config_.TFTP_GROUP, &error);
    if (!settings.group) WriteLog("TFTP_group " + config_.TFTP_GROUP + ": " + error);
  }
  tftp_.Configure(settings);
}

void MainWin::OpenCommandPort() {
  command_server_ =
      std::make_unique<CommandServer>(command_host_, CommandServerSettingsOf(config_));
  try {
    command_server_->Open();
  } catch (const std::system_error& e) {
    command_server_.reset();
    throw StartupError("Command port " + std::to_string(config_.COMMAND_PORT) + ": " + e.what());
  }
}

void MainWin::OpenTrapListener() {
  EnsureTrapBufferIndex(*db_);
  trap_listener_ =
      std::make_unique<TrapListener>(loop_, *db_, trap_tables_, ENA_SNMP_TRAP_DB, trap_counters_,
                                     TrapListenerSettingsOf(config_, home_dir_));
  try {
    trap_listener_->Open();
  } catch (const std::system_error&) {
    // The log line keeps the standard port number whatever Trap_port says.
    WriteLog("Trap port 162 open to listen... Failure");
    trap_port_failed_ = true;
    timer_close_.SetEnabled(true);
    return;
  }
  WriteLog("Trap port 162 open to listen... OK");
  trap_port_failed_ = false;
}

void MainWin::CreateMonitor() {
  icmp_ = std::make_shared<IcmpEndpoint>();
  if (icmp_->kind() == IcmpEndpoint::Kind::kNone) {
    WriteLog("ICMP echo: no socket (" + icmp_->open_error() + ")");
  } else {
    WriteLog(std::string("ICMP echo: ") + IcmpEndpoint::KindName(icmp_->kind()));
  }
  monitor_ = std::make_unique<DeviceMonitor>(loop_, *db_, icmp_, MonitorSettingsOf(config_),
                                             [this] { CommitTrapStore(); });
}

void MainWin::TimerCloseTimer() {
  timer_close_.SetEnabled(false);
  if (trap_port_failed_) {
    std::fprintf(
        stderr,
        "SNMP-Server : Ошибка\nSNMP-Trap port занят!\nВозможно другая программа использует его.\n");
    exit_status_ = 1;
    FormClose();
    loop_.Stop();
  }
}

void MainWin::FormClose() {
  if (closed_) return;
  closed_ = true;
  // Trap receive and timers first, then the servers, the database last.
  if (trap_listener_) trap_listener_->Close();
  timer_close_.SetEnabled(false);
  timer_shed_.SetEnabled(false);
  timer_monitor_.SetEnabled(false);
  timer_trap_.SetEnabled(false);
  if (web_jobs_) web_jobs_->Close();
  // The command threads no longer reach the timers or the gates once this
  // returns.
  if (command_server_) command_server_->Stop();
  tftp_.Shutdown();
  control_.Close();
  // Monitor workers: no write-back from now on; probes waiting for an echo
  // are woken; whoever still runs after the grace is left to end alone.
  if (monitor_) monitor_->Close();
  if (icmp_) icmp_->Shutdown();
  if (monitor_) monitor_->WaitForWorkers(kMonitorWorkersGrace);
  trap_listener_.reset();
  db_.reset();
}

}  // namespace vd
