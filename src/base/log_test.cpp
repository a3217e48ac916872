#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vd {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(LogFormat, LineAndHeader) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 3;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_EQ(FormatLogLine("Initialization... OK", t, 42),
            "07:05:09.042   Initialization... OK\r\n");
  EXPECT_EQ(FormatLogHeader("RODOVI DIVU-Zirovo", t),
            "RODOVI DIVU-Zirovo ver.1.6.3.822 / Log file *** 2026.12.03 07:05:09 ***\r\n\r\n");
  EXPECT_EQ(FormatLogHeader("", t),
            " ver.1.6.3.822 / Log file *** 2026.12.03 07:05:09 ***\r\n\r\n");
  EXPECT_EQ(GetFileVersion(), "1.6.3.822");
}

TEST(LogFormat, HexDump) {
  const uint8_t sixteen[16] = {'A', 0, 7, 9, 10, 13, 'z', 0xC0, 1, 2, 3, 4, 5, 6, 8, 0xFF};
  EXPECT_EQ(FormatHexDump(sixteen, 16),
            "000 | 41 00 07 09 0A 0D 7A C0 01 02 03 04 05 06 08 FF | A     "
            "z\xC0\x01\x02\x03\x04\x05\x06\x08\xFF\r\n"
            "010 | | \r\n");
  const uint8_t three[3] = {'a', 'b', 'c'};
  EXPECT_EQ(FormatHexDump(three, 3), "000 | 61 62 63 | abc\r\n");
  std::vector<uint8_t> big(4096 + 1, 'x');
  const std::string dump = FormatHexDump(big.data(), big.size());
  EXPECT_NE(dump.find("\r\nFF0 | "), std::string::npos);
  EXPECT_NE(dump.find("\r\n1000 | 78 | x\r\n"), std::string::npos);  // the offset widens past FFF
}

TEST(LogLevel, ParametersInAnyCaseLastOneWins) {
  EXPECT_EQ(LogLevelFromArgs({}), 1);
  EXPECT_EQ(LogLevelFromArgs({"l2", "L0"}), 0);
  EXPECT_EQ(LogLevelFromArgs({"L3"}), 1);
  EXPECT_EQ(LogLevelFromArgs({"L2", "other"}), 2);
}

class LogFiles : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("vd_log_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    SetLogLevel(1);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
};

TEST_F(LogFiles, LinesDumpsAndLevels) {
  SetLogLevel(2);
  OpenServiceLog((home_ / "logs").string(), "RODOVI DIVU-Zirovo");
  OpenTrapLog((home_ / "traps").string(), "");
  OpenUpTrapLog((home_ / "traps").string(), "");
  const uint8_t bytes[2] = {0x30, 0x0D};
  WriteLog("\xCF\xF0\xE8\xE2\xE5\xF2");  // cp1251 text is written as it stands
  WriteLog("with dump", bytes, 2, true);
  SetLogLevel(1);
  WriteLog("no dump at level 1", bytes, 2, true);
  SetLogLevel(0);
  WriteLog("nothing at level 0");

  const std::string log = ReadFile(ServiceLogPath());
  const std::regex shape(
      "RODOVI DIVU-Zirovo ver\\.1\\.6\\.3\\.822 / Log file \\*\\*\\* \\d{4}\\.\\d\\d\\.\\d\\d "
      "\\d\\d:\\d\\d:\\d\\d \\*\\*\\*\r\n\r\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}   \xCF\xF0\xE8\xE2\xE5\xF2\r\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}   with dump\r\n"
      "000 \\| 30 0D \\| 0 \r\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}   no dump at level 1\r\n");
  EXPECT_TRUE(std::regex_match(log, shape)) << log;
  EXPECT_TRUE(std::filesystem::path(ServiceLogPath()).filename().string().starts_with("logt_"));

  int trap_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "traps")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("(logtrap|uptrap)_\\d{6}_\\d{4}\\.txt"))) << name;
    EXPECT_TRUE(ReadFile(entry.path()).starts_with(" ver.1.6.3.822 / Log file *** "));
    ++trap_files;
  }
  EXPECT_EQ(trap_files, 2);
}

TEST_F(LogFiles, ReopeningEmptiesAndDeletedLogStaysDeleted) {
  SetLogLevel(1);
  OpenServiceLog((home_ / "logs").string(), "T");
  WriteLog("first start");
  OpenServiceLog((home_ / "logs").string(), "T");  // the same minute: the same file, emptied
  EXPECT_EQ(ReadFile(ServiceLogPath()).find("first start"), std::string::npos);
  std::filesystem::remove(ServiceLogPath());
  WriteLog("lost");
  EXPECT_FALSE(std::filesystem::exists(ServiceLogPath()));
}

TEST_F(LogFiles, LinesFromManyThreadsNeverInterleave) {
  SetLogLevel(1);
  OpenServiceLog((home_ / "logs").string(), "T");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) WriteLog(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(ReadFile(ServiceLogPath()));
  std::string line;
  int count = 0;
  const std::regex shape("\\d\\d:\\d\\d:\\d\\d\\.\\d{3}   (a{100}|b{100}|c{100}|d{100})\r");
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace vd
