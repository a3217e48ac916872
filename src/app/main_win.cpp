#include "app/main_win.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "app/operator_items.h"
#include "base/log.h"
#include "db/maintenance.h"
#include "db/runtime_settings.h"
#include "platform/codepage.h"
#include "platform/service_notify.h"
#include "traps/snmp_engine.h"
#include "traps/snmp_users.h"
#include "traps/trap_store.h"

namespace vd {
namespace {

constexpr char kServiceLogTitle[] = "RODOVI DIVU-Zirovo";
constexpr unsigned kMaintenanceTimeoutS = 3600;
// How long the close waits for monitor workers before it leaves them.
constexpr std::chrono::milliseconds kMonitorWorkersGrace{1000};
// How long the close lets the database session commit what it holds.
constexpr std::chrono::milliseconds kDatabaseCloseLimit{15000};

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
      reload_(trap_tables_, setting_changes_,
              [this](const RuntimeSettings& runtime) { ApplyRuntimeSettings(runtime); }),
      timer_close_(loop, [this] { TimerCloseTimer(); }),
      timer_shed_(loop, [this] { TimerShedTimer(); }),
      timer_monitor_(loop,
                     [this] {
                       if (monitor_) monitor_->TimerMonitorTimer();
                     }),
      timer_trap_(loop, [this] { TimerTrapTimer(); }),
      command_host_(trap_tables_, setting_changes_, ENA_SNMP_TRAP_DB, MAX_ROWS_TRAPS,
                    timer_monitor_, timer_trap_, tftp_) {
  timer_close_.SetInterval(500);
  timer_shed_.SetInterval(WebJobsSettings{}.shed_period_ms);
  timer_monitor_.SetInterval(10000);
  timer_trap_.SetInterval(180000);
  RegisterControlItems();
}

MainWin::~MainWin() {
  FormClose();
  *alive_ = false;
}

void MainWin::RegisterControlItems() {
  // Ends the process at once, like the tray menu's Exit, once the trap
  // store has committed the rows counted as stored and spooled the
  // datagrams still queued for the next start; every log line is on disk.
  control_.Register("exit", [this] {
    return ControlReply{true, "", [this] {
                          if (trap_listener_) trap_listener_->Close();
                          // The session commits what the trap store sent.
                          if (db_) db_->Close(kDatabaseCloseLimit);
                          std::_Exit(0);
                        }};
  });
  // What became of the datagrams of the trap port.
  control_.Register("stats", [this] {
    return FieldsReply(ServiceStatsFields(trap_counters_, trap_listener_.get(), db_.get()));
  });
  // The reference tables and settings read again; answers when done.
  control_.RegisterAsync("reload", [this](ControlServer::Reply reply) {
    reload_.Request([reply](bool ok, const std::string& text) {
      reply(ControlReply{ok, text, nullptr});
    });
  });
  // The tray menu's entries.
  // The caption, and the service's SNMP engine (for the createUser -e of
  // devices that send informs).
  control_.Register("about", [this] {
    std::string text = kAboutText;
    if (engine_) text += "\nSNMP engine ID " + EngineIdText(engine_->engine_id);
    return ControlReply{true, text, nullptr};
  });
  control_.Register("uptime", [this] {
    const auto elapsed = std::chrono::steady_clock::now() - start_time_;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return MessageReply(UptimeText(elapsed), {{"uptime_seconds", int64_t{seconds}}});
  });
  control_.RegisterAsync("trap-count",
                         [this](ControlServer::Reply r) { RunDatabaseItem(&TrapCountItem, r); });
  control_.RegisterAsync("trap-reset",
                         [this](ControlServer::Reply r) { RunDatabaseItem(&TrapResetItem, r); });
  control_.RegisterAsync("trap-delete",
                         [this](ControlServer::Reply r) { RunDatabaseItem(&TrapDeleteItem, r); });
  // Requests of the web jobs: sent, failed, ticks skipped, last status.
  control_.Register("jobs", [this] {
    if (!web_jobs_)
      return ControlReply{false, "the web jobs start at the end of start-up", nullptr};
    return FieldsReply(web_jobs_->Fields());
  });
  // Whether the TFTP service runs, its transfers and what became of them.
  control_.Register("tftp", [this] { return FieldsReply(tftp_.Stats().Fields()); });
  // The last monitoring cycle.
  control_.Register("monitor", [this] {
    if (!monitor_) return ControlReply{false, "the device monitor has not started", nullptr};
    return FieldsReply(monitor_->Stats().Fields());
  });
}

void MainWin::RunDatabaseItem(ControlReply (*item)(Connection&), ControlServer::Reply reply) {
  if (!db_) {
    reply(ControlReply{false, "no database connection: start-up has not reached it", nullptr});
    return;
  }
  auto answer = std::make_shared<ControlReply>();
  DbUnit unit;
  unit.run = [item, answer](Connection& db) { *answer = item(db); };
  // The session answers when the statement ran, failed, or could not run
  // (the database is away: at once).
  unit.done = [reply, answer](const DbOutcome& outcome) {
    if (outcome.ok()) {
      reply(*answer);
    } else {
      reply(ControlReply{false, outcome.error, nullptr});
    }
  };
  db_->Submit(std::move(unit));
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
  // The SNMP engine of the service: one boot more; its time counts from now.
  engine_ = StartSnmpEngine(home_dir_ + "/" + kSnmpEngineFileName);
  engine_start_us_ = ArrivalClockMicros();
  ConfigureTftp();
  // The command port; a port in use aborts the start.
  OpenCommandPort();
  // The database session: it connects on its own thread to the first host
  // that answers; the start-up goes on when it has.
  db_ = std::make_unique<DbSession>(loop_, DbSessionSettingsOf(config_));
  metrics_ = std::make_unique<ServiceMetrics>(trap_counters_, db_.get(), tftp_);
  metrics_->Open(config_.METRICS_LISTEN);
  db_->Start([this, alive = alive_](const DbOutcome& outcome) {
    if (!*alive) return;
    if (!outcome.ok()) {
      StartFailed(outcome.error);
      return;
    }
    try {
      StartWithDatabase();
    } catch (const std::exception& e) {
      StartFailed(e.what());
    }
  });
}

// What the start-up reads from the database, on the session's thread.
struct StartupLoad {
  ReferenceLoad reference;
  std::optional<JournalPosition> journal_position;
};

void MainWin::StartWithDatabase() {
  // The trap port's journal: what an earlier run left, and its id.
  TrapListenerSettings trap_settings = TrapListenerSettingsOf(config_, home_dir_);
  if (engine_) trap_settings.engine = UsmOwnEngine{engine_->engine_id, engine_->boots, engine_start_us_};
  // A reload reads the users file again, off the loop (the master keys cost
  // a 1 MiB hash each), and puts them in use on the loop.
  reload_.SetUsersLoader([this, path = trap_settings.users_file] {
    auto users = std::make_shared<std::vector<SnmpUser>>(LoadSnmpUsers(path));
    return ReloadedPart{users->size(), [this, users] {
                          if (trap_listener_) trap_listener_->ReplaceUsers(std::move(*users));
                        }};
  });
  trap_listener_ = std::make_unique<TrapListener>(loop_, *db_, trap_tables_, ENA_SNMP_TRAP_DB,
                                                  trap_counters_, std::move(trap_settings));
  const JournalPosition on_disk = trap_listener_->OpenJournal();
  auto load = std::make_shared<StartupLoad>();
  DbUnit unit;
  unit.run = [this, load, journal_id = trap_listener_->journal_id(),
              maintenance = SchemaMaintenanceRequested(home_dir_)
                                ? std::optional<MaintenanceSettings>(
                                      MaintenanceSettingsOf(config_, home_dir_))
                                : std::nullopt](Connection& db) {
    // Schema maintenance when the installer left its marker. The copies of
    // the history tables and the dump lines can run far longer than the read
    // time-out of the service's connection: the maintenance gets a
    // connection of its own with a long one, to the same host.
    if (maintenance) {
      DbSettings long_settings = db.settings();
      long_settings.database.clear();
      long_settings.read_timeout_s = long_settings.write_timeout_s = kMaintenanceTimeoutS;
      Connection maintenance_db(long_settings);
      maintenance_db.Connect();
      RunSchemaMaintenance(maintenance_db, *maintenance);
    }
    // The service's database, also after every reconnect.
    db.Execute("USE tarvix;");
    db_->UseDatabase("tarvix");
    // Trap reference tables (device families, trap definitions), the
    // runtime settings, the trap settings of the devices (the device gates).
    load->reference = LoadReferenceData(db, SettingsDefaults::kInsert);
    EnsureTrapBufferIndex(db);
    // Where the trap journal was stored up to.
    try {
      db.Execute(kJournalPositionTable);
    } catch (const DbError& e) {
      RethrowSessionError(e);
      WriteLog(std::string("Trap journal table not created: ") + e.what());
    }
    load->journal_position = ReadJournalPosition(db, journal_id);
  };
  unit.done = [this, alive = alive_, load, on_disk](const DbOutcome& outcome) {
    if (!*alive) return;
    if (!outcome.ok()) {
      StartFailed(outcome.error);
      return;
    }
    try {
      // The later of the two: the database's is written with the rows; the
      // disk's after the commit, and it stands alone when a fresh schema
      // dropped the table.
      JournalPosition start = on_disk;
      if (load->journal_position && *load->journal_position > start)
        start = *load->journal_position;
      StartupLoaded(load->reference, start);
    } catch (const std::exception& e) {
      StartFailed(e.what());
    }
  };
  db_->Submit(std::move(unit));
}

void MainWin::ApplyRuntimeSettings(const RuntimeSettings& runtime) {
  if (runtime.monitor_interval_ms && *runtime.monitor_interval_ms != timer_monitor_.interval())
    timer_monitor_.SetInterval(*runtime.monitor_interval_ms);
  if (runtime.trap_interval_ms != timer_trap_.interval())
    timer_trap_.SetInterval(runtime.trap_interval_ms);
  if (runtime.ena_snmp_trap_db) ENA_SNMP_TRAP_DB = *runtime.ena_snmp_trap_db;
  if (runtime.max_rows_traps) MAX_ROWS_TRAPS = *runtime.max_rows_traps;
}

void MainWin::StartupLoaded(ReferenceLoad& reference, JournalPosition journal_start) {
  trap_tables_.Swap(std::move(reference.tables));
  ApplyRuntimeSettings(reference.runtime);
  // From now on a lost connection is an outage the trap port rides out.
  db_->SetHandlers(DbSession::Handlers{
      [this] {
        if (trap_listener_) trap_listener_->OnDatabaseLost();
      },
      [this]() -> uint64_t { return trap_listener_ ? trap_listener_->spooled_waiting() : 0; },
      [this] {
        if (trap_listener_) trap_listener_->OnDatabaseRestored();
      }});
  // The trap port; a busy port ends the program through the close timer.
  OpenTrapListener(journal_start);
  if (trap_port_failed_) return;
  // Ready: the start-up line, then the timers run.
  WriteLog("Initialization... OK");
  std::printf("Initialization... OK\n");
  std::fflush(stdout);
  CreateMonitor();
  NotifyReady();
  // A reload asked for during the start-up runs now.
  reload_.Start(*db_);
  web_jobs_ = std::make_unique<WebJobs>(WebJobsSettingsOf(config_));
  metrics_->Attach(trap_listener_.get(), monitor_.get(), web_jobs_.get());
  timer_close_.SetEnabled(true);
  timer_shed_.SetEnabled(true);
  timer_monitor_.SetEnabled(true);
  timer_trap_.SetEnabled(true);
}

void MainWin::StartFailed(const std::string& text) {
  if (on_start_failed_) {
    on_start_failed_(text);
  } else {
    WriteLog(text);
  }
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

void MainWin::OpenTrapListener(JournalPosition journal_start) {
  try {
    trap_listener_->Open(journal_start);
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
  monitor_ = std::make_unique<DeviceMonitor>(loop_, *db_, icmp_, MonitorSettingsOf(config_));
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
  reload_.Close();
  // The metrics thread reads the parts closed below.
  metrics_.reset();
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
  // The database last: what the trap store sent is committed first.
  if (db_) db_->Close(kDatabaseCloseLimit);
  trap_listener_.reset();
  db_.reset();
}

}  // namespace vd
