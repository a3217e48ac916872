/*
 * Tests DecodeTrapDatagram and TrapSenderHost using datagrams built by SnmpMessage::EncodeMessage,
 * so each case sets a PDU type, request id and bindings and then checks the decoded lists. V2Trap
 * and V1Trap build SNMPv2c and SNMPv1 messages, and the table test adds hand-made bytes and a
 * patched version byte. The last test cuts each fuzz-corpus file at every length and checks only
 * that the two lists stay the same size.
 */
#include "traps/trap_decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"

namespace vd {
namespace {

// The tag is taken as given, so it can be any byte, including ones that are no real PDU.
std::string V2Trap(int32_t pdu_type, int32_t id, std::vector<SnmpBinding> bindings) {
  SnmpMessage m;
  m.version = kSnmpV2c;
  m.pdu_type = pdu_type;
  m.id = id;
  for (auto& b : bindings) m.AddBinding(b.oid, b.value, b.value_type);
  return m.EncodeMessage();
}

// Builds an SNMPv1 trap with two fixed bindings; each case picks the enterprise, generic number,
// specific number and time stamp.
std::string V1Trap(const std::string& enterprise, int32_t generic, int32_t specific,
                   int32_t stamp) {
  SnmpMessage m;
  m.pdu_type = kPduTrapV1;
  m.trap_enterprise = enterprise;
  m.trap_agent_address = "10.0.0.1";
  m.trap_generic = generic;
  m.trap_specific = specific;
  m.trap_time_stamp = stamp;
  m.AddBinding("1.3.6.1.4.1.27514.1.2.4.0", "Link up", kBerOctetString);
  m.AddBinding("1.3.6.1.2.1.2.2.1.1.3", "3", kBerInteger);
  return m.EncodeMessage();
}

TEST(TrapSenderHost, LoopbackSendersAreOneHost) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {{"127.0.0.1", "127.0.0.1"},   {"127.0.0.28", "127.0.0.1"},
               {"127.255.1.2", "127.0.0.1"}, {"10.0.0.127", "10.0.0.127"},
               {"12.7.0.1", "12.7.0.1"},     {"1270.0.0.1", "1270.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(TrapSenderHost(c.address), c.host);
  }
}

// Bindings come out in wire order with their values as text: the quote inside the string stays as
// it is, and the integer reads "-5".
TEST(DecodeTrapDatagramTest, SnmpV2TrapGivesItsBindingsInOrder) {
  DecodedTrap t;
  ASSERT_EQ(
      DecodeTrapDatagram(V2Trap(kPduTrapV2, 4711,
                                {{"1.3.6.1.2.1.1.3.0", "500", kBerTimeTicks},
                                 {"1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.99.0.2", kBerObjectId},
                                 {"1.3.6.1.4.1.99.1.1", "a\"b", kBerOctetString},
                                 {"1.3.6.1.4.1.99.1.2", "-5", kBerInteger}}),
                         &t),
      TrapDecodeStatus::kTrap);
  EXPECT_EQ(t.pdu_type, 7);
  EXPECT_EQ(t.request_id, 4711);
  EXPECT_EQ(t.oids, (std::vector<std::string>{"1.3.6.1.2.1.1.3.0", "1.3.6.1.6.3.1.1.4.1.0",
                                              "1.3.6.1.4.1.99.1.1", "1.3.6.1.4.1.99.1.2"}));
  EXPECT_EQ(t.values, (std::vector<std::string>{"500", "1.3.6.1.4.1.99.0.2", "a\"b", "-5"}));
}

// With generic 6, specific 5 and stamp 1234, the first copy carries ...27514.1.5 and the second
// 1.3.6.1.6.3.1.1.5.6, both with uptime 1234 and the two bindings.
TEST(DecodeTrapDatagramTest, SnmpV1TrapOfTheKnownEnterpriseComesTwice) {
  DecodedTrap t;
  ASSERT_EQ(DecodeTrapDatagram(V1Trap("1.3.6.1.4.1.27514.1", 6, 5, 1234), &t),
            TrapDecodeStatus::kTrap);
  EXPECT_EQ(t.pdu_type, 4);
  // SNMPv1 traps carry no request id, so it stays 0.
  EXPECT_EQ(t.request_id, 0);
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.3.0",         "1.3.6.1.6.3.1.1.4.1.0",
                                         "1.3.6.1.4.1.27514.1.2.4.0", "1.3.6.1.2.1.2.2.1.1.3",
                                         "1.3.6.1.2.1.1.3.0",         "1.3.6.1.6.3.1.1.4.1.0",
                                         "1.3.6.1.4.1.27514.1.2.4.0", "1.3.6.1.2.1.2.2.1.1.3"};
  const std::vector<std::string> values = {"1234", "1.3.6.1.4.1.27514.1.5", "Link up", "3",
                                           "1234", "1.3.6.1.6.3.1.1.5.6",   "Link up", "3"};
  EXPECT_EQ(t.oids, oids);
  EXPECT_EQ(t.values, values);
}

TEST(DecodeTrapDatagramTest, OtherPdusAndEnterprises) {
  const struct {
    const char* name;
    std::string datagram;
    TrapDecodeStatus status;
    int32_t pdu_type;
    int32_t request_id;
  } cases[] = {
      {"SNMPv1 trap of another enterprise", V1Trap("1.3.6.1.4.1.9", 2, 0, 100),
       TrapDecodeStatus::kTrap, 4, 0},
      {"enterprise with a trailing component", V1Trap("1.3.6.1.4.1.27514.1.1", 6, 5, 1),
       TrapDecodeStatus::kTrap, 4, 0},
      {"SNMPv1 has no informs", [] {
         // With one-octet lengths, byte 4 is the version's value, after the sequence tag and
         // length and the integer tag and length; 0 makes the message SNMPv1, which has no
         // informs.
         std::string v1 = V2Trap(kPduInformRequest, 9, {});
         v1[4] = 0;  // the version
         return v1;
       }(),
       TrapDecodeStatus::kNotATrap, 6, 9},
      {"response", V2Trap(kPduResponse, 9, {}), TrapDecodeStatus::kNotATrap, 2, 0},
      {"tag AC has the low bits of a trap",
       V2Trap(0xAC, 9, {{"1.3.6.1.2.1.1.3.0", "1", kBerTimeTicks}}), TrapDecodeStatus::kNotATrap, 4,
       0},
      {"tag AF has the low bits of a trap",
       V2Trap(0xAF, 9, {{"1.3.6.1.2.1.1.3.0", "1", kBerTimeTicks}}), TrapDecodeStatus::kNotATrap, 7,
       0},
      {"empty sequence", std::string("\x30\x00", 2), TrapDecodeStatus::kNotATrap, 5, 0},
      {"octet string", std::string("\x04\x02\x00\x00", 4), TrapDecodeStatus::kNotDecodable, 0, 0},
      {"one octet", std::string("\x30", 1), TrapDecodeStatus::kNotDecodable, 0, 0},
      {"empty", std::string(), TrapDecodeStatus::kNotDecodable, 0, 0},
  };
  // Each case starts with stale list entries to prove that every decodable path clears them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedTrap t;
    t.oids = {"stale"};
    t.values = {"stale"};
    EXPECT_EQ(DecodeTrapDatagram(c.datagram, &t), c.status);
    EXPECT_EQ(t.pdu_type, c.pdu_type);
    // Undecodable datagrams return before the lists are cleared, so only pdu_type is checked for
    // them.
    if (c.status == TrapDecodeStatus::kNotDecodable) continue;
    EXPECT_EQ(t.request_id, c.request_id);
    EXPECT_TRUE(t.oids.empty());
    EXPECT_TRUE(t.values.empty());
  }
}

// An inform passes as the SNMPv2-Trap it carries; its answer is the
// Response with the same request-id and bindings.
TEST(DecodeTrapDatagramTest, InformCarriesATrapAndItsAnswer) {
  // An SNMPv2c inform needs no usm, so it is decoded with none.
  SnmpMessage inform;
  inform.version = kSnmpV2c;
  inform.community = "tarvix";
  inform.pdu_type = kPduInformRequest;
  inform.id = 4711;
  inform.AddBinding("1.3.6.1.2.1.1.3.0", "500", kBerTimeTicks);
  inform.AddBinding("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.99.0.2", kBerObjectId);
  const std::string wire = inform.EncodeMessage();
  DecodedTrap t;
  TrapDecodeDetail detail;
  ASSERT_EQ(DecodeTrapDatagram(wire, &t, nullptr, 0, &detail), TrapDecodeStatus::kInform);
  EXPECT_EQ(t.pdu_type, 7);
  EXPECT_EQ(t.request_id, 4711);
  ASSERT_EQ(t.oids.size(), 2u);
  EXPECT_EQ(t.values[1], "1.3.6.1.4.1.99.0.2");
  ASSERT_TRUE(detail.inform);
  EXPECT_EQ(detail.inform->version, kSnmpV2c);
  EXPECT_EQ(detail.inform->community, "tarvix");
  // The expected Response is encoded whole; the prepared PDU must appear in it byte for byte and
  // begin with the Response tag.
  SnmpMessage expected;
  expected.version = kSnmpV2c;
  expected.community = "tarvix";
  expected.pdu_type = kPduResponse;
  expected.id = 4711;
  expected.bindings = inform.bindings;
  const std::string whole = expected.EncodeMessage();
  EXPECT_NE(whole.find(detail.inform->response_pdu), std::string::npos);
  EXPECT_EQ(detail.inform->response_pdu[0], static_cast<char>(kPduResponse));
}

// The datagrams of the fuzz corpus and every prefix of each: whatever
// decodes, the OID and value lists stay aligned.
TEST(DecodeTrapDatagramTest, CorpusDatagramsCutAnywhereKeepTheListsAligned) {
  // Counting the files makes an empty corpus folder fail the test instead of passing with nothing
  // checked.
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(VD_SOURCE_DIR "/fuzz/corpus/snmp_decode")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string datagram((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    // The cut runs from 0 up to the full size inclusive, so both the empty datagram and the whole
    // file are tried.
    for (size_t cut = 0; cut <= datagram.size(); ++cut) {
      DecodedTrap t;
      DecodeTrapDatagram(datagram.substr(0, cut), &t);
      ASSERT_EQ(t.oids.size(), t.values.size()) << "cut at " << cut;
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace vd
