#include "command/command_codec.h"

#include <gtest/gtest.h>

#include "command/command_table.h"

namespace vd {
namespace {

// "code|body" per request, for compact expectations.
std::vector<std::string> Cut(const std::vector<std::string>& pieces, size_t* pending = nullptr) {
  RequestReader reader(FramingOf);
  std::vector<CommandRequest> requests;
  for (const auto& piece : pieces) reader.Feed(piece, &requests);
  if (pending) *pending = reader.pending();
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.code + "|" + r.body);
  return out;
}

TEST(RequestReader, CutsRequestsByTheTableFraming) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> requests;
    size_t pending;
  } cases[] = {
      {"two bare codes", "TSTTST", {"TST|", "TST|"}, 0},
      {"unknown code dropped alone", "XYZTST", {"TST|"}, 0},
      {"codes compare case-sensitively", "tstTST", {"TST|"}, 0},
      {"length and body", "GTD0005a;b;cTST", {"GTD|a;b;c", "TST|"}, 0},
      {"Q3D reads its length and no body", "Q3D0012TST", {"Q3D|", "TST|"}, 0},
      {"00a1 counts as 0", "DBC00a1TST", {"DBC|", "TST|"}, 0},
      {"-001 counts as 0", "DBC-001TST", {"DBC|", "TST|"}, 0},
      {"+999 counts as 0", "DBC+999TST", {"DBC|", "TST|"}, 0},
      {"blanks count as 0", "DBC 12 TST", {"DBC|", "TST|"}, 0},
      {"binary body kept as it is",
       std::string("Q3C0003\0\xff\x96", 10),
       {std::string("Q3C|\0\xff\x96", 7)},
       0},
      {"half of a third request waits", "TSTTSTGTD0010abc", {"TST|", "TST|"}, 10},
      {"a lone unknown byte pair waits", "TSTXY", {"TST|"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t pending = 0;
    EXPECT_EQ(Cut({c.bytes}, &pending), c.requests);
    EXPECT_EQ(pending, c.pending);
  }
}

TEST(RequestReader, OneByteAtATimeGivesTheSameRequests) {
  const std::string stream = std::string("XYZTSTATE0013127.0.0.1;0;5GTD0003a;bQ3D0000DBR");
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(Cut(bytes), Cut({stream}));
  EXPECT_EQ(Cut({stream}),
            (std::vector<std::string>{"TST|", "ATE|127.0.0.1;0;5", "GTD|a;b", "Q3D|", "DBR|"}));
}

TEST(RequestReader, ThirdRequestCompletesWithTheNextPiece) {
  RequestReader reader(FramingOf);
  std::vector<CommandRequest> requests;
  reader.Feed("TSTDBRSGN0004ab", &requests);
  ASSERT_EQ(requests.size(), 2u);
  reader.Feed("cdTST", &requests);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].code, "SGN");
  EXPECT_EQ(requests[2].body, "abcd");
  EXPECT_EQ(requests[3].code, "TST");
  EXPECT_EQ(reader.pending(), 0u);
}

TEST(Answer, DataHeaderCarriesItsLengthAndLongDataFails) {
  EXPECT_EQ(AnswerData(std::string(25, 'x')).status, "ANS0025");
  EXPECT_EQ(AnswerData(std::string(25, 'x')).data, std::string(25, 'x'));
  EXPECT_EQ(AnswerData("").status, "ANS0000");
  EXPECT_EQ(AnswerData(std::string(9999, 'x')).status, "ANS9999");
  const CommandAnswer too_long = AnswerData(std::string(10000, 'x'));
  EXPECT_EQ(too_long.status, "ERR0000");
  EXPECT_TRUE(too_long.data.empty());
}

TEST(CommandTable, OrderAndFramingOfEveryCode) {
  const std::vector<std::pair<std::string, Framing>> expected = {
      {"Q3C", Framing::kLengthAndBody}, {"ATE", Framing::kLengthAndBody},
      {"Q3D", Framing::kLengthOnly},    {"Q3Q", Framing::kLengthAndBody},
      {"SGN", Framing::kLengthAndBody}, {"GTD", Framing::kLengthAndBody},
      {"DBR", Framing::kCodeOnly},      {"DBC", Framing::kLengthAndBody},
      {"TFT", Framing::kCodeOnly},      {"TFC", Framing::kCodeOnly},
      {"TST", Framing::kCodeOnly}};
  ASSERT_EQ(CommandTable().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(CommandTable()[i].code, expected[i].first);
    EXPECT_EQ(CommandTable()[i].framing, expected[i].second);
  }
  EXPECT_EQ(FindCommand("tst"), nullptr);
}

TEST(Q3ConnectBody, AddressesAndBigEndianPortMissingBytesCountAsZero) {
  const struct {
    std::string body;
    const char* local;
    const char* device;
    uint16_t port;
  } cases[] = {
      {std::string("\xC0\xA8\x01\x02\xC0\xA8\x01\x64\x0F\xA0", 10), "192.168.1.2", "192.168.1.100",
       4000},
      {std::string("\x0A\x00\x00\x01\x7F\x00\x00\x01\xFF", 9), "10.0.0.1", "127.0.0.1", 0xFF00},
      {std::string("\x0A\x00", 2), "10.0.0.0", "0.0.0.0", 0},
      {"", "0.0.0.0", "0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    const Q3ConnectTarget t = ReadQ3ConnectBody(c.body);
    EXPECT_EQ(t.local_ip, c.local);
    EXPECT_EQ(t.device_ip, c.device);
    EXPECT_EQ(t.port, c.port);
  }
}

}  // namespace
}  // namespace vd
