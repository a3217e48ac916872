// The device monitor in process: real ICMP inside a network namespace of the
// test's own, net-snmp's snmpd as the agent, and the test MariaDB server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/private_network.h"
#include "../support/tarvix_db.h"
#include "../support/test_env.h"
#include "base/log.h"
#include "base/numbers.h"
#include "monitor/device_monitor.h"
#include "platform/icmp.h"
#include "platform/main_loop.h"
#include "snmp/snmp_client.h"
#include "snmp_peer_env.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

constexpr char kDownOid[] = "1.3.6.1.6.3.1.1.5.0";
constexpr char kUpOid[] = "1.3.6.1.6.3.1.1.5.0.1";

class MonitorTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("vd_monitor");
    // The database connection is opened first: its socket stays in the
    // machine's namespace, everything after it lives in the private one.
    db_ = new Connection(test::TestDbSettings());
    test::OpenTarvix(*db_);
    // So is the monitor's database session: its thread starts here.
    loop_ = new MainLoop;
    session_ = test::StartTarvixSession(*loop_).release();
    network_error_ = test::EnterPrivateNetwork();
    if (!network_error_.empty()) return;
    OpenServiceLog((dir_->path() / "logs").string(), "test");
    pinger_ = std::make_shared<IcmpEndpoint>();

    test::IsolateNetSnmp(dir_->path() / "netsnmp");
    agent_port_ = test::FreePort(SOCK_DGRAM);
    std::ofstream(dir_->path() / "snmpd.conf") << "rocommunity public\nsysDescr vd monitor test\n";
    const std::string port = std::to_string(agent_port_);
    agent_ = new test::ChildProcess(
        {test::kSnmpd, "-f", "-Lo", "-C", "-c", (dir_->path() / "snmpd.conf").string(), "-p",
         (dir_->path() / "snmpd.pid").string(),
         "udp:127.0.0.1:" + port + ",udp:127.0.0.2:" + port + ",udp:127.0.0.3:" + port},
        dir_->path(), "snmpd");
    test::WaitFor(
        [] {
          std::string oid = "1.3.6.1.2.1.1.1", value;
          return SnmpGetNextValue(&oid, "public", "127.0.0.1", &value, agent_port_);
        },
        10s);
  }
  static void TearDownTestSuite() {
    delete agent_;
    pinger_.reset();
    session_->Close(std::chrono::seconds(5));
    delete session_;
    delete loop_;
    delete db_;
    delete dir_;
  }
  void SetUp() override {
    if (!network_error_.empty()) GTEST_SKIP() << "no private network: " << network_error_;
    ASSERT_EQ(pinger_->kind(), IcmpEndpoint::Kind::kRawSocket) << pinger_->open_error();
    db_->Execute("DROP TRIGGER IF EXISTS vd_refuse_host");
    db_->Execute("DELETE FROM devices");
    db_->Execute("DELETE FROM traphistory_buf");
  }

  static MonitorSettings FastSettings() {
    MonitorSettings s;
    s.PING_RELAX_TIME = 20;
    s.PING_TIMEOUT = 300;
    s.SNMP_port = agent_port_;
    return s;
  }

  static void AddDevice(int n, const std::string& ip, const std::string& protocol,
                        const std::string& community = "public", int online = 129,
                        int isgroup = 0) {
    db_->Execute(
        "INSERT INTO devices (n, name, ip, read_com, protocol, gateip, online, isgroup, "
        "parentnum) VALUES (" +
        std::to_string(n) + ", \"d" + std::to_string(n) + "\", \"" + db_->Escape(ip) + "\", \"" +
        db_->Escape(community) + "\", \"" + protocol + "\", \"\", " + std::to_string(online) +
        ", " + std::to_string(isgroup) + ", 0)");
  }

  static std::map<int, int> OnlineByDevice() {
    std::map<int, int> online;
    for (const auto& row : db_->Query("SELECT n, online FROM devices"))
      online[IntegerOf(row[0])] = IntegerOf(row[1]);
    return online;
  }

  // Runs the main loop until `done` or `limit`.
  static bool RunUntil(MainLoop& loop, const std::function<bool()>& done,
                       std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop.Poll();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // One whole cycle: the tick, then the loop until the last worker gave its
  // slot back.
  static void RunCycle(DeviceMonitor& monitor, MainLoop& loop) {
    const int64_t before = monitor.cycles();
    monitor.TimerMonitorTimer();
    ASSERT_TRUE(RunUntil(
        loop, [&] { return monitor.cycles() > before; }, 30s));
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline Connection* db_ = nullptr;
  static inline MainLoop* loop_ = nullptr;
  static inline DbSession* session_ = nullptr;
  static inline std::string network_error_;
  static inline std::shared_ptr<IcmpEndpoint> pinger_;
  static inline test::ChildProcess* agent_ = nullptr;
  static inline uint16_t agent_port_ = 0;
};

TEST_F(MonitorTest, BatchesOf50Over120DevicesAreLoggedAndAllRowsWritten) {
  for (int n = 1; n <= 120; ++n) AddDevice(n, "127.0.1." + std::to_string(n), "Q3");
  MainLoop& loop = *loop_;
  DbSession* session = session_;
  DeviceMonitor monitor(loop, *session, pinger_, FastSettings());
  RunCycle(monitor, loop);

  const std::string log = test::ReadWholeFile(ServiceLogPath());
  const std::string batch =
      "SELECT n,ip,port,read_com,protocol,gateip,online FROM devices WHERE (online>128) and "
      "(isgroup=0) LIMIT ";
  size_t statements = 0;
  for (size_t at = log.find(batch); at != std::string::npos; at = log.find(batch, at + 1))
    ++statements;
  EXPECT_EQ(statements, 3u);
  for (const char* limit : {"LIMIT 0, 50;", "LIMIT 50, 50;", "LIMIT 100, 50;"})
    EXPECT_NE(log.find(limit), std::string::npos) << limit;

  const auto online = OnlineByDevice();
  ASSERT_EQ(online.size(), 120u);
  for (const auto& [n, value] : online) EXPECT_EQ(value, 129) << n;
  EXPECT_EQ(db_->Query("SELECT count(*) FROM traphistory_buf WHERE flag=4 AND oid=\"" +
                       std::string(kUpOid) + "\"")[0][0],
            "120");
  const auto& last = monitor.last_cycle();
  EXPECT_EQ(last.devices, 120);
  EXPECT_EQ(last.up, 120);
  EXPECT_LE(last.threads_max, 120);
  // The count, the three batches and the write-backs went through the
  // session without a failure.
  const DbSessionStats stats = session->Stats();
  EXPECT_EQ(stats.failed_statement + stats.failed_down + stats.failed_deadlock, 0u);
}

TEST_F(MonitorTest, ProtocolDecidesTheSnmpCheckAndOnlyMonitoredRowsAreSelected) {
  AddDevice(1, "127.0.0.9", "Q3", "wrong");
  AddDevice(2, "127.0.0.2", "q3", "wrong");           // other letter case: SNMP, which fails
  AddDevice(3, "127.0.0.3", "SNMP", "public");        // answers both
  AddDevice(4, "127.0.0.1", "SNMP", "wrong");         // ICMP yes, SNMP no
  AddDevice(5, "127.0.0.1", "Q3", "public", 129, 1);  // a group
  AddDevice(6, "127.0.0.1", "Q3", "public", 128);
  AddDevice(7, "127.0.0.1", "Q3", "public", 0);
  int q3_port_requests = 0;
  {
    // Nothing may reach the agent port at the Q3 device's address.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(agent_port_);
    a.sin_addr.s_addr = htonl(0x7f000009);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    MainLoop& loop = *loop_;
    DbSession* session = session_;
    DeviceMonitor monitor(loop, *session, pinger_, FastSettings());
    monitor.TimerMonitorTimer();
    // A tick while the cycle waits for its SNMP checks is skipped.
    ASSERT_TRUE(RunUntil(
        loop, [&] { return monitor.workers_alive() > 0; }, 5s));
    monitor.TimerMonitorTimer();
    ASSERT_TRUE(RunUntil(
        loop, [&] { return !monitor.cycle_running(); }, 30s));
    EXPECT_EQ(monitor.ticks_skipped(), 1);
    EXPECT_EQ(monitor.last_cycle().devices, 4);
    char buffer[512];
    while (::recv(fd, buffer, sizeof buffer, 0) >= 0) ++q3_port_requests;
    ::close(fd);
  }
  EXPECT_EQ(q3_port_requests, 0);
  const std::map<int, int> expected = {{1, 129}, {2, 130}, {3, 129}, {4, 130},
                                       {5, 129}, {6, 128}, {7, 0}};
  EXPECT_EQ(OnlineByDevice(), expected);
  const auto rows = db_->Query("SELECT device, oid, flag FROM traphistory_buf ORDER BY device");
  const std::vector<Connection::Row> expected_rows = {
      {"1", kUpOid, "4"}, {"2", kDownOid, "1"}, {"3", kUpOid, "4"}, {"4", kDownOid, "1"}};
  EXPECT_EQ(rows, expected_rows);
}

TEST_F(MonitorTest, DownRowsStepToSevenAndTheUpCycleClearsThem) {
  // SNMP to a port nobody listens on fails at once (port unreachable).
  AddDevice(1, "127.0.0.1", "SNMP");
  MainLoop& loop = *loop_;
  MonitorSettings settings = FastSettings();
  settings.SNMP_port = test::FreePort(SOCK_DGRAM);
  {
    DbSession* session = session_;
    DeviceMonitor monitor(loop, *session, pinger_, settings);
    for (int cycle = 0; cycle < 3; ++cycle) RunCycle(monitor, loop);
  }
  const auto flags = [] {
    std::vector<std::string> f;
    for (const auto& row : db_->Query("SELECT flag, oid FROM traphistory_buf ORDER BY n"))
      f.push_back(row[0] + " " + row[1]);
    return f;
  };
  const std::string down = kDownOid;
  EXPECT_EQ(flags(), (std::vector<std::string>{"7 " + down, "7 " + down, "1 " + down}));

  // The newest down row carries bit 8; the device answers from now on.
  db_->Execute("UPDATE traphistory_buf SET flag=9 WHERE flag=1");
  db_->Execute("UPDATE devices SET protocol=\"Q3\" WHERE n=1");
  DbSession* session = session_;
  DeviceMonitor monitor(loop, *session, pinger_, settings);
  RunCycle(monitor, loop);
  EXPECT_EQ(flags(), (std::vector<std::string>{"0 " + down, "0 " + down, "8 " + down,
                                               "4 " + std::string(kUpOid)}));
  EXPECT_EQ(OnlineByDevice().at(1), 129);
}

TEST_F(MonitorTest, HostileHostTextIsStoredByteForByteAndHarmsNoTable) {
  const std::string host = "9\"\\' or 1=1;--";  // 14 bytes, within the column
  AddDevice(1, host, "Q3");
  AddDevice(2, "127.0.0.1", "Q3");
  MainLoop& loop = *loop_;
  DbSession* session = session_;
  DeviceMonitor monitor(loop, *session, pinger_, FastSettings());
  RunCycle(monitor, loop);
  EXPECT_EQ(OnlineByDevice(), (std::map<int, int>{{1, 130}, {2, 129}}));
  const auto rows = db_->Query("SELECT host, flag FROM traphistory_buf WHERE device=1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], host);
  EXPECT_EQ(rows[0][1], "1");
  EXPECT_EQ(db_->Query("SELECT count(*) FROM traphistory_buf")[0][0], "2");
}

TEST_F(MonitorTest, AFailingStatementEndsOnlyItsOwnWriteBack) {
  // The server refuses the trap row of one host; the write-backs sent with
  // it go on.
  db_->Execute(
      "CREATE TRIGGER vd_refuse_host BEFORE INSERT ON traphistory_buf FOR EACH ROW "
      "IF NEW.host = '127.0.3.3' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; "
      "END IF");
  for (int n = 1; n <= 30; ++n) AddDevice(n, "127.0.3." + std::to_string(n), "Q3", "public", 130);
  MainLoop& loop = *loop_;
  DbSession* session = session_;
  DeviceMonitor monitor(loop, *session, pinger_, FastSettings());
  RunCycle(monitor, loop);
  db_->Execute("DROP TRIGGER vd_refuse_host");
  EXPECT_EQ(db_->Query("SELECT count(*) FROM devices WHERE online=129")[0][0], "30");
  EXPECT_EQ(db_->Query("SELECT count(*) FROM traphistory_buf WHERE flag=4")[0][0], "29");
  EXPECT_EQ(db_->Query("SELECT count(*) FROM traphistory_buf WHERE host='127.0.3.3'")[0][0], "0");
  EXPECT_EQ(monitor.last_cycle().up, 30);
}

TEST_F(MonitorTest, BudgetBelowTheBatchStillFinishesWithinTheBudget) {
  for (int n = 1; n <= 60; ++n) AddDevice(n, "127.0.2." + std::to_string(n), "Q3");
  MainLoop& loop = *loop_;
  MonitorSettings settings = FastSettings();
  settings.MAX_THREAD_NUM = 10;
  settings.PING_BATCH = 50;
  DbSession* session = session_;
  DeviceMonitor monitor(loop, *session, pinger_, settings);
  RunCycle(monitor, loop);
  EXPECT_EQ(monitor.last_cycle().up, 60);
  EXPECT_EQ(monitor.last_cycle().slots_max, 10);
  EXPECT_EQ(db_->Query("SELECT count(*) FROM devices WHERE online=129")[0][0], "60");
}

TEST_F(MonitorTest, UnresolvableOrUnroutedHostIsTriedOnceAndSilentDeviceMaxCountTimes) {
  struct Case {
    const char* host;
    int32_t ping;
    int attempts;
  };
  const Case cases[] = {
      {"no-such-device.invalid", kPingNameNotResolved, 1},
      {"192.0.2.1", kPingSocketLayerFailed, 1},  // the namespace has no route there
      {test::kSilentAddress, kPingNoAnswer, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(pinger_->PingHost(c.host, 100), c.ping);
    int attempts = 0;
    int snmp_checks = 0;
    EXPECT_EQ(CheckDevice(
                  *pinger_, c.host, MonitorType::mtSNMP, 100, 3,
                  [&] {
                    ++snmp_checks;
                    return true;
                  },
                  &attempts),
              MonitorResult::mrError);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(snmp_checks, 0);
  }
}

TEST_F(MonitorTest, SendsAFirewallRefusesCountAsMissingAnswersWithoutSpinning) {
  // The address has a route, but every request to it is dropped on the way
  // out: sendto fails (EPERM) each time.
  const std::string target = "198.18.0.40";
  ASSERT_EQ(std::system(("nft add table ip vd_test && nft add chain ip vd_test out "
                         "'{ type filter hook output priority 0; }' && nft add rule ip vd_test "
                         "out ip daddr " +
                         target + " counter drop")
                            .c_str()),
            0);
  struct Table {
    ~Table() { std::system("nft delete table ip vd_test"); }
  } table;
  int attempts = 0;
  EXPECT_EQ(CheckDevice(
                *pinger_, target, MonitorType::mtQ3, 300, 2, [] { return true; }, &attempts),
            MonitorResult::mrError);
  EXPECT_EQ(attempts, 2);  // read as missing answers, so retried
  FILE* list = ::popen("nft list table ip vd_test", "r");
  ASSERT_NE(list, nullptr);
  char text[4096] = {};
  const size_t length = std::fread(text, 1, sizeof text - 1, list);
  ::pclose(list);
  const std::string rules(text, length);
  const size_t at = rules.find("packets ");
  ASSERT_NE(at, std::string::npos) << rules;
  // Sent again with growing pauses: a dozen sends in each 300 ms, not 300.
  const int sends = std::atoi(rules.c_str() + at + 8);
  EXPECT_GE(sends, 2 * 2);
  EXPECT_LE(sends, 2 * 15);
}

TEST_F(MonitorTest, PingSocketAndRawSocketAnswerAlike) {
  ASSERT_TRUE(test::AllowPingSockets(true));
  {
    IcmpEndpoint ping_socket;
    EXPECT_EQ(ping_socket.kind(), IcmpEndpoint::Kind::kPingSocket) << ping_socket.open_error();
    for (IcmpEndpoint* endpoint : {&ping_socket, pinger_.get()}) {
      SCOPED_TRACE(IcmpEndpoint::KindName(endpoint->kind()));
      EXPECT_GE(endpoint->PingHost("127.0.0.1", 1000), 0);
      EXPECT_GE(endpoint->PingHost("127.3.4.5", 1000), 0);
      EXPECT_EQ(endpoint->PingHost(test::kSilentAddress, 50), kPingNoAnswer);
    }
  }
  ASSERT_TRUE(test::AllowPingSockets(false));
}

// Plays a router: catches our echo request on the loopback device and
// answers it with "destination unreachable" from 127.0.0.254, quoting it.
class Router {
 public:
  Router() {
    sockaddr_ll on_lo{};
    on_lo.sll_family = AF_PACKET;
    on_lo.sll_protocol = htons(ETH_P_IP);
    on_lo.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (sniffer_ >= 0 && ::bind(sniffer_, reinterpret_cast<sockaddr*>(&on_lo), sizeof on_lo) != 0) {
      ::close(sniffer_);
      sniffer_ = -1;
    }
  }
  ~Router() {
    if (sniffer_ >= 0) ::close(sniffer_);
    if (sender_ >= 0) ::close(sender_);
  }
  // True when the error went out.
  bool Answer(const std::string& target);

 private:
  int sniffer_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  int sender_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
};

bool Router::Answer(const std::string& target) {
  const int sniffer = sniffer_;
  const int sender = sender_;
  bool sent = false;
  if (sniffer >= 0 && sender >= 0) {
    timeval wait{0, 200000};
    ::setsockopt(sniffer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    in_addr target_address{};
    ::inet_pton(AF_INET, target.c_str(), &target_address);
    for (int tries = 0; tries < 50 && !sent; ++tries) {
      uint8_t packet[1500];
      const ssize_t n = ::recv(sniffer, packet, sizeof packet, 0);
      if (n < 28 || packet[9] != IPPROTO_ICMP || packet[20] != 8 ||
          std::memcmp(packet + 16, &target_address, 4) != 0) {
        continue;
      }
      std::vector<uint8_t> error(20, 0);
      error[0] = 0x45;
      error[8] = 64;
      error[9] = IPPROTO_ICMP;
      const in_addr router{htonl(0x7f0000fe)};
      std::memcpy(error.data() + 12, &router, 4);
      std::memcpy(error.data() + 16, packet + 12, 4);  // back to the prober
      const uint8_t unreachable[8] = {3, 1, 0, 0, 0, 0, 0, 0};
      error.insert(error.end(), unreachable, unreachable + 8);
      error.insert(error.end(), packet, packet + 28);  // the request's IP header and ICMP header
      const uint16_t sum = InternetChecksum(error.data() + 20, error.size() - 20);
      error[22] = static_cast<uint8_t>(sum >> 8);
      error[23] = static_cast<uint8_t>(sum);
      const uint16_t total = static_cast<uint16_t>(error.size());
      error[2] = static_cast<uint8_t>(total >> 8);
      error[3] = static_cast<uint8_t>(total);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, packet + 12, 4);
      sent = ::sendto(sender, error.data(), error.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(error.size());
    }
  }
  return sent;
}

TEST_F(MonitorTest, RouterErrorForTheTargetEndsTheCheckAtOnce) {
  const std::string target = "198.18.0.9";
  ASSERT_TRUE(test::AllowPingSockets(true));
  IcmpEndpoint ping_socket;
  ASSERT_TRUE(test::AllowPingSockets(false));
  ASSERT_EQ(ping_socket.kind(), IcmpEndpoint::Kind::kPingSocket) << ping_socket.open_error();
  for (IcmpEndpoint* endpoint : {&ping_socket, pinger_.get()}) {
    SCOPED_TRACE(IcmpEndpoint::KindName(endpoint->kind()));
    int attempts = 0;
    Router router;  // listening before the request goes out
    auto check = std::async(std::launch::async, [&] {
      return CheckDevice(
          *endpoint, target, MonitorType::mtQ3, 5000, 3, [] { return true; }, &attempts);
    });
    ASSERT_TRUE(router.Answer(target));
    // Well before one echo time-out (5 s): the error ended the check.
    ASSERT_EQ(check.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(check.get(), MonitorResult::mrError);
    EXPECT_EQ(attempts, 1);
  }
}

// The ids of this process's threads.
std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
  return ids;
}

// Holds one thread of this process inside a signal handler, so that what
// it would read meanwhile stays unread.
class ThreadParking {
 public:
  ~ThreadParking() {
    Release();
    ::sigaction(SIGUSR2, &old_, nullptr);
  }
  bool Park(pid_t thread) {
    struct sigaction action {};
    action.sa_handler = [](int) {
      inside_ = true;
      const timespec step{0, 1000000};
      for (int i = 0; parked_ && i < 10000; ++i) ::nanosleep(&step, nullptr);
      inside_ = false;
    };
    parked_ = true;
    if (::sigaction(SIGUSR2, &action, &old_) != 0 ||
        ::syscall(SYS_tgkill, ::getpid(), thread, SIGUSR2) != 0) {
      return false;
    }
    return test::WaitFor([] { return inside_.load(); }, 5s);
  }
  void Release() {
    parked_ = false;
    test::WaitFor([] { return !inside_.load(); }, 5s);
  }

 private:
  static inline std::atomic<bool> parked_{false};
  static inline std::atomic<bool> inside_{false};
  struct sigaction old_ {};
};

TEST_F(MonitorTest, AnErrorPendingOnThePingSocketDoesNotFailAnotherProbesSend) {
  // With IP_RECVERR a ping socket keeps an ICMP error pending until it is
  // read, and the next send of any probe returns it instead of sending.
  // The receiver is held meanwhile, so the error is still pending when the
  // second probe sends.
  ASSERT_TRUE(test::AllowPingSockets(true));
  const std::set<pid_t> before = ThreadIds();
  IcmpEndpoint ping_socket;
  std::set<pid_t> receiver = ThreadIds();
  for (pid_t id : before) receiver.erase(id);
  ASSERT_TRUE(test::AllowPingSockets(false));
  ASSERT_EQ(ping_socket.kind(), IcmpEndpoint::Kind::kPingSocket) << ping_socket.open_error();
  ASSERT_EQ(receiver.size(), 1u);
  ThreadParking parking;
  ASSERT_TRUE(parking.Park(*receiver.begin()));

  const std::string target = "198.18.0.9";
  Router router;
  auto unreachable =
      std::async(std::launch::async, [&] { return ping_socket.PingHost(target, 5000); });
  ASSERT_TRUE(router.Answer(target));
  std::this_thread::sleep_for(100ms);  // the error reaches the socket
  auto healthy =
      std::async(std::launch::async, [&] { return ping_socket.PingHost("127.0.0.1", 5000); });
  std::this_thread::sleep_for(200ms);
  parking.Release();
  EXPECT_GE(healthy.get(), 0);
  EXPECT_EQ(unreachable.get(), kPingNotFromTarget);
}

TEST_F(MonitorTest, CyclesOnAPingSocketKeepAnsweringDevicesUpBesideOnesWhoseArpFails) {
  // A link whose far end has no address: ARP for 10.200.x.y goes
  // unanswered, and after three solicitations 100 ms apart the kernel
  // answers every request that waited with "host unreachable", which a ping
  // socket keeps pending as well as queued.
  ASSERT_EQ(std::system("ip link add vd_arp0 type veth peer name vd_arp1 && "
                        "ip addr add 10.200.0.1/16 dev vd_arp0 && ip link set vd_arp1 up && "
                        "ip link set vd_arp0 up"),
            0);
  struct Link {
    ~Link() { std::system("ip link del vd_arp0"); }
  } link;
  std::ofstream("/proc/sys/net/ipv4/neigh/vd_arp0/retrans_time_ms") << "100";
  // Interleaved: every third device's ARP fails.
  std::map<int, int> expected;
  for (int n = 1; n <= 300; ++n) {
    const bool fails = n % 3 == 0;
    AddDevice(n,
              fails ? "10.200.1." + std::to_string(n / 3)
                    : "127.5." + std::to_string(n / 100) + "." + std::to_string(n % 100 + 1),
              "Q3");
    expected[n] = fails ? 130 : 129;
  }
  ASSERT_TRUE(test::AllowPingSockets(true));
  auto endpoint = std::make_shared<IcmpEndpoint>();
  ASSERT_TRUE(test::AllowPingSockets(false));
  ASSERT_EQ(endpoint->kind(), IcmpEndpoint::Kind::kPingSocket) << endpoint->open_error();
  MonitorSettings settings = FastSettings();
  settings.PING_BATCH = 30;
  settings.MAX_THREAD_NUM = 400;
  settings.PING_TIMEOUT = 1000;
  settings.MAX_PING_RESEND = 1;  // one lost send would be a device down
  MainLoop& loop = *loop_;
  DeviceMonitor monitor(loop, *session_, endpoint, settings);
  for (int cycle = 1; cycle <= 6; ++cycle) {
    SCOPED_TRACE(cycle);
    RunCycle(monitor, loop);
    EXPECT_EQ(OnlineByDevice(), expected);
    EXPECT_EQ(monitor.last_cycle().up, 200);
  }
}

TEST_F(MonitorTest, CloseWhileWorkersProbeWritesNothingAndDoesNotHang) {
  AddDevice(1, test::kSilentAddress, "Q3", "public", 131);
  MainLoop& loop = *loop_;
  auto endpoint = std::make_shared<IcmpEndpoint>();
  MonitorSettings settings = FastSettings();
  settings.PING_TIMEOUT = 5000;
  DbSession* session = session_;
  DeviceMonitor monitor(loop, *session, endpoint, settings);
  monitor.TimerMonitorTimer();
  ASSERT_TRUE(RunUntil(
      loop, [&] { return monitor.workers_alive() == 1; }, 5s));
  monitor.Close();
  endpoint->Shutdown();
  EXPECT_TRUE(monitor.WaitForWorkers(2s));
  RunUntil(
      loop, [] { return false; }, 50ms);
  EXPECT_EQ(OnlineByDevice().at(1), 131);
  EXPECT_EQ(db_->Query("SELECT count(*) FROM traphistory_buf")[0][0], "0");
}

}  // namespace
}  // namespace vd

namespace vd {
namespace {

TEST_F(MonitorTest, TicksSkippedByALongCycleAreLoggedAndTheRealPeriodShown) {
  // A silent device keeps the cycle running for about a second: the ticks
  // meanwhile are skipped; the log says so once, and again when cycles are
  // on time.
  AddDevice(1, test::kSilentAddress, "Q3");
  // The log is the suite's: only what this test adds is read.
  const size_t log_start = test::ReadWholeFile(ServiceLogPath()).size();
  MainLoop& loop = *loop_;
  MonitorSettings settings = FastSettings();
  settings.PING_TIMEOUT = 1000;
  settings.MAX_PING_RESEND = 1;
  DeviceMonitor monitor(loop, *session_, pinger_, settings);
  monitor.TimerMonitorTimer();
  ASSERT_TRUE(RunUntil(
      loop, [&] { return monitor.workers_alive() == 1; }, 5s));
  for (int tick = 0; tick < 3; ++tick) monitor.TimerMonitorTimer();
  ASSERT_TRUE(RunUntil(
      loop, [&] { return monitor.cycles() == 1; }, 10s));
  EXPECT_EQ(monitor.ticks_skipped(), 3);
  RunCycle(monitor, loop);  // on time again
  const std::string log = test::ReadWholeFile(ServiceLogPath()).substr(log_start);
  size_t running = 0;
  for (size_t at = log.find("Monitor: cycle still running after "); at != std::string::npos;
       at = log.find("Monitor: cycle still running after ", at + 1))
    ++running;
  EXPECT_EQ(running, 1u) << log;
  EXPECT_NE(log.find(" ms, ticks skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("Monitor: cycles on time again, 3 ticks skipped"), std::string::npos) << log;
  // The real period: from the first cycle's start to the second's, past the
  // skipped ticks.
  const std::string shown = monitor.Format();
  const size_t at = shown.find("period_ms ");
  ASSERT_NE(at, std::string::npos) << shown;
  EXPECT_GE(std::stol(shown.substr(at + 10)), 900) << shown;
}

}  // namespace
}  // namespace vd
