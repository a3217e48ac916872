#pragma once

// The service binary in a temporary home folder with the test database and
// snmptrap as the sender: the fixture of the end-to-end trap tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/tarvix_db.h"
#include "app/config.h"
#include "trap_peers.h"

namespace vd {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr char kFamilyOid[] = "1.3.6.1.4.1.99";
constexpr char kRaisingTrap[] = "1.3.6.1.4.1.99.0.3";   // level2 -1
constexpr char kClearingTrap[] = "1.3.6.1.4.1.99.0.2";  // oid2 = kRaisingTrap
constexpr char kLoopback[] = "127.0.0.1";

class TrapServiceTest : public testing::Test {
 protected:
  TrapServiceTest() = default;
  // The tables on another server than the test server (its first node).
  explicit TrapServiceTest(DbSettings db) : db_(std::move(db)) {}

  void SetUp() override {
    test::IsolateNetSnmp(out_.path() / "net-snmp");
    test::PrepareTrapDatabase(
        db_, {"traphistory_buf", "traplist", "trapdevices", "devices", "settings2"});
    Family(50, kFamilyOid);
    Define(kRaisingTrap, "", 50, -1);
    Define(kClearingTrap, kRaisingTrap, 50, 0);
  }

  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->WaitExit(10s), 0);
    }
    if (stopped_) Database("start");
  }

  // Stops or starts the private server through its script; false when the
  // server of this run was not started by the script (it cannot be stopped).
  bool Database(const std::string& verb) {
    ChildProcess script({(test::SourceDir() / "scripts" / "mariadb.sh").string(), verb,
                         std::to_string(test::TestDbSettings().port)},
                        out_.path(), "mariadb");
    if (script.WaitExit(60s) != 0) return false;
    stopped_ = verb == "stop";
    if (stopped_) return !Answers();
    db_.EnsureConnected();
    return true;
  }
  bool Answers() {
    Connection probe(test::TestDbSettings());
    try {
      probe.Connect();
      return true;
    } catch (const DbError&) {
      return false;
    }
  }

  void Family(int devcode, const std::string& devoid) {
    db_.Execute("INSERT INTO trapdevices (devcode, devname, devoid) VALUES (" +
                std::to_string(devcode) + ", 'f', '" + devoid + "')");
  }
  void Define(const std::string& oid, const std::string& oid2, int devcode, int level2) {
    db_.Execute("INSERT INTO traplist (oid, oid2, devcode, level, level2, param, ena) VALUES ('" +
                oid + "', '" + oid2 + "', " + std::to_string(devcode) + ", 1, " +
                std::to_string(level2) + ", 0, 1)");
  }
  void Device(const std::string& ip, int trap_en, int slots) {
    db_.Execute(
        "INSERT INTO devices (name, ip, isgroup, parentnum, trap_en, slots) VALUES ('d', '" + ip +
        "', 0, 0, " + std::to_string(trap_en) + ", '" + std::to_string(slots) + "')");
  }
  void Row(const std::string& location, const std::string& oid, int flag) {
    db_.Execute(
        "INSERT INTO traphistory_buf (dt, host, location, pdutype, trapid, oid, flag) VALUES "
        "(NOW(), '" +
        std::string(kLoopback) + "', '" + location + "', 7, 1, '" + oid + "', " +
        std::to_string(flag) + ")");
  }

  // Starts the service in a fresh home folder below home_ (or again in the
  // last one, spool included, with `same_home`); `trap_server_lines` go
  // into its [Trap-server] section, `ini_tail_` after its last section.
  // Waits for "Initialization... OK" unless `wait` is false.
  void StartService(const std::string& trap_server_lines = "", bool same_home = false,
                    bool wait = true) {
    ++starts_;
    if (!same_home) {
      trap_port_ = test::FreePort(SOCK_DGRAM);
      home_dir_ = home_.path() / ("start" + std::to_string(starts_));
    }
    std::filesystem::create_directories(home_dir_);
    if (home_owner_) {
      // A home of the service's own user, as the package's state folder.
      if (::chown(home_dir_.c_str(), home_owner_->first, home_owner_->second) != 0 ||
          ::chmod(home_dir_.c_str(), 0750) != 0) {
        FAIL() << "cannot hand " << home_dir_ << " to the service's user";
      }
    }
    for (const auto& [name, file] : home_files_) {
      std::ofstream(home_dir_ / name, std::ios::binary) << file.first;
      std::filesystem::permissions(home_dir_ / name,
                                   static_cast<std::filesystem::perms>(file.second));
    }
    std::ofstream(home_dir_ / kIniFileName, std::ios::binary)
        << "[Trap-server]\r\nCommand_port = " << test::FreePort()
        << "\r\nTrap_port = " << trap_port_ << "\r\n"
        << trap_server_lines
        // No metrics endpoint unless a test asks for one (the first key wins).
        << "Metrics_listen =\r\n"
        << "[MySQL]\r\nMYSQL_HOST = " << mysql_host_ << "\r\nMYSQL_PORT = " << db_.settings().port
        << "\r\n"
        << ini_tail_;
    std::vector<std::string> argv = run_as_;
    argv.insert(argv.end(),
                {(test::BinaryDir() / "vadara_dezeva").string(), "--home", home_dir_.string()});
    service_ =
        std::make_unique<ChildProcess>(argv, out_.path(), "service" + std::to_string(starts_));
    if (!wait) return;
    ASSERT_TRUE(test::WaitFor(
        [&] { return service_->Stdout().find("Initialization... OK") != std::string::npos; }, 30s))
        << service_->Stderr();
  }

  int SendTrap(const std::vector<std::string>& args, const std::string& version = "2c") {
    return test::SendWithSnmpTrap(trap_port_, args, out_.path(), version);
  }

  // The text of a control item (the trap counters by default); empty when
  // `ctl` fails.
  std::string CtlText(const std::string& item = "stats") {
    ChildProcess ctl(
        {(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home", home_dir_.string(), item},
        out_.path(), "ctl");
    return ctl.WaitExit(10s) == 0 ? ctl.Stdout() : std::string();
  }
  // The value of the line `name value` of a control item's text.
  static std::string CtlField(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
    }
    return {};
  }
  // Its "name number" lines (lines with another value, such as
  // database_host, are left out).
  std::map<std::string, uint64_t> Stats(const std::string& item = "stats") {
    std::istringstream lines(CtlText(item));
    std::map<std::string, uint64_t> stats;
    std::string line;
    while (std::getline(lines, line)) {
      // Lines whose value is not a number (database_host) are left out.
      std::istringstream fields(line);
      std::string name;
      uint64_t value;
      if (fields >> name >> value && fields.eof()) stats[name] = value;
    }
    return stats;
  }

  // received = every drop + stored + what waits in the queue or on the spool.
  void ExpectCountersAddUp(std::map<std::string, uint64_t> s) {
    int64_t accounted = 0;
    for (const char* name :
         {"too_long", "ignored_off", "queue_full", "spool_full", "dropped_not_decodable",
          "dropped_not_a_trap", "dropped_device_gate", "dropped_slot_gate", "dropped_pass_error",
          "v3_unknown_user", "v3_unknown_engine_id", "v3_wrong_digest", "v3_not_in_time_window",
          "v3_decryption_error", "v3_unsupported_level", "informs_duplicate", "stored",
          "store_failed", "queued", "spooled"}) {
      accounted += static_cast<int64_t>(s[name]);
    }
    accounted -= static_cast<int64_t>(s["replayed"]);
    EXPECT_EQ(static_cast<int64_t>(s["received"]), accounted);
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Waits until `count` datagrams have been stored or dropped.
  std::map<std::string, uint64_t> WaitHandled(uint64_t count) {
    std::map<std::string, uint64_t> stats;
    test::WaitFor(
        [&] {
          stats = Stats();
          uint64_t handled = 0;
          for (const char* name : {"stored", "store_failed", "ignored_off", "dropped_not_decodable",
                                   "dropped_not_a_trap", "dropped_device_gate", "dropped_slot_gate",
                                   "dropped_pass_error", "too_long", "queue_full", "spool_full",
                                   "v3_unknown_user", "v3_unknown_engine_id", "v3_wrong_digest",
                                   "v3_not_in_time_window", "v3_decryption_error",
                                   "v3_unsupported_level", "informs_duplicate"}) {
            handled += stats[name];
          }
          return handled >= count;
        },
        20s);
    return stats;
  }

  // location, oid, flag of every row, oldest first.
  std::vector<Connection::Row> Rows() {
    return db_.Query("SELECT location, oid, flag FROM traphistory_buf ORDER BY n");
  }

  // The service logs of the home folder (one per start), oldest first.
  std::string ServiceLog() {
    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(home_dir_ / "logs"))
      logs.push_back(e.path());
    std::sort(logs.begin(), logs.end());
    std::string text;
    for (const auto& log : logs) text += test::ReadWholeFile(log);
    return text;
  }

  Connection db_{test::TestDbSettings()};
  test::TempDir home_{"vd_traps"};
  test::TempDir out_{"vd_traps_out"};
  std::filesystem::path home_dir_ = home_.path();
  int starts_ = 0;
  std::unique_ptr<ChildProcess> service_;
  uint16_t trap_port_ = 0;
  std::string ini_tail_;
  // MYSQL_HOST of the service (entries without a port take MYSQL_PORT, the
  // port of `db_`).
  std::string mysql_host_ = "127.0.0.1";
  // Files written into the home folder before each start: name -> text, mode.
  std::map<std::string, std::pair<std::string, unsigned>> home_files_;
  // The service as another user: a command that runs the rest of the line
  // as that user, and the owner the home folder gets (mode 0750).
  std::vector<std::string> run_as_;
  std::optional<std::pair<uid_t, gid_t>> home_owner_;
  bool stopped_ = false;  // the test server is stopped
};

// The same service, with `vadara_dezeva cmd` as the web application's
// client of the command port.
class CommandServiceTest : public TrapServiceTest {
 protected:
  // Exit status and output of one `cmd` request.
  std::pair<int, std::string> Cmd(const std::vector<std::string>& request) {
    std::vector<std::string> argv = {(test::BinaryDir() / "vadara_dezeva").string(), "cmd",
                                     "--home", home_dir_.string()};
    argv.insert(argv.end(), request.begin(), request.end());
    ChildProcess cmd(argv, out_.path(), "cmd");
    return {cmd.WaitExit(20s).value_or(-1), cmd.Stdout()};
  }
};

}  // namespace vd
