/*
 * Tests SnmpMessage against fixed datagrams written as hex: encoding and decoding of a v1
 * GetRequest and trap, a round trip of each encoded value type, rejection of malformed input, and
 * the binding accessors. Hex and ToHex turn the datagrams into octets and back, and each test uses
 * fresh records except where reuse is itself under test.
 */
#include "snmp/snmp_message.h"

#include <gtest/gtest.h>

#include <string>

#include "snmp/ber.h"
#include "snmp/test_hex.h"

namespace vd {
namespace {

using test::Hex;
using test::ToHex;

constexpr char kGetRequestSysDescr[] =
    "30 25 02 01 00 04 06 70 75 62 6C 69 63 A0 18 02 01 01 02 01 00 02 01 00 30 0D 30 0B 06 07 "
    "2B 06 01 02 01 01 01 05 00";
constexpr char kV1TrapLinkDown[] =
    "30 37 02 01 00 04 06 70 75 62 6C 69 63 A4 2A 06 06 2B 06 01 04 01 09 40 04 0A 00 00 01 02 01 "
    "02 02 01 00 43 01 64 30 11 30 0F 06 0A 2B 06 01 02 01 02 02 01 01 01 02 01 01";

// Fields on both sides of Clear's split are set first, so one Clear shows which survive.
TEST(SnmpMessage, ClearKeepsIdSizeModesAndPasswords) {
  SnmpMessage m;
  m.id = 7;
  m.max_size = 500;
  m.auth_mode = V3Auth::AuthSHA1;
  m.priv_mode = V3Priv::PrivAES;
  m.password = "authpass";
  m.priv_password = "privpass";
  m.version = 3;
  m.pdu_type = 164;
  m.community = "x";
  m.user_name = "u";
  m.trap_generic = 4;
  m.AddBinding("1.3", "v", 4);
  m.Clear();
  // id, max_size, the modes and the passwords survive; everything below returns to its default.
  EXPECT_EQ(m.id, 7);
  EXPECT_EQ(m.max_size, 500);
  EXPECT_EQ(m.auth_mode, V3Auth::AuthSHA1);
  EXPECT_EQ(m.priv_mode, V3Priv::PrivAES);
  EXPECT_EQ(m.password, "authpass");
  EXPECT_EQ(m.priv_password, "privpass");
  EXPECT_EQ(m.version, 0);
  EXPECT_EQ(m.pdu_type, 0);
  EXPECT_EQ(m.community, "public");
  EXPECT_EQ(m.user_name, "");
  EXPECT_EQ(m.trap_generic, 0);
  EXPECT_EQ(m.binding_count(), 0);
}

TEST(SnmpMessage, EncodesGetRequestAndNumbersEachEncoding) {
  SnmpMessage m;
  m.pdu_type = kPduGetRequest;
  m.AddBinding("1.3.6.1.2.1.1.1", "", kBerNull);
  // The first message uses request-id 1, and encoding leaves id at 2.
  EXPECT_EQ(ToHex(m.EncodeMessage()), kGetRequestSysDescr);
  EXPECT_EQ(m.id, 2);
  const std::string second = m.EncodeMessage();
  // The request-id starts at offset 15: 2 octets of outer header, 3 of version, 8 of the community
  // "public" and 2 of PDU header.
  EXPECT_EQ(ToHex(second.substr(15, 3)), "02 01 02");  // request-id 2
}

TEST(SnmpMessage, DecodesGetRequest) {
  SnmpMessage m;
  // The decoded request-id must replace this value.
  m.id = 99;
  ASSERT_TRUE(m.DecodeMessage(Hex(kGetRequestSysDescr)));
  EXPECT_EQ(m.version, 0);
  EXPECT_EQ(m.community, "public");
  EXPECT_EQ(m.pdu_type, 160);
  EXPECT_EQ(m.id, 1);
  ASSERT_EQ(m.binding_count(), 1);
  EXPECT_EQ(m.BindingAt(0)->oid, "1.3.6.1.2.1.1.1");
  EXPECT_EQ(m.BindingAt(0)->value, "");
  EXPECT_EQ(m.BindingAt(0)->value_type, 5);
}

TEST(SnmpMessage, DecodesAndEncodesV1Trap) {
  SnmpMessage m;
  ASSERT_TRUE(m.DecodeMessage(Hex(kV1TrapLinkDown)));
  EXPECT_EQ(m.version, 0);
  EXPECT_EQ(m.community, "public");
  EXPECT_EQ(m.pdu_type, 164);
  EXPECT_EQ(m.trap_enterprise, "1.3.6.1.4.1.9");
  EXPECT_EQ(m.trap_agent_address, "10.0.0.1");
  EXPECT_EQ(m.trap_generic, 2);
  EXPECT_EQ(m.trap_specific, 0);
  EXPECT_EQ(m.trap_time_stamp, 100);
  // The v1 trap layout has no request-id, and Clear keeps the record's id.
  EXPECT_EQ(m.id, 1);
  EXPECT_EQ(m.error_status, 0);
  EXPECT_EQ(m.error_index, 0);
  ASSERT_EQ(m.binding_count(), 1);
  EXPECT_EQ(m.BindingAt(0)->oid, "1.3.6.1.2.1.2.2.1.1.1");
  EXPECT_EQ(m.BindingAt(0)->value, "1");
  EXPECT_EQ(m.BindingAt(0)->value_type, 2);

  // Encoding the decoded fields back must reproduce the same octets.
  SnmpMessage out;
  out.pdu_type = kPduTrapV1;
  out.trap_enterprise = "1.3.6.1.4.1.9";
  out.trap_agent_address = "10.0.0.1";
  out.trap_generic = 2;
  out.trap_time_stamp = 100;
  out.AddBinding("1.3.6.1.2.1.2.2.1.1.1", "1", kBerInteger);
  EXPECT_EQ(ToHex(out.EncodeMessage()), kV1TrapLinkDown);
}

// Each value is encoded as a v2c trap binding and decoded again; the expected text shows how
// encoding reshaped the source.
TEST(SnmpMessage, RoundTripsEveryEncodedValueType) {
  const struct {
    const char* value;
    int32_t type;
    const char* decoded;
  } cases[] = {
      {"-129", kBerInteger, "-129"},   {"junk", kBerInteger, "0"},
      {"200", kBerCounter32, "200"},   {"2147483647", kBerGauge32, "2147483647"},
      {"-1", kBerTimeTicks, "4294967295"},
      {"1.3.6.1.4.1", kBerObjectId, "1.3.6.1.4.1"},
      {"192.168.1.300", kBerIpAddress, "192.168.1.44"},
      {"10.1", kBerIpAddress, "10.1.0.0"},
      {"", kBerNull, ""},
      {"\xC2\xE2\x00z", kBerOctetString, "\xC2\xE2\x00z"},
      {"raw", kBerOpaque, "raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SnmpMessage m;
    m.version = kSnmpV2c;
    m.pdu_type = kPduTrapV2;
    m.AddBinding("1.3.6.1.6.3.1.1.4.1.0", c.value, c.type);
    SnmpMessage d;
    ASSERT_TRUE(d.DecodeMessage(m.EncodeMessage()));
    EXPECT_EQ(d.version, 1);
    ASSERT_EQ(d.binding_count(), 1);
    EXPECT_EQ(d.BindingAt(0)->value, c.decoded);
    EXPECT_EQ(d.BindingAt(0)->value_type, c.type);
  }
}

// Only the size checks and the constructed bit fail a decode; a readable header is accepted even
// when the items inside are cut off.
TEST(SnmpMessage, RejectsWhatCannotBeAMessage) {
  const struct {
    const char* octets;
    bool ok;
  } cases[] = {
      {"", false},
      {"30", false},
      {"04 02 00 00", false},          // not constructed
      {"30 05 02 01 00", false},       // shorter than the declared length
      {"30 84 7F FF FF FF 00", false},  // huge length
      {"30 00", true},
      {"30 84 FF FF FF FF", true},     // negative length: nothing to walk
      {"30 02 02 01", true},       // an item cut off inside the message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.octets);
    SnmpMessage m;
    EXPECT_EQ(m.DecodeMessage(Hex(c.octets)), c.ok);
  }
}

TEST(SnmpMessage, EmptySequenceReadsAsUnreadableItems) {
  SnmpMessage m;
  m.community = "x";
  // Items read past the end render as empty, so the community is cleared even though Clear had set
  // it to "public".
  ASSERT_TRUE(m.DecodeMessage(Hex("30 00")));
  EXPECT_EQ(m.community, "");
  // This pins the tag reported when no item can be read.
  EXPECT_EQ(m.pdu_type, 5);
  EXPECT_EQ(m.binding_count(), 0);
}

TEST(SnmpMessage, TimeStampAboveInt32ReadsAsZero) {
  SnmpMessage out;
  out.pdu_type = kPduTrapV1;
  out.trap_enterprise = "1.3.6.1.4.1.9";
  out.trap_agent_address = "10.0.0.1";
  // Written unsigned, INT32_MIN becomes a value above INT32_MAX, which decodes as 0.
  out.trap_time_stamp = INT32_MIN;  // the pattern 80 00 00 00 on the wire
  const std::string wire = out.EncodeMessage();
  EXPECT_NE(wire.find(Hex("43 04 80 00 00 00")), std::string::npos);
  SnmpMessage m;
  ASSERT_TRUE(m.DecodeMessage(wire));
  EXPECT_EQ(m.trap_time_stamp, 0);
}

TEST(SnmpMessage, BindingsWithSpecialValues) {
  // noSuchObject, a binding without OID (skipped), endOfMibView.
  const std::string list = Hex(
      "30 0B 06 07 2B 06 01 02 01 01 01 80 00"
      "30 04 04 00 02 00"
      "30 0B 06 07 2B 06 01 02 01 01 02 82 00");
  // The 9 octets are the three one-octet INTEGERs and the 2 are the list's tag and length; this
  // only holds while the list stays under 128 octets, so its length takes one octet.
  const std::string pdu = Hex("A2 ") + EncodeBerLength(9 + 2 + static_cast<int32_t>(list.size())) +
                          Hex("02 01 05 02 01 00 02 01 00 30") +
                          EncodeBerLength(static_cast<int32_t>(list.size())) + list;
  const std::string msg = MakeBerObject(Hex("02 01 01 04 01 63") + pdu, 0x30);
  SnmpMessage m;
  ASSERT_TRUE(m.DecodeMessage(msg));
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.community, "c");
  EXPECT_EQ(m.id, 5);
  ASSERT_EQ(m.binding_count(), 2);
  // The OID-less binding is dropped, so the endOfMibView binding becomes index 1.
  EXPECT_EQ(m.BindingAt(0)->value, "");
  EXPECT_EQ(m.BindingAt(0)->value_type, 128);
  EXPECT_EQ(m.BindingAt(1)->oid, "1.3.6.1.2.1.1.2");
  EXPECT_EQ(m.BindingAt(1)->value_type, 130);
}

TEST(SnmpMessage, ShortLastBindingCountsWithFourOctetOuterLength) {
  // The outer length written in four octets: the last binding (6 octets)
  // ends within the last few octets of the message and must still be read.
  const std::string list =
      MakeBerObject(Hex("30 05 06 01 2B 05 00") + Hex("30 05 06 01 2C 02 00"), 0x30);
  const std::string pdu = MakeBerObject(Hex("02 01 01 02 01 00 02 01 00") + list, 0xA7);
  const std::string content = Hex("02 01 01 04 01 63") + pdu;
  // The length is written in the four-octet form, so the bindings' end must be measured from after
  // those six header octets.
  const std::string msg =
      Hex("30 84 00 00 00") + std::string(1, static_cast<char>(content.size())) + content;
  SnmpMessage m;
  ASSERT_TRUE(m.DecodeMessage(msg));
  ASSERT_EQ(m.binding_count(), 2);
  EXPECT_EQ(m.BindingAt(1)->oid, "1.4");
  EXPECT_EQ(m.BindingAt(1)->value, "0");
}

TEST(SnmpMessage, BindingOperations) {
  SnmpMessage m;
  m.AddBinding("1.3.6.1.2.1.1.5.0", "a", 4);
  m.AddBinding("1.3.6.1.2.1.1.5.0", "b", 4);
  m.AddBinding("1.3.6.1.2.1.1.6.0", "c", 4);
  EXPECT_EQ(m.BindingValue("1.3.6.1.2.1.1.5.0"), "a");
  // Matching is exact, so a leading dot finds nothing.
  EXPECT_EQ(m.BindingValue(".1.3.6.1.2.1.1.5.0"), "");
  EXPECT_EQ(m.BindingAt(3), nullptr);
  EXPECT_EQ(m.BindingAt(-1), nullptr);
  // Out-of-range deletions do nothing.
  m.DeleteBinding(5);
  m.DeleteBinding(-1);
  EXPECT_EQ(m.binding_count(), 3);
  m.DeleteBinding(0);
  // With the first binding gone, the duplicate OID now finds "b".
  EXPECT_EQ(m.BindingValue("1.3.6.1.2.1.1.5.0"), "b");
  EXPECT_EQ(m.binding_count(), 2);
  m.SetNonRepeaters(1);
  m.SetMaxRepetitions(10);
  // The GetBulk setters write straight into the error fields.
  EXPECT_EQ(m.error_status, 1);
  EXPECT_EQ(m.error_index, 10);
}

}  // namespace
}  // namespace vd
