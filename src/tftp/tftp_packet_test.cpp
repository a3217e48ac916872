#include "tftp/tftp_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace vd {
namespace {

using namespace std::string_literals;

TEST(TftpRequest, ParsesNameModeAndOptions) {
  const auto parse = ParseTftpRequest(
      "\0\1a/b/c.bin\0OcTeT\0blksize\0"
      "1428\0tsize\0"
      "0\0"s);
  ASSERT_EQ(parse.error, RequestError::kNone);
  EXPECT_EQ(parse.request.opcode, TftpOpcode::kRrq);
  EXPECT_EQ(parse.request.filename, "a/b/c.bin");
  EXPECT_EQ(parse.request.mode, TftpMode::kOctet);
  const TftpOptions expected{{"blksize", "1428"}, {"tsize", "0"}};
  EXPECT_EQ(parse.request.options, expected);

  const auto write = ParseTftpRequest("\0\2boot.ini\0NETASCII\0timeout\0"s);  // value missing
  ASSERT_EQ(write.error, RequestError::kNone);
  EXPECT_EQ(write.request.opcode, TftpOpcode::kWrq);
  EXPECT_EQ(write.request.mode, TftpMode::kNetascii);
  EXPECT_TRUE(write.request.options.empty());
}

TEST(TftpRequest, MalformedRequestsAreRefused) {
  const std::string longest(kMaxTftpFileName, 'x');
  const struct {
    const char* what;
    std::string packet;
    RequestError error;
  } cases[] = {
      {"one byte", "\1"s, RequestError::kNotARequest},
      {"DATA to the request port", "\0\3\0\1abc"s, RequestError::kNotARequest},
      {"name without its zero byte", "\0\1abc"s, RequestError::kUnterminatedName},
      {"mode without its zero byte", "\0\1abc\0octet"s, RequestError::kUnterminatedMode},
      {"600-byte name", "\0\1"s + std::string(600, 'n') + "\0octet\0"s, RequestError::kNameTooLong},
      {"longest name", "\0\1"s + longest + "\0octet\0"s, RequestError::kNone},
      {"mail mode", "\0\2x\0mail\0"s, RequestError::kUnknownMode},
      {"empty mode", "\0\1x\0\0"s, RequestError::kUnknownMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseTftpRequest(c.packet).error, c.error);
  }
}

TEST(TftpPacket, EncodesTheWireLayout) {
  EXPECT_EQ(EncodeTftpAck(0x1234), "\0\4\x12\x34"s);
  EXPECT_EQ(EncodeTftpData(65535, "ab"),
            "\0\3\xFF\xFF"
            "ab"s);
  EXPECT_EQ(EncodeTftpError(TftpErrorCode::kUnknownTransferId, "Unknown transfer ID"),
            "\0\5\0\5Unknown transfer ID\0"s);
  EXPECT_EQ(EncodeTftpOack({{"blksize", "1428"}, {"tsize", "42"}}),
            "\0\6blksize\0"
            "1428\0tsize\0"
            "42\0"s);
  EXPECT_EQ(EncodeTftpRequest(TftpOpcode::kWrq, "f", "octet", {{"timeout", "3"}}),
            "\0\2f\0octet\0timeout\0"
            "3\0"s);
}

TEST(TftpPacket, ParsesDataAckAndError) {
  // The parsed views point into the packet, which must outlive them.
  const std::string data_packet = "\0\3\x01\x02xyz"s;
  const auto data = ParseTftpPacket(data_packet);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->opcode, TftpOpcode::kData);
  EXPECT_EQ(data->block, 0x0102);
  EXPECT_EQ(data->payload, "xyz");

  const auto empty_data = ParseTftpPacket("\0\3\0\7"s);
  ASSERT_TRUE(empty_data);
  EXPECT_EQ(empty_data->payload, "");

  const auto ack = ParseTftpPacket("\0\4\xFF\xFE"s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->opcode, TftpOpcode::kAck);
  EXPECT_EQ(ack->block, 0xFFFE);

  const std::string error_packet = "\0\5\0\x08no options\0trailing"s;
  const auto error = ParseTftpPacket(error_packet);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->opcode, TftpOpcode::kError);
  EXPECT_EQ(error->error_code, 8);
  EXPECT_EQ(error->message, "no options");

  EXPECT_FALSE(ParseTftpPacket("\0\4\0"s));          // too short
  EXPECT_FALSE(ParseTftpPacket("\0\1x\0octet\0"s));  // a request
  EXPECT_FALSE(ParseTftpPacket("\0\x09\0\0"s));      // unknown opcode
}

TEST(TftpOptionsNegotiation, TakesUsableValuesOnly) {
  const struct {
    const char* what;
    TftpOptions asked;
    std::optional<size_t> blksize;
    std::optional<uint64_t> tsize;
    std::optional<unsigned> timeout_s;
  } cases[] = {
      {"none", {}, {}, {}, {}},
      {"all three", {{"blksize", "1428"}, {"tsize", "0"}, {"timeout", "5"}}, 1428, 0, 5},
      {"names in any case", {{"BlkSize", "8"}, {"TSIZE", "123456789012"}}, 8, 123456789012u, {}},
      {"block size over the maximum", {{"blksize", "70000"}}, kMaxBlockSize, {}, {}},
      {"block size under 8", {{"blksize", "7"}}, {}, {}, {}},
      {"not a number", {{"blksize", "1k"}, {"tsize", "-1"}, {"timeout", " 3"}}, {}, {}, {}},
      {"time-out out of range", {{"timeout", "0"}}, {}, {}, {}},
      {"time-out 10, the longest taken", {{"timeout", "10"}}, {}, {}, 10},
      {"time-out 11 declined", {{"timeout", "11"}}, {}, {}, {}},
      {"time-out 255 declined", {{"timeout", "255"}}, {}, {}, {}},
      {"first of two wins", {{"blksize", "1024"}, {"blksize", "2048"}}, 1024, {}, {}},
      {"unknown option", {{"windowsize", "4"}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const NegotiatedOptions n = NegotiateTftpOptions(c.asked);
    EXPECT_EQ(n.blksize, c.blksize);
    EXPECT_EQ(n.tsize, c.tsize);
    EXPECT_EQ(n.timeout_s, c.timeout_s);
  }
}

TEST(TftpOptionsNegotiation, OackCarriesOnlyWhatWasAskedFor) {
  NegotiatedOptions n;
  EXPECT_TRUE(OackOptions(n, 99).empty());
  n.timeout_s = 4;
  n.tsize = 0;
  const TftpOptions with_size{{"tsize", "99"}, {"timeout", "4"}};
  EXPECT_EQ(OackOptions(n, 99), with_size);
  // A size the server cannot tell is left out.
  const TftpOptions without_size{{"timeout", "4"}};
  EXPECT_EQ(OackOptions(n, std::nullopt), without_size);
}

}  // namespace
}  // namespace vd
