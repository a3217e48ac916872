#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vd {
namespace {

TEST(IniFile, DefaultTextGivesTheDefaults) {
  const Config read = ReadConfig(IniFile::Parse(kDefaultIniText));
  const Config defaults;
  EXPECT_EQ(read.DB_MAX_ROWS, 1000000);
  EXPECT_EQ(read.COMMAND_PORT, 7100);
  EXPECT_EQ(read.MAX_ROWS_TRAPS, defaults.MAX_ROWS_TRAPS);
  EXPECT_EQ(read.MAX_PING_RESEND, 3);
  EXPECT_EQ(read.PING_TIMEOUT, 2000);
  EXPECT_EQ(read.PING_BATCH, 50);
  EXPECT_EQ(read.MAX_THREAD_NUM, 400);
  EXPECT_EQ(read.PING_RELAX_TIME, 250);
  EXPECT_EQ(read.MYSQL_HOST, "127.0.0.1");
  EXPECT_EQ(read.MYSQL_LOGIN, "root");
  EXPECT_EQ(read.MYSQL_PSWD, "");
  EXPECT_EQ(read.MYSQL_PORT, 3308);
  EXPECT_FALSE(read.SOUND_ON);
  EXPECT_EQ(read.TRAP_PORT, 162);
  EXPECT_EQ(read.COMMAND_BIND, "127.0.0.1");
  EXPECT_EQ(read.TFTP_PORT, 69);
  EXPECT_EQ(read.TFTP_MAX_TRANSFERS, 32);
  EXPECT_EQ(read.SNMP_PORT, 161);
  EXPECT_EQ(read.WEB_URL, "http://127.0.0.1");
  EXPECT_EQ(read.TRAP_QUEUE, 200000);
  EXPECT_EQ(read.SPOOL_MAX_MB, 256);
  EXPECT_FALSE(read.INFORMS);
  EXPECT_EQ(std::string_view(kDefaultIniText).find("Informs"), std::string_view::npos);
  EXPECT_EQ(std::strlen(kDefaultIniText),
            std::string_view(kDefaultIniText).size());  // single-byte text, no NUL inside
}

TEST(IniFile, ReadingRules) {
  const Config c =
      ReadConfig(IniFile::Parse("[trap-SERVER]\n"
                                "Command_port = 0x1BBC\r\n"
                                "command_port = 9999\r\n"  // first of two equal keys wins
                                "Sound_ON=1\n"
                                "; MAX_ROWS_TRAPS = 1\n"
                                "   ; DB_max_rows = 5\n"
                                "Trap_port = 72636\n"  // 65536 + 7100: low 16 bits
                                "Trap_queue = 5000\n"
                                "Spool_max_mb = 0x40\n"
                                "Informs = 1\n"
                                "[mysql]\r\n"
                                "MYSQL_PSWD  =\r\n"
                                "MYSQL_LOGIN = \"nms\" ; inline\r\n"
                                "MYSQL_HOST=  10.0.0.5  \r\n"
                                "[Ping-service]\n"
                                "PING_BATCH = fifty\n"
                                "PING_TIMEOUT = -1\n"
                                "garbage line without equals\n"
                                "[Web]\nURL = http://127.0.0.1:8080\n"));
  EXPECT_EQ(c.COMMAND_PORT, 7100);
  EXPECT_TRUE(c.SOUND_ON);
  EXPECT_EQ(c.MAX_ROWS_TRAPS, 4000);
  EXPECT_EQ(c.DB_MAX_ROWS, 1000000);
  EXPECT_EQ(c.TRAP_PORT, 7100);
  EXPECT_EQ(c.TRAP_QUEUE, 5000);
  EXPECT_EQ(c.SPOOL_MAX_MB, 64);
  EXPECT_TRUE(c.INFORMS);
  EXPECT_FALSE(ReadConfig(IniFile::Parse("[Trap-server]\nInforms = 2\n")).INFORMS);
  EXPECT_EQ(c.MYSQL_PSWD, "");
  EXPECT_EQ(c.MYSQL_LOGIN, "\"nms\" ; inline");
  EXPECT_EQ(c.MYSQL_HOST, "10.0.0.5");
  EXPECT_EQ(c.PING_BATCH, 50);
  EXPECT_EQ(c.PING_TIMEOUT, -1);
  EXPECT_EQ(c.WEB_URL, "http://127.0.0.1:8080");
}

TEST(IniFile, CommandPortKeepsLowSixteenBits) {
  EXPECT_EQ(ReadConfig(IniFile::Parse("[Trap-server]\nCommand_port=72636\n")).COMMAND_PORT, 7100);
  EXPECT_EQ(ReadConfig(IniFile::Parse("[Trap-server]\nCommand_port=-1\n")).COMMAND_PORT, 65535);
}

TEST(IniFile, TftpTransferCapIsAtLeastOne) {
  const struct {
    const char* value;
    int32_t cap;
  } cases[] = {{"4", 4}, {"1", 1}, {"0", 32}, {"-3", 32}, {"many", 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = std::string("[Trap-server]\nTFTP_max_transfers = ") + c.value + "\n";
    EXPECT_EQ(ReadConfig(IniFile::Parse(text)).TFTP_MAX_TRANSFERS, c.cap);
  }
}

TEST(IniFile, TftpPerClientCapDefaultsToAQuarterOfTheTransferCap) {
  const struct {
    const char* text;
    int32_t per_client;
  } cases[] = {
      {"", 8},
      {"TFTP_max_transfers = 100\n", 25},
      {"TFTP_max_transfers = 3\n", 1},
      {"TFTP_max_transfers = 3\nTFTP_max_per_client = 2\n", 2},
      {"TFTP_max_per_client = 40\n", 40},  // above the whole cap: the whole cap rules
      {"TFTP_max_per_client = 0\n", 8},
      {"TFTP_max_per_client = many\n", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Config config = ReadConfig(IniFile::Parse(std::string("[Trap-server]\n") + c.text));
    EXPECT_EQ(config.TFTP_MAX_PER_CLIENT, c.per_client);
    EXPECT_EQ(TftpSettingsOf(config, "/h").max_per_client, c.per_client);
  }
}

TEST(IniFile, MetricsListenDefaultsToLoopbackAndEmptyTurnsItOff) {
  const struct {
    const char* text;
    const char* listen;
  } cases[] = {
      {"", "127.0.0.1:9716"},
      {"Metrics_listen = 0.0.0.0:9100\n", "0.0.0.0:9100"},
      {"Metrics_listen =\n", ""},
      {"Metrics_listen =   \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadConfig(IniFile::Parse(std::string("[Trap-server]\n") + c.text)).METRICS_LISTEN,
              c.listen);
  }
  // The key is optional: the file written at the first start leaves it out.
  EXPECT_EQ(std::string(kDefaultIniText).find("Metrics"), std::string::npos);
}

TEST(LoadConfiguration, CreatesTheDefaultFileOnceWithOwnerOnlyMode) {
  const auto home =
      std::filesystem::temp_directory_path() / ("vd_cfg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const auto path = home / kIniFileName;
  LoadConfiguration(home.string());
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), kDefaultIniText);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(path, std::ios::binary) << "[MySQL]\r\nMYSQL_PORT = 3310\r\n";
  EXPECT_EQ(LoadConfiguration(home.string()).MYSQL_PORT, 3310);  // an existing file is kept
  std::filesystem::remove_all(home);
  // A folder that does not exist: nothing created, every key at its default.
  EXPECT_EQ(LoadConfiguration((home / "missing").string()).MYSQL_PORT, 3308);
}

}  // namespace
}  // namespace vd
