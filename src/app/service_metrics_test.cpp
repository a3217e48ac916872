#include "app/service_metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "../../tests/support/child_process.h"
#include "../../tests/support/test_env.h"
#include "app/operator_items.h"

namespace vd {
namespace {

// Every count of the items a distinct number, from `next` on.
void Number(StatFields& fields, uint64_t& next) {
  for (StatField& field : fields) {
    if (std::holds_alternative<uint64_t>(field.value)) field.value = next++ * 1000;
    if (std::holds_alternative<int64_t>(field.value)) field.value = int64_t(next++ * 1000);
  }
}

MetricsSnapshot NumberedSnapshot() {
  MetricsSnapshot s;
  DbSessionStats db;
  db.host = "db\"1:3306";
  s.stats = TrapCounters{}.Fields();
  s.stats.push_back({"spool_bytes", uint64_t{0}});
  s.stats.push_back({"spool_limit_bytes", uint64_t{0}});
  const StatFields session = DbSessionFields(db);
  s.stats.insert(s.stats.end(), session.begin(), session.end());
  s.tftp = TftpStats{}.Fields();
  s.jobs = StatFields{{"shed_ticks", uint64_t{0}},           {"shed_ticks_skipped", uint64_t{0}},
                      {"shed_requests_sent", uint64_t{0}},   {"shed_requests_failed", uint64_t{0}},
                      {"shed_last_status", int64_t{0}},      {"trap_ticks", uint64_t{0}},
                      {"trap_ticks_skipped", uint64_t{0}},   {"trap_requests_sent", uint64_t{0}},
                      {"trap_requests_failed", uint64_t{0}}, {"trap_last_status", int64_t{0}},
                      {"shed_counter", int64_t{0}}};
  uint64_t next = 1;
  Number(s.stats, next);
  Number(s.tftp, next);
  Number(*s.jobs, next);
  s.monitor = MonitorStats{};
  s.monitor->last.start = "2026-01-02 03:04:05";
  s.monitor->last.start_time = 1767322445.5;
  s.process = {1767300000.25, 12.5, 4096 * 1000};
  s.version = "1.6.3.822";
  return s;
}

// The value of every sample ("name{labels} value" lines).
std::multiset<std::string> SampleValues(const std::string& text) {
  std::multiset<std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    values.insert(line.substr(line.rfind(' ') + 1));
  }
  return values;
}

TEST(PrometheusTextTest, EveryCountOfTheItemsIsASample) {
  MetricsSnapshot s = NumberedSnapshot();
  // The monitor's own numbering, checked through its fields.
  s.monitor->cycles = 901000;
  s.monitor->running = true;
  s.monitor->last.devices = 902000;
  s.monitor->last.up = 903000;
  s.monitor->last.down = 904000;
  s.monitor->last.duration_ms = 905000;
  s.monitor->last.threads_max = 906000;
  s.monitor->last.slots_max = 907000;
  s.monitor->last.threads_failed = 908000;
  s.monitor->ticks_skipped = 909000;
  s.monitor->period_ms = 910000;
  const std::string text = PrometheusText(s);
  const std::multiset<std::string> values = SampleValues(text);

  std::vector<StatField> counts;
  for (const StatFields* fields : {&s.stats, &s.tftp, &*s.jobs}) {
    counts.insert(counts.end(), fields->begin(), fields->end());
  }
  const StatFields monitor = s.monitor->Fields();
  counts.insert(counts.end(), monitor.begin(), monitor.end());
  for (const StatField& field : counts) {
    // Texts are labels or timestamps; the TFTP port is a setting.
    if (std::holds_alternative<std::string>(field.value) || field.name == "port") continue;
    SCOPED_TRACE(field.name);
    const std::string value = field.ValueText();
    // Milliseconds are shown as seconds.
    const std::string seconds = value.size() > 3 ? value.substr(0, value.size() - 3) : "-";
    EXPECT_TRUE(values.count(value) + values.count(seconds) > 0) << text;
  }
  EXPECT_NE(text.find("vadara_dezeva_database_info{host=\"db\\\"1:3306\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("vadara_dezeva_build_info{version=\"1.6.3.822\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("vadara_dezeva_monitor_cycle_duration_seconds 905\n"), std::string::npos);
  EXPECT_NE(text.find("vadara_dezeva_monitor_last_cycle_start_timestamp_seconds 1767322445.5\n"),
            std::string::npos);
  EXPECT_NE(text.find("process_resident_memory_bytes 4096000\n"), std::string::npos);
}

TEST(PrometheusTextTest, PartsNotRunningYetAreLeftOut) {
  MetricsSnapshot s = NumberedSnapshot();
  s.monitor.reset();
  s.jobs.reset();
  s.stats = TrapCounters{}.Fields();  // no database session yet
  const std::string text = PrometheusText(s);
  for (const char* absent :
       {"vadara_dezeva_monitor_", "vadara_dezeva_web_job_", "vadara_dezeva_database_"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(text.find("vadara_dezeva_traps_received_total 0\n"), std::string::npos);
}

// promtool, Prometheus' own checker: the format and its naming rules.
TEST(PrometheusTextTest, PromtoolAcceptsTheExposition) {
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool not installed";
  test::TempDir dir("vd_promtool");
  for (const bool everything : {true, false}) {
    SCOPED_TRACE(everything);
    MetricsSnapshot s = NumberedSnapshot();
    if (!everything) s.monitor.reset();
    const auto file = dir.path() / "metrics.txt";
    std::ofstream(file, std::ios::binary) << PrometheusText(s);
    test::ChildProcess check(
        {"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < " + file.string()}, dir.path(),
        "promtool");
    EXPECT_EQ(check.WaitExit(std::chrono::seconds(30)), 0) << check.Stdout() << check.Stderr();
    EXPECT_EQ(check.Stdout() + check.Stderr(), "");
  }
}

}  // namespace
}  // namespace vd
