#include "traps/inform_answers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../tests/support/test_env.h"
#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "snmp/usm_message.h"
#include "traps/snmp_engine.h"

namespace vd {
namespace {

const std::string kEngine("\x80\x00\x6B\x7A\x05\x01\x02\x03\x04\x05\x06\x07\x08", 13);
constexpr int64_t kStart = 1'700'000'000'000'000;

TEST(SnmpEngine, FileKeepsTheIdAndCountsBoots) {
  test::TempDir dir("vd_engine");
  const std::string path = (dir.path() / kSnmpEngineFileName).string();
  const SnmpEngineFile first = StartSnmpEngine(path);
  EXPECT_EQ(first.boots, 1);
  ASSERT_EQ(first.engine_id.size(), 13u);
  EXPECT_EQ(first.engine_id.substr(0, 5), std::string("\x80\x00\x6B\x7A\x05", 5));
  const SnmpEngineFile second = StartSnmpEngine(path);
  EXPECT_EQ(second.engine_id, first.engine_id);
  EXPECT_EQ(second.boots, 2);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "engineID " + EngineIdText(first.engine_id) + "\nboots 2\n");

  // Damaged, or at the end of its boots: a new engine.
  std::ofstream(path) << "engineID 0x80\nboots 3\n";
  EXPECT_NE(StartSnmpEngine(path).engine_id, first.engine_id);
  std::ofstream(path) << "engineID " << EngineIdText(first.engine_id) << "\nboots 2147483646\n";
  const SnmpEngineFile renewed = StartSnmpEngine(path);
  EXPECT_NE(renewed.engine_id, first.engine_id);
  EXPECT_EQ(renewed.boots, 1);
  EXPECT_FALSE(ParseSnmpEngine("engineID 0x8000006b7a05 boots x"));
  EXPECT_FALSE(ParseSnmpEngine("engineID 0x80006b7a050102 boots 1 more"));
}

// An SNMPv3 inform's answer: the Response PDU under the inform's msgID and
// level, from the service's engine, signed and encrypted with the user's
// keys; a Report of the time window signed with them.
TEST(InformAnswers, SnmpV3AnswersAreSignedByTheServiceEngine) {
  SnmpUserLine line;
  line.name = "alice";
  line.auth = UsmAuth::kSHA256;
  line.auth_passphrase = "alice-pass-1";
  line.priv = UsmPriv::kAES256;
  line.priv_passphrase = "alice-priv-1";
  UsmSecurity usm({MakeSnmpUser(line)});
  const UsmOwnEngine own{kEngine, 9, kStart};
  usm.SetOwnEngine(own);
  InformAnswer answer;
  answer.version = 3;
  answer.msg_id = 555;
  answer.level = kMsgFlagAuth | kMsgFlagPriv;
  answer.user_name = "alice";
  answer.context_engine_id = kEngine;
  answer.keys = usm.OwnEngineKeys("alice", kStart);
  ASSERT_TRUE(answer.keys);
  answer.response_pdu = *ResponsePduFor(
      MakeBerObject(std::string("\x02\x01\x2A\x02\x01\x00\x02\x01\x00\x30\x00", 11), 0xA6));
  SaltCounter salts;
  for (int n = 0; n < 2; ++n) {
    const std::string wire = EncodeInformResponse(answer, own, kStart + 42'500'000, salts);
    const auto h = ParseUsmHeader(wire);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->msg_id, 555);
    EXPECT_EQ(h->engine_id, kEngine);
    EXPECT_EQ(h->engine_boots, 9);
    EXPECT_EQ(h->engine_time, 42);
    EXPECT_FALSE(h->reportable());
    V3DropReason reason;
    const auto verified = usm.Verify(wire, *h, kStart + 43'000'000, &reason);
    ASSERT_TRUE(verified) << V3DropName(reason);
    SnmpMessage m;
    m.DecodeScopedPdu(verified->scoped);
    EXPECT_EQ(m.pdu_type, kPduResponse);
    EXPECT_EQ(m.id, 42);
  }

  UsmReport report;
  report.counter_oid = kUsmStatsNotInTimeWindows;
  report.count = 3;
  report.msg_id = 556;
  report.user_name = "alice";
  report.keys = answer.keys;
  const std::string wire = EncodeUsmReport(report, own, kStart + 10'000'000);
  const auto h = ParseUsmHeader(wire);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, kMsgFlagAuth);
  EXPECT_TRUE(answer.keys->mac.Verify(wire, h->auth_params_at, h->auth_params));
  SnmpMessage m;
  m.DecodeScopedPdu(h->data);
  EXPECT_EQ(m.pdu_type, kPduReport);
  EXPECT_EQ(m.context_engine_id, kEngine);
  EXPECT_EQ(m.BindingValue(kUsmStatsNotInTimeWindows), "3");
}

}  // namespace
}  // namespace vd
