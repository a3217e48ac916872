// The service binary as an operator and systemd meet it: the control items
// against the test database, the readiness and stopping notifications, and
// the web jobs while the web server hangs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "../support/http_recorder.h"
#include "../support/tarvix_db.h"
#include "app/config.h"
#include "trap_peers.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// Plays systemd's side of NOTIFY_SOCKET: a datagram socket that collects
// the service's state messages.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("notify socket");
    }
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next message, or "" after 30 s without one.
  std::string Next() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

class OperatorServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    test::PrepareTrapDatabase(db_, {"traphistory", "traphistory_buf", "traplist", "trapdevices",
                                    "devices", "settings", "settings2"});
  }
  void TearDown() override {
    db_.Execute("DROP TABLE IF EXISTS traphistory_away");
    if (service_) {
      service_->Signal(SIGTERM);
      service_->WaitExit(10s);
    }
  }

  void Start(const std::string& extra_ini = "") {
    std::ofstream(home_.path() / kIniFileName, std::ios::binary)
        << "[Trap-server]\r\nCommand_port = " << test::FreePort()
        << "\r\nTrap_port = " << trap_port_
        << "\r\nMetrics_listen =\r\n[MySQL]\r\nMYSQL_HOST = 127.0.0.1\r\nMYSQL_PORT = "
        << test::TestDbSettings().port << "\r\n"
        << extra_ini;
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{(test::BinaryDir() / "vadara_dezeva").string(), "--home",
                                 home_.str()},
        out_.path(), "service");
  }
  bool WaitStarted() {
    return test::WaitFor(
        [&] { return service_->Stdout().find("Initialization... OK") != std::string::npos; }, 30s);
  }

  struct CtlResult {
    std::optional<int> status;
    std::string out, err;
  };
  CtlResult Ctl(const std::string& item, bool json = false) {
    std::vector<std::string> argv = {(test::BinaryDir() / "vadara_dezeva").string(), "ctl",
                                     "--home", home_.str(), item};
    if (json) argv.push_back("--json");
    ChildProcess ctl(argv, out_.path(), "ctl");
    auto status = ctl.WaitExit(20s);
    return {status, ctl.Stdout(), ctl.Stderr()};
  }

  Connection db_{test::TestDbSettings()};
  test::TempDir home_{"vd_operator"};
  test::TempDir out_{"vd_operator_out"};
  uint16_t trap_port_ = test::FreePort(SOCK_DGRAM);
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(OperatorServiceTest, ControlItemsOnTheDatabaseAndTheNotifySequence) {
  NotifySocket notify(out_.path() / "notify");
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  Start();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(notify.Next(), "READY=1");
  EXPECT_NE(service_->Stdout().find("Initialization... OK"), std::string::npos)
      << service_->Stderr();

  const auto add_active = [&] {
    db_.Execute(
        "INSERT INTO traphistory (host, oid, flag) VALUES (\"10.0.0.1\", \"1.3.6\", 1), "
        "(\"10.0.0.1\", \"1.3.6\", 7), (\"10.0.0.2\", \"1.3.6\", 129)");
  };
  const auto rename_away = [&] { db_.Execute("RENAME TABLE traphistory TO traphistory_away"); };
  const auto rename_back = [&] { db_.Execute("RENAME TABLE traphistory_away TO traphistory"); };
  struct Step {
    const char* item;
    std::function<void()> before;
    const char* out;  // a regular expression for stdout
    int status;
    const char* err;  // found in stderr
  } steps[] = {
      {"about", nullptr, "Vadara Dezeva v\\.1\\.6\nSNMP engine ID 0x80006b7a05[0-9a-f]{16}\n", 0,
       ""},
      {"uptime", nullptr, "Время работы: 00:0\\d\n", 0, ""},
      {"trap-count", nullptr, "Общее количество активных Trap`ов: 0\n", 0, ""},
      {"trap-count", add_active, "Общее количество активных Trap`ов: 2\n", 0, ""},
      {"trap-reset", nullptr, "Трапы успешно сброшены!\n", 0, ""},
      {"trap-reset", nullptr, "Трапы успешно сброшены!\n", 0, ""},
      {"trap-count", nullptr, "Общее количество активных Trap`ов: 0\n", 0, ""},
      {"trap-delete", nullptr, "Трапы успешно удалены!\n", 0, ""},
      {"trap-count", rename_away, "", 1, "traphistory' doesn't exist"},
      {"trap-delete", nullptr, "", 1, "traphistory' doesn't exist"},
      {"trap-count", rename_back, "Общее количество активных Trap`ов: 0\n", 0, ""},
      {"no-such-item", nullptr, "", 1, "unknown item: no-such-item"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.item);
    if (step.before) step.before();
    const CtlResult r = Ctl(step.item);
    EXPECT_EQ(r.status, step.status);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(step.out))) << r.out;
    EXPECT_NE(r.err.find(step.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(db_.Query("SELECT flag FROM traphistory").size(), 0u);

  service_->Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(service_->WaitExit(10s), 0);
}

// The text form's values in the JSON object: every "name value" line as
// one member, or one message line as "message".
bool SameValues(const std::string& text, const nlohmann::json& json) {
  if (!json.is_object()) return false;
  if (json.contains("message")) return json["message"].get<std::string>() + "\n" == text;
  std::istringstream lines(text);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    const size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank), value = line.substr(blank + 1);
    if (!json.contains(name)) return false;
    const nlohmann::json& member = json[name];
    if ((member.is_string() ? member.get<std::string>() : member.dump()) != value) return false;
    ++count;
  }
  return count == json.size();
}

TEST_F(OperatorServiceTest, EveryItemAnswersInJsonWithTheValuesOfItsText) {
  Start();
  ASSERT_TRUE(WaitStarted()) << service_->Stderr();
  db_.Execute("INSERT INTO traphistory (host, oid, flag) VALUES (\"10.0.0.1\", \"1.3.6\", 1)");
  const auto json_of = [&](const std::string& item) {
    const CtlResult r = Ctl(item, true);
    EXPECT_EQ(r.status, 0) << r.err;
    // One object on one line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
  };
  for (const char* item : {"about", "uptime", "trap-count", "stats", "jobs", "tftp", "monitor",
                           "trap-reset", "trap-delete"}) {
    SCOPED_TRACE(item);
    // A timer may move a counter between two readings: the text matches the
    // JSON read before it or the one read after.
    const nlohmann::json before = json_of(item);
    const CtlResult text = Ctl(item);
    ASSERT_EQ(text.status, 0) << text.err;
    const nlohmann::json after = json_of(item);
    EXPECT_TRUE(SameValues(text.out, before) || SameValues(text.out, after))
        << text.out << before << after;
  }
  // The numbers behind two messages.
  const int shown = std::stoi(Ctl("uptime").out.substr(std::string("Время работы: 00:").size()));
  const int minutes = json_of("uptime")["uptime_seconds"].get<int>() / 60;
  EXPECT_TRUE(minutes == shown || minutes == shown + 1) << minutes << " " << shown;
  EXPECT_EQ(json_of("trap-count")["active_traps"], 0);
  db_.Execute("INSERT INTO traphistory (host, oid, flag) VALUES (\"10.0.0.1\", \"1.3.6\", 7)");
  EXPECT_EQ(json_of("trap-count")["active_traps"], 1);

  // Errors stay text on stderr; exit answers before it ends the service.
  const CtlResult unknown = Ctl("no-such-item", true);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "unknown item: no-such-item\n");
  EXPECT_EQ(json_of("exit"), nlohmann::json({{"message", ""}}));
  EXPECT_EQ(service_->WaitExit(10s), 0);
}

TEST_F(OperatorServiceTest, AHungWebServerHoldsUpNeitherTrapsNorTheClose) {
  test::IsolateNetSnmp(out_.path() / "net-snmp");
  test::HttpRecorder web({"--hang", "--lifetime", "120"});
  // The trap job every second; a device whose traps are stored.
  db_.Execute(
      "INSERT INTO settings (dev_level, trap_req, sound_on, sound_ext, topo_map, topo_w, "
      "topo_h, refresh_time) VALUES (1, 1, 0, '', '', 0, 0, 0)");
  db_.Execute(
      "INSERT INTO trapdevices (devcode, devname, devoid) VALUES (50, 'f', '1.3.6.1.4.1.99')");
  db_.Execute(
      "INSERT INTO traplist (oid, oid2, devcode, level, level2, param, ena) VALUES "
      "('1.3.6.1.4.1.99.0.3', '', 50, 1, -1, 0, 1)");
  db_.Execute(
      "INSERT INTO devices (name, ip, isgroup, parentnum, trap_en, slots) VALUES "
      "('d', '127.0.0.1', 0, 0, 1, '0')");
  Start("[Web]\r\nURL = " + web.url() + "\r\n");
  ASSERT_TRUE(WaitStarted()) << service_->Stderr();
  ASSERT_TRUE(test::WaitFor([&] { return !web.Paths().empty(); }, 10s));

  constexpr int kTraps = 3;
  for (int i = 0; i < kTraps; ++i) {
    ASSERT_EQ(test::SendWithSnmpTrap(trap_port_, {"", "1.3.6.1.4.1.99.0.3"}, out_.path()), 0);
  }
  EXPECT_TRUE(test::WaitFor(
      [&] { return db_.Query("SELECT n FROM traphistory_buf").size() == kTraps; }, 10s));

  std::map<std::string, long> jobs;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const CtlResult r = Ctl("jobs");
        std::istringstream lines(r.out);
        std::string name;
        long value;
        while (lines >> name >> value) jobs[name] = value;
        return jobs["trap_ticks_skipped"] >= 2;
      },
      20s));
  EXPECT_EQ(jobs["trap_requests_sent"], 0);  // the first is still waiting
  EXPECT_EQ(web.Paths(), std::vector<std::string>{"/utilsrv.php?srv=udp_trap"});

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->WaitExit(10s), 0);
}

}  // namespace
}  // namespace vd
