// The reload end to end: the service binary, the test database, `ctl
// reload` and SIGHUP, snmptrap and trap senders on loopback, and a datagram
// socket standing in for systemd's notification socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "trap_senders.h"
#include "trap_service_fixture.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

constexpr char kReloaded[] = "Reload: trapdevices 1, traplist 2, device gates 1, users 0";

// The service manager's end of NOTIFY_SOCKET: a service started while it
// exists tells it its state.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval wait{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next message that tells READY=1 or RELOADING=1 (other messages are
  // skipped); empty when none comes within 20 s.
  std::string NextState() {
    for (int i = 0; i < 100; ++i) {
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      std::string message(buffer, static_cast<size_t>(n));
      if (message.find("READY=1") != std::string::npos ||
          message.find("RELOADING=1") != std::string::npos)
        return message;
    }
    return "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ReloadServiceTest : public TrapServiceTest {
 protected:
  void SetUp() override {
    TrapServiceTest::SetUp();
    db_.Execute("DROP TABLE IF EXISTS traplist_away");
  }
  void TearDown() override {
    TrapServiceTest::TearDown();
    // The definitions back where a failed test may have left them renamed.
    if (!db_.Query("SHOW TABLES LIKE 'traplist_away'").empty()) {
      db_.Execute("DROP TABLE IF EXISTS traplist");
      db_.Execute("RENAME TABLE traplist_away TO traplist");
    }
  }

  struct CtlResult {
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  CtlResult Reload() {
    ChildProcess ctl({(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home",
                      home_dir_.string(), "reload"},
                     out_.path(), "ctl_reload");
    const std::optional<int> status = ctl.WaitExit(30s);
    return {status, ctl.Stdout(), ctl.Stderr()};
  }

  // Waits (at most `limit`) until `count` datagrams have been stored or
  // dropped; the counters then.
  std::map<std::string, uint64_t> WaitAllHandled(uint64_t count, std::chrono::seconds limit) {
    std::map<std::string, uint64_t> stats;
    test::WaitFor(
        [&] {
          stats = Stats();
          return stats["stored"] + stats["dropped_device_gate"] + stats["store_failed"] +
                     stats["dropped_pass_error"] + stats["queue_full"] + stats["spool_full"] >=
                 count;
        },
        limit);
    return stats;
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(ReloadServiceTest, ADeviceAddedAfterTheStartIsTakenAfterCtlReload) {
  NotifySocket manager(out_.path() / "notify.sock");
  ASSERT_TRUE(manager.bound());
  StartService();
  EXPECT_EQ(manager.NextState(), "READY=1");
  ASSERT_EQ(SendTrap({"", kRaisingTrap}), 0);
  EXPECT_EQ(WaitHandled(1)["dropped_device_gate"], 1u);

  Device(kLoopback, 1, 0);
  // The reload reads the settings and inserts none of their default rows.
  db_.Execute("DELETE FROM settings2");
  const CtlResult reload = Reload();
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, std::string(kReloaded) + "\n");
  EXPECT_NE(ServiceLog().find(kReloaded), std::string::npos);
  EXPECT_TRUE(db_.Query("SELECT n FROM settings2").empty());
  EXPECT_EQ(manager.NextState().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(manager.NextState(), "READY=1");

  ASSERT_EQ(SendTrap({"", kRaisingTrap}), 0);
  EXPECT_EQ(WaitHandled(2)["stored"], 1u);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], kRaisingTrap);

  // The settings are read again too: need_close switches handling off.
  db_.Execute("INSERT INTO settings2 (n, name, value) VALUES (4, 'need_close', 1)");
  EXPECT_EQ(Reload().status, 0);
  ASSERT_EQ(SendTrap({"", kRaisingTrap}), 0);
  EXPECT_EQ(WaitHandled(3)["ignored_off"], 1u);
  EXPECT_EQ(Rows().size(), 1u);
}

// SIGHUP every quarter second while 1,000 traps a second arrive; half way
// the device's gate closes in the database. Every trap is stored once, in
// arrival order, until a reload puts the closed gate in use; every one
// after it is dropped by the gate.
TEST_F(ReloadServiceTest, SighupUnderATrapLoadLosesNoTrap) {
  Family(70, "1.3.6.1.6.3.1.1.5");
  Define(test::kLinkDown, "", 70, -1);
  Define(test::kLinkUp, test::kLinkDown, 70, 0);
  Device(kLoopback, 1, 0);
  StartService();
  constexpr int kTraps = 6000;
  test::TrapSenders senders;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kTraps; ++i) {
    std::this_thread::sleep_until(begin + i * 1ms);
    senders.Send(trap_port_, i);
    if (i % 250 == 125) service_->Signal(SIGHUP);
    if (i == kTraps / 2) db_.Execute("UPDATE devices SET trap_en = 0 WHERE ip = '127.0.0.1'");
  }
  const auto stats = WaitAllHandled(kTraps, 90s);
  EXPECT_EQ(stats.at("received"), static_cast<uint64_t>(kTraps));
  EXPECT_EQ(stats.at("stored") + stats.at("dropped_device_gate"), static_cast<uint64_t>(kTraps))
      << "stored " << stats.at("stored") << ", dropped by the gate "
      << stats.at("dropped_device_gate");
  std::vector<int> stored;
  for (const auto& row : db_.Query("SELECT trapid FROM traphistory_buf ORDER BY n"))
    stored.push_back(std::stoi(row[0]));
  EXPECT_EQ(stored.size(), stats.at("stored"));
  EXPECT_GT(stored.size(), static_cast<size_t>(kTraps / 2));
  EXPECT_LT(stored.size(), static_cast<size_t>(kTraps));
  for (size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(stored[i], static_cast<int>(i));

  const std::string log = ServiceLog();
  EXPECT_GE(Count(log, "Reload: trapdevices 2, traplist 4, device gates 1, users 0"), 2u);
  EXPECT_EQ(Count(log, "Reload failed"), 0u);
  EXPECT_TRUE(service_->running());
}

TEST_F(ReloadServiceTest, AFailedReloadKeepsTheTablesInUse) {
  Device(kLoopback, 1, 0);
  StartService();
  // What a reload would change, then a table it cannot read.
  db_.Execute("UPDATE devices SET trap_en = 0");
  db_.Execute("DELETE FROM trapdevices");
  db_.Execute("RENAME TABLE traplist TO traplist_away");
  const CtlResult failed = Reload();
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.rfind("Reload failed: ", 0), 0u) << failed.err;
  EXPECT_NE(failed.err.find("traplist"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("; tables unchanged"), std::string::npos) << failed.err;
  EXPECT_NE(ServiceLog().find(failed.err.substr(0, failed.err.find('\n'))), std::string::npos);

  // The family, the definition and the open gate of the start.
  ASSERT_EQ(SendTrap({"", kRaisingTrap}), 0);
  EXPECT_EQ(WaitHandled(1)["stored"], 1u);
  EXPECT_EQ(db_.Query("SELECT device, flag FROM traphistory_buf"),
            (std::vector<Connection::Row>{{"50", "1"}}));

  db_.Execute("RENAME TABLE traplist_away TO traplist");
  const CtlResult reload = Reload();
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, "Reload: trapdevices 0, traplist 2, device gates 1, users 0\n");
  ASSERT_EQ(SendTrap({"", kRaisingTrap}), 0);
  EXPECT_EQ(WaitHandled(2)["dropped_device_gate"], 1u);
}

// The start-up waits for a table another session has locked; a SIGHUP and
// a `ctl reload` then are remembered, and the reload runs once the start-up
// has ended.
TEST_F(ReloadServiceTest, AReloadAskedForDuringTheStartRunsAfterIt) {
  Device(kLoopback, 1, 0);
  Connection locker(test::TestDbSettings());
  locker.Connect();
  locker.Execute("USE tarvix");
  locker.Execute("LOCK TABLES trapdevices WRITE");
  StartService("", false, false);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return !db_.Query(
                       "SELECT id FROM information_schema.processlist WHERE state LIKE "
                       "'Waiting for table%'")
                    .empty();
      },
      20s))
      << service_->Stderr();
  service_->Signal(SIGHUP);
  ChildProcess ctl({(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home",
                    home_dir_.string(), "reload"},
                   out_.path(), "ctl_reload");
  // Both reach the service's loop while the start-up still waits.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(service_->running());
  EXPECT_EQ(service_->Stdout().find("Initialization... OK"), std::string::npos);
  locker.Execute("UNLOCK TABLES");

  EXPECT_EQ(ctl.WaitExit(30s), 0) << ctl.Stderr();
  EXPECT_EQ(ctl.Stdout(), std::string(kReloaded) + "\n");
  const std::string log = ServiceLog();
  const size_t ready = log.find("Initialization... OK");
  ASSERT_NE(ready, std::string::npos);
  EXPECT_NE(log.find(kReloaded, ready), std::string::npos);
  EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace vd
