// The metrics endpoint of the service binary, scraped by a real Prometheus
// server, beside `ctl stats`; and the endpoint switched off.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "../support/tcp_client.h"
#include "../support/udp_peer.h"
#include "trap_service_fixture.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:`port`; the connection closes after it.
HttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& target) {
  HttpAnswer answer;
  try {
    test::TcpClient client(port);
    client.Send(method + " " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string text = client.Read(size_t{1} << 24, 10000, 2000);
    if (text.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(text.c_str() + 9);
    const size_t body = text.find("\r\n\r\n");
    if (body != std::string::npos) answer.body = text.substr(body + 4);
  } catch (const std::exception&) {
  }
  return answer;
}

// "name{labels}" -> value of every sample of an exposition.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return samples;
}

// The TCP ports process `pid` listens on (from /proc).
std::set<uint16_t> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode)) {
        ports.insert(
            static_cast<uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
      }
    }
  }
  return ports;
}

class MetricsServiceTest : public TrapServiceTest {
 protected:
  nlohmann::json CtlJson(const std::string& item) {
    ChildProcess ctl({(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home",
                      home_dir_.string(), item, "--json"},
                     out_.path(), "ctl_json");
    if (ctl.WaitExit(10s) != 0) return nullptr;
    return nlohmann::json::parse(ctl.Stdout(), nullptr, false);
  }
};

// The series of each `ctl stats` line: the names an operator's dashboards use.
const std::map<std::string, std::string> kStatsSeries = {
    {"received", "vadara_dezeva_traps_received_total"},
    {"kernel_drops", "vadara_dezeva_trap_drops_total{reason=\"kernel\"}"},
    {"too_long", "vadara_dezeva_trap_drops_total{reason=\"too_long\"}"},
    {"ignored_off", "vadara_dezeva_trap_drops_total{reason=\"ignored_off\"}"},
    {"queue_full", "vadara_dezeva_trap_drops_total{reason=\"queue_full\"}"},
    {"queued", "vadara_dezeva_trap_queue_length"},
    {"spool_bytes", "vadara_dezeva_trap_spool_bytes"},
    {"spool_limit_bytes", "vadara_dezeva_trap_spool_limit_bytes"},
    {"spooled", "vadara_dezeva_traps_spooled_total"},
    {"replayed", "vadara_dezeva_traps_replayed_total"},
    {"spool_full", "vadara_dezeva_trap_drops_total{reason=\"spool_full\"}"},
    {"decoded", "vadara_dezeva_traps_decoded_total"},
    {"dropped_not_decodable", "vadara_dezeva_trap_drops_total{reason=\"not_decodable\"}"},
    {"dropped_not_a_trap", "vadara_dezeva_trap_drops_total{reason=\"not_a_trap\"}"},
    {"dropped_device_gate", "vadara_dezeva_trap_drops_total{reason=\"device_gate\"}"},
    {"dropped_slot_gate", "vadara_dezeva_trap_drops_total{reason=\"slot_gate\"}"},
    {"dropped_pass_error", "vadara_dezeva_trap_drops_total{reason=\"pass_error\"}"},
    {"v3_unknown_user", "vadara_dezeva_trap_drops_total{reason=\"v3_unknown_user\"}"},
    {"v3_unknown_engine_id", "vadara_dezeva_trap_drops_total{reason=\"v3_unknown_engine_id\"}"},
    {"v3_wrong_digest", "vadara_dezeva_trap_drops_total{reason=\"v3_wrong_digest\"}"},
    {"v3_not_in_time_window", "vadara_dezeva_trap_drops_total{reason=\"v3_not_in_time_window\"}"},
    {"v3_decryption_error", "vadara_dezeva_trap_drops_total{reason=\"v3_decryption_error\"}"},
    {"v3_unsupported_level", "vadara_dezeva_trap_drops_total{reason=\"v3_unsupported_level\"}"},
    {"informs_duplicate", "vadara_dezeva_trap_drops_total{reason=\"inform_duplicate\"}"},
    {"informs_acked", "vadara_dezeva_informs_answered_total"},
    {"stored", "vadara_dezeva_traps_stored_total"},
    {"store_failed", "vadara_dezeva_traps_store_failed_total"},
    {"device_questions", "vadara_dezeva_device_questions_total"},
    {"device_no_answer", "vadara_dezeva_device_questions_unanswered_total"},
    {"database_up", "vadara_dezeva_database_up"},
    {"outages", "vadara_dezeva_database_outages_total"},
    {"deadlock_retries", "vadara_dezeva_database_deadlock_retries_total"},
    {"db_failed_statement", "vadara_dezeva_database_failed_units_total{reason=\"statement\"}"},
    {"db_failed_deadlock", "vadara_dezeva_database_failed_units_total{reason=\"deadlock\"}"},
    {"db_failed_down", "vadara_dezeva_database_failed_units_total{reason=\"down\"}"},
};

TEST_F(MetricsServiceTest, PrometheusScrapesTheTrapCountsOfCtlStats) {
  Device(kLoopback, 1, 0);
  const uint16_t metrics_port = test::FreePort();
  StartService("Metrics_listen = 127.0.0.1:" + std::to_string(metrics_port) + "\r\n");
  EXPECT_NE(
      ServiceLog().find("Metrics on http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics"),
      std::string::npos);

  // Traps through snmptrap, and datagrams that are no SNMP at all.
  constexpr int kTraps = 12, kGarbage = 3;
  for (int i = 0; i < kTraps; ++i) {
    ASSERT_EQ(SendTrap({"", i % 3 == 2 ? kClearingTrap : kRaisingTrap}), 0);
  }
  test::UdpPeer garbage;
  for (int i = 0; i < kGarbage; ++i) garbage.SendTo(trap_port_, "not an SNMP message");
  const auto stats = WaitHandled(kTraps + kGarbage);
  ASSERT_EQ(stats.at("stored"), uint64_t{kTraps});

  // At rest the endpoint shows what `ctl stats` shows, in both forms.
  const HttpAnswer scrape = HttpRequest(metrics_port, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  const auto samples = Samples(scrape.body);
  const nlohmann::json json = CtlJson("stats");
  ASSERT_TRUE(json.is_object());
  for (const auto& [name, series] : kStatsSeries) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(json.contains(name) && json[name].is_number());
    ASSERT_TRUE(samples.count(series));
    EXPECT_EQ(samples.at(series), json[name].dump());
  }
  EXPECT_EQ(json["received"], kTraps + kGarbage);
  EXPECT_EQ(json["database_up"], 1);
  // Every datagram went through the journal; its bound is the default 256 MiB.
  EXPECT_GT(json["spool_bytes"], 0);
  EXPECT_EQ(json["spool_limit_bytes"], 256u << 20);
  EXPECT_EQ(samples.at("vadara_dezeva_trap_drops_total{reason=\"not_decodable\"}"),
            std::to_string(kGarbage));
  EXPECT_EQ(json["database_host"], "127.0.0.1:" + std::to_string(test::TestDbSettings().port));
  EXPECT_EQ(samples.count("vadara_dezeva_database_info{host=\"" +
                          json["database_host"].get<std::string>() + "\"}"),
            1u);

  // promtool takes the live exposition as it is.
  const auto exposition = out_.path() / "metrics.txt";
  std::ofstream(exposition, std::ios::binary) << scrape.body;
  ChildProcess promtool(
      {"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < " + exposition.string()},
      out_.path(), "promtool");
  EXPECT_EQ(promtool.WaitExit(30s), 0) << promtool.Stdout() << promtool.Stderr();

  // Nothing else is served.
  EXPECT_EQ(HttpRequest(metrics_port, "GET", "/").status, 404);
  EXPECT_EQ(HttpRequest(metrics_port, "POST", "/metrics").status, 404);

  // A Prometheus server of its own scrapes it every second.
  const uint16_t prometheus_port = test::FreePort();
  const auto data = out_.path() / "prometheus";
  std::filesystem::create_directories(data);
  std::ofstream(data / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
         "scrape_configs:\n  - job_name: vadara_dezeva\n    static_configs:\n"
         "      - targets: ['127.0.0.1:"
      << metrics_port << "']\n";
  ChildProcess prometheus(
      {"/usr/bin/prometheus", "--config.file=" + (data / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (data / "tsdb").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port), "--log.level=warn"},
      out_.path(), "prometheus");
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline && prometheus.running()) {
    const HttpAnswer query = HttpRequest(prometheus_port, "GET",
                                         "/api/v1/query?query=vadara_dezeva_traps_received_total");
    const auto answer = nlohmann::json::parse(query.body, nullptr, false);
    if (query.status == 200 && answer.is_object() && !answer["data"]["result"].empty()) {
      received = answer["data"]["result"][0]["value"][1].get<std::string>();
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(received, std::to_string(kTraps + kGarbage)) << prometheus.Stderr();
  prometheus.Signal(SIGTERM);
  EXPECT_TRUE(prometheus.WaitExit(30s).has_value());
}

TEST_F(MetricsServiceTest, EmptyOrUnusableListenAddressLeavesTheServiceWithoutEndpoint) {
  const auto stop = [&] {
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->WaitExit(10s), 0);
  };
  // The command port is the one TCP port left.
  StartService("Metrics_listen =\r\n");
  EXPECT_EQ(ListeningPorts(service_->pid()).size(), 1u);
  EXPECT_EQ(ServiceLog().find("Metrics"), std::string::npos);
  stop();

  const uint16_t metrics_port = test::FreePort();
  StartService("Metrics_listen = 127.0.0.1:" + std::to_string(metrics_port) + "\r\n");
  const std::set<uint16_t> ports = ListeningPorts(service_->pid());
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports.count(metrics_port), 1u);
  stop();

  // An address that is not numeric: said in the log, the traps go on.
  Device(kLoopback, 1, 0);
  StartService("Metrics_listen = localhost:9716\r\n");
  EXPECT_EQ(ListeningPorts(service_->pid()).size(), 1u);
  EXPECT_NE(ServiceLog().find("Metrics_listen localhost:9716: not a numeric IPv4 address or an "
                              "IPv6 address in brackets; no metrics"),
            std::string::npos)
      << ServiceLog();
  ASSERT_EQ(SendTrap({"", kRaisingTrap}), 0);
  EXPECT_EQ(WaitHandled(1)["stored"], 1u);
}

}  // namespace
}  // namespace vd
