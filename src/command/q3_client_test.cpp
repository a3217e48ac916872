#include "command/q3_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../tests/support/child_process.h"
#include "../../tests/support/q3_device.h"
#include "base/log.h"
#include "command/command_table.h"

namespace vd {
namespace {

using test::Q3Reply;
using test::Q3TestDevice;

constexpr size_t kFrameSize = 24;
// Short read time-out: the silent-device cases need not wait 2 s each.
constexpr Q3Settings kFast{2000, 300};

std::string Frame(uint8_t kind) {
  std::string frame(kFrameSize, '\0');
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i + 1);
  frame[0] = static_cast<char>(kind);
  frame[14] = '\x00';
  frame[15] = '\xFF';
  return frame;
}

class Q3ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    log_dir_ = std::filesystem::temp_directory_path() / ("vd_q3_log_" + std::to_string(::getpid()));
    std::filesystem::remove_all(log_dir_);
    SetLogLevel(1);
    OpenServiceLog(log_dir_.string(), "t");
  }
  void TearDown() override { std::filesystem::remove_all(log_dir_); }

  // The message parts of the log lines written so far.
  std::vector<std::string> LogLines() {
    std::ifstream in(ServiceLogPath(), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > 15 && line.compare(12, 3, "   ") == 0) lines.push_back(line.substr(15));
    }
    return lines;
  }

  std::filesystem::path log_dir_;
};

TEST_F(Q3ConnectionTest, DeviceThatAnswersOnlyTheRepeatGetsTheRewrittenFrame) {
  Q3TestDevice device(kFrameSize, [](int k, const std::string&) {
    return k == 0 ? std::string() : Q3Reply(3, "abc");
  });
  Q3Connection q3(kFast);
  ASSERT_TRUE(q3.Q3Connect("127.0.0.1", "127.0.0.1", device.port()));
  std::string frame = Frame(0x96);
  ASSERT_TRUE(q3.Q3Exchange(&frame));
  EXPECT_EQ(frame, "abc");

  const auto frames = device.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Frame(0x96));
  for (size_t i = 0; i < kFrameSize; ++i) {
    const bool may_differ = i == 14 || i == 15 || i >= kFrameSize - 4;
    if (!may_differ) {
      EXPECT_EQ(frames[0][i], frames[1][i]) << "byte " << i;
    }
  }
  EXPECT_EQ(frames[1].substr(14, 2), std::string("\x01\x00", 2));
  EXPECT_NE(frames[0].substr(20), frames[1].substr(20));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Q3: Connect 127.0.0.1 OK", "Q3: Read 1 Header Failed",
                                      "Q3: Read 2 Header OK", "Q3: Read Body OK"}));
}

TEST_F(Q3ConnectionTest, ReplyBodiesAndTheirFailures) {
  const struct {
    const char* name;
    uint8_t kind;
    std::string reply;
    bool ok;
    std::string body;
  } cases[] = {
      {"body of 25 bytes", 0x96, Q3Reply(25, std::string(25, 'b')), true, std::string(25, 'b')},
      {"0-byte body", 0x96, Q3Reply(0, ""), true, ""},
      {"300 announced, 200 sent", 0x96, Q3Reply(300, std::string(200, 'x')), false, ""},
      {"request without body ends after the header", 0x01, Q3Reply(3, "abc"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Q3TestDevice device(kFrameSize, [&](int, const std::string&) { return c.reply; });
    Q3Connection q3(kFast);
    ASSERT_TRUE(q3.Q3Connect("127.0.0.1", "127.0.0.1", device.port()));
    std::string frame = Frame(c.kind);
    EXPECT_EQ(q3.Q3Exchange(&frame), c.ok);
    if (c.ok) {
      EXPECT_EQ(frame, c.body);
    }
    EXPECT_EQ(device.frames().size(), 1u);  // answered at once: no repeat
  }
}

TEST_F(Q3ConnectionTest, StaleBytesOfAnEarlierReplyAreDiscarded) {
  // The first frame gets its reply twice; the second exchange must not take
  // the stale copy for its own answer.
  Q3TestDevice device(kFrameSize, [](int k, const std::string&) {
    return k == 0 ? Q3Reply(1, "1") + Q3Reply(1, "1") : Q3Reply(1, "2");
  });
  Q3Connection q3(kFast);
  ASSERT_TRUE(q3.Q3Connect("127.0.0.1", "127.0.0.1", device.port()));
  std::string first = Frame(0x96);
  ASSERT_TRUE(q3.Q3Exchange(&first));
  EXPECT_EQ(first, "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the copy arrives
  std::string second = Frame(0x96);
  ASSERT_TRUE(q3.Q3Exchange(&second));
  EXPECT_EQ(second, "2");
}

TEST_F(Q3ConnectionTest, ShortFrameIsNotRepeated) {
  Q3TestDevice device(10, [](int, const std::string&) { return std::string(); });
  Q3Connection q3(kFast);
  ASSERT_TRUE(q3.Q3Connect("127.0.0.1", "127.0.0.1", device.port()));
  std::string frame(10, '\x96');
  EXPECT_FALSE(q3.Q3Exchange(&frame));
  EXPECT_EQ(device.frames().size(), 1u);
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Q3: Read 1 Header Failed");
  EXPECT_EQ(lines.back(), "Q3: Read 2 Header Failed");
}

TEST_F(Q3ConnectionTest, WithoutAConnectionEverythingFails) {
  Q3Connection q3(kFast);
  // Nothing listens on the port of a closed stand-in.
  uint16_t dead_port;
  {
    dead_port =
        Q3TestDevice(kFrameSize, [](int, const std::string&) { return std::string(); }).port();
  }
  EXPECT_FALSE(q3.Q3Connect("127.0.0.1", "127.0.0.1", dead_port));
  std::string frame = Frame(0x96);
  EXPECT_FALSE(q3.Q3Exchange(&frame));
  EXPECT_FALSE(q3.Q3Disconnect());
  EXPECT_FALSE(q3.Q3Connect("300.0.0.1", "127.0.0.1", dead_port));  // not an address
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Q3: Connect 127.0.0.1 Failed", "Q3: Read 1 Header Failed",
                                      "Q3: Read 2 Header Failed", "Q3: Disconnect Failed",
                                      "Q3: Connect 127.0.0.1 Failed"}));
}

TEST_F(Q3ConnectionTest, DisconnectTwiceAndASecondConnectClosesTheFirst) {
  Q3TestDevice device(kFrameSize, [](int, const std::string&) { return Q3Reply(0, ""); });
  Q3Connection q3(kFast);
  ASSERT_TRUE(q3.Q3Connect("127.0.0.1", "127.0.0.1", device.port()));
  ASSERT_TRUE(q3.Q3Connect("127.0.0.1", "127.0.0.1", device.port()));
  EXPECT_TRUE(
      test::WaitFor([&] { return device.closed_by_client() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(test::WaitFor([&] { return device.accepted() == 2; }, std::chrono::seconds(5)));
  std::string frame = Frame(0x96);
  EXPECT_TRUE(q3.Q3Exchange(&frame));  // on the second connection
  EXPECT_TRUE(q3.Q3Disconnect());
  EXPECT_FALSE(q3.Q3Disconnect());
  EXPECT_TRUE(
      test::WaitFor([&] { return device.closed_by_client() == 2; }, std::chrono::seconds(5)));
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Q3: Disconnect OK");
  EXPECT_EQ(lines.back(), "Q3: Disconnect Failed");
}

// "Q3Q" through the command table: a reply body the four-digit length field
// cannot announce is answered "ERR0000", and the log says why right after
// the exchange's own last line.
TEST_F(Q3ConnectionTest, Q3qAnswerOverFourDigitsIsLoggedWithItsSize) {
  class NoHost : public CommandHost {
    void SetDeviceGate(std::string_view, int32_t, int32_t) override {}
    void SetMonitorPeriod(int64_t) override {}
    void SetTrapJobPeriod(int64_t) override {}
    void SetMaxRowsTraps(int32_t) override {}
    void SetEnaSnmpTrapDb(int32_t) override {}
    bool StartTftp() override { return false; }
    bool StopTftp() override { return false; }
  } host;
  const struct {
    size_t body;
    std::string status;
    std::vector<std::string> last_lines;
  } cases[] = {
      {9999, "ANS9999", {"Q3: Read 1 Header OK", "Q3: Read Body OK"}},
      {10000, "ERR0000", {"Q3: Read Body OK", "Q3: answer of 10000 bytes is over 9999"}},
      {65535, "ERR0000", {"Q3: Read Body OK", "Q3: answer of 65535 bytes is over 9999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Q3TestDevice device(kFrameSize, [&](int, const std::string&) {
      return Q3Reply(c.body, std::string(c.body, 'q'));
    });
    Q3Connection q3(kFast);
    ASSERT_TRUE(q3.Q3Connect("127.0.0.1", "127.0.0.1", device.port()));
    CommandContext context{host, q3};
    const CommandAnswer answer = FindCommand("Q3Q")->handler(context, Frame(0x96));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.data.size(), c.status == "ANS9999" ? c.body : 0u);
    const auto lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), c.last_lines);
  }
}

}  // namespace
}  // namespace vd
