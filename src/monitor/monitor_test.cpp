#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/monitor_statements.h"
#include "monitor/monitor_thread.h"
#include "db/alarm_statements.h"

namespace vd {
namespace {

// Marks every escaped value, so the test sees what went through the escaper.
std::string Mark(std::string_view text) {
  return "<" + std::string(text) + ">";
}

TEST(MonitorStatements, BatchStatementsWalkTheOffsets) {
  EXPECT_EQ(MonitorBatchStatement(0, 50),
            "SELECT n,ip,port,read_com,protocol,gateip,online FROM devices WHERE (online>128) "
            "and (isgroup=0) LIMIT 0, 50;");
  EXPECT_EQ(MonitorBatchStatement(100, 50),
            "SELECT n,ip,port,read_com,protocol,gateip,online FROM devices WHERE (online>128) "
            "and (isgroup=0) LIMIT 100, 50;");
}

TEST(MonitorStatements, WriteBackOfEachResult) {
  struct Case {
    MonitorResult result;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {MonitorResult::mrError,
       {"UPDATE devices SET online=130 WHERE n=17;",
        "update traphistory_buf set flag=7 where host=\"<10.0.0.1>\" and "
        "oid=\"1.3.6.1.6.3.1.1.5.0\"  and (flag=1 or flag=9);",
        "insert into traphistory_buf (dt, host, location, pdutype, uptime, oid, device, flag, "
        "ndevice)values (\"<2026-01-02 03:04:05>\", \"<10.0.0.1>\", \"\", \"7\", \"\", "
        "\"1.3.6.1.6.3.1.1.5.0\", \"17\", 1, -1);"}},
      {MonitorResult::mrOK,
       {"UPDATE devices SET online=129 WHERE n=17;",
        "update traphistory_buf set flag=((flag & 8) | 0), oid=\"1.3.6.1.6.3.1.1.5.0\" where "
        "host=\"<10.0.0.1>\" and oid=\"1.3.6.1.6.3.1.1.5.0\" and " +
            ActiveFlagCondition() + ";",
        "insert into traphistory_buf (dt, host, location, pdutype, uptime, oid, device, flag, "
        "ndevice)values (\"<2026-01-02 03:04:05>\", \"<10.0.0.1>\", \"\", \"7\", \"\", "
        "\"1.3.6.1.6.3.1.1.5.0.1\", \"17\", 4, -1);"}},
      {MonitorResult::mrUnknown, {"UPDATE devices SET online=128 WHERE n=17;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    EXPECT_EQ(ApplyResultStatements(17, "10.0.0.1", c.result, "2026-01-02 03:04:05", Mark),
              c.statements);
  }
}

TEST(MonitorStatements, OnlyQ3ExactlyIsProbedWithoutSnmp) {
  EXPECT_EQ(MonitorTypeOfProtocol("Q3"), MonitorType::mtQ3);
  for (const char* p : {"q3", "Q3 ", "SNMP", ""}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(MonitorTypeOfProtocol(p), MonitorType::mtSNMP);
  }
}

// Answers each echo request with the next code of its script (the last
// repeats).
class ScriptedPinger : public Pinger {
 public:
  explicit ScriptedPinger(std::vector<int32_t> codes) : codes_(std::move(codes)) {}
  int32_t PingHost(const std::string&, int32_t) override {
    const int32_t code = codes_[std::min(calls_, codes_.size() - 1)];
    ++calls_;
    return code;
  }
  size_t calls_ = 0;

 private:
  std::vector<int32_t> codes_;
};

TEST(CheckDevice, OnlyAMissingAnswerIsRetriedWithinMaxCount) {
  struct Case {
    const char* name;
    std::vector<int32_t> codes;
    int32_t max_count;
    MonitorType type;
    bool snmp_answers;
    int attempts;
    int snmp_calls;
    MonitorResult result;
  };
  const Case cases[] = {
      {"answer at once, Q3: no SNMP", {3}, 3, MonitorType::mtQ3, false, 1, 0, MonitorResult::mrOK},
      {"answer, SNMP answers", {0}, 3, MonitorType::mtSNMP, true, 1, 1, MonitorResult::mrOK},
      {"answer, SNMP silent", {0}, 3, MonitorType::mtSNMP, false, 1, 1, MonitorResult::mrError},
      {"silent twice, then an answer",
       {-20, -20, 5},
       3,
       MonitorType::mtQ3,
       false,
       3,
       0,
       MonitorResult::mrOK},
      {"silent: MaxCount attempts",
       {-20},
       3,
       MonitorType::mtSNMP,
       true,
       3,
       0,
       MonitorResult::mrError},
      {"MaxCount 1: one attempt", {-20}, 1, MonitorType::mtQ3, false, 1, 0, MonitorResult::mrError},
      {"MaxCount 0: one attempt", {-20}, 0, MonitorType::mtQ3, false, 1, 0, MonitorResult::mrError},
      {"name not resolved: no retry",
       {-12},
       3,
       MonitorType::mtSNMP,
       true,
       1,
       0,
       MonitorResult::mrError},
      {"router error: no retry",
       {-1000},
       3,
       MonitorType::mtQ3,
       false,
       1,
       0,
       MonitorResult::mrError},
      {"silent, then name lost: stops there",
       {-20, -12, 0},
       5,
       MonitorType::mtQ3,
       false,
       2,
       0,
       MonitorResult::mrError},
      {"ICMP mtICMP never asks SNMP",
       {0},
       3,
       MonitorType::mtICMP,
       false,
       1,
       0,
       MonitorResult::mrOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPinger pinger(c.codes);
    int snmp_calls = 0;
    int attempts = 0;
    const MonitorResult r = CheckDevice(
        pinger, "10.0.0.1", c.type, 2000, c.max_count,
        [&] {
          ++snmp_calls;
          return c.snmp_answers;
        },
        &attempts);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(static_cast<int>(pinger.calls_), c.attempts);
    EXPECT_EQ(snmp_calls, c.snmp_calls);
  }
}

}  // namespace
}  // namespace vd
