#include "app/main_win.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "db/maintenance.h"
#include "db/runtime_settings.h"
#include "platform/codepage.h"
#include "traps/trap_store.h"

namespace vd {
namespace {

constexpr char kServiceLogTitle[] = "RODOVI DIVU-Zirovo";
constexpr int kCommandBacklog = 50;
constexpr unsigned kMaintenanceTimeoutS = 3600;

}  // namespace

MainWin::MainWin(MainLoop& loop, std::string home_dir, int log_level)
    : loop_(loop),
      home_dir_(std::move(home_dir)),
      log_level_(log_level),
      control_(loop, home_dir_ + "/run/vadara_dezeva.sock"),
      command_acceptor_(loop.executor()),
      timer_close_(loop, [this] { TimerCloseTimer(); }),
      timer_shed_(loop, [] {}),
      timer_monitor_(loop, [] {}),
      timer_trap_(loop, [] {}) {
  timer_close_.SetInterval(500);
  timer_shed_.SetInterval(30000);
  timer_monitor_.SetInterval(10000);
  timer_trap_.SetInterval(180000);
  RegisterControlItems();
}

MainWin::~MainWin() {
  FormClose();
}

void MainWin::RegisterControlItems() {
  // Ends the process at once, like the tray menu's Exit: nothing is closed
  // or flushed; every log line is on disk already.
  control_.Register("exit", [] { return ControlReply{true, "", [] { std::_Exit(0); }}; });
  // What became of the datagrams of the trap port.
  control_.Register("stats", [this] {
    return ControlReply{true, trap_counters_.Format(), nullptr};
  });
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
  timer_close_.SetEnabled(true);
  timer_shed_.SetEnabled(true);
  timer_monitor_.SetEnabled(true);
  timer_trap_.SetEnabled(true);
}

void MainWin::OpenCommandPort() {
  std::error_code ec;
  const auto address = asio::ip::make_address(config_.COMMAND_BIND, ec);
  if (ec) throw StartupError("Command port: bad address \"" + config_.COMMAND_BIND + "\"");
  const asio::ip::tcp::endpoint endpoint(address, config_.COMMAND_PORT);
  command_acceptor_.open(endpoint.protocol(), ec);
  if (!ec) command_acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) command_acceptor_.bind(endpoint, ec);
  if (!ec) command_acceptor_.listen(kCommandBacklog, ec);
  if (ec) {
    std::error_code ignored;
    command_acceptor_.close(ignored);
    throw StartupError("Command port " + std::to_string(config_.COMMAND_PORT) + ": " +
                       ec.message());
  }
}

void MainWin::OpenTrapListener() {
  EnsureTrapBufferIndex(*db_);
  trap_listener_ = std::make_unique<TrapListener>(loop_, *db_, trap_tables_, ENA_SNMP_TRAP_DB,
                                                  trap_counters_, TrapListenerSettingsOf(config_));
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
  std::error_code ignored;
  command_acceptor_.close(ignored);
  control_.Close();
  trap_listener_.reset();
  db_.reset();
}

}  // namespace vd
