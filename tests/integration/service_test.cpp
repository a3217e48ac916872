// The service binary end to end: start-up, single instance, close, failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <regex>

#include "../support/child_process.h"
#include "../support/tarvix_db.h"
#include "../support/test_env.h"
#include "app/config.h"
#include "snmp/ber.h"
#include "snmp/snmp_message.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    Connection db(test::TestDbSettings());
    // The start reads settings2 and settings, and adds the default settings2
    // rows: rows another test left there could take their keys.
    test::PrepareTrapDatabase(db, {"settings2"});
  }

  // An INI that points at the test database and a free command port.
  void WriteIni(uint16_t command_port) {
    std::ofstream(home_.path() / kIniFileName, std::ios::binary)
        << "[Trap-server]\r\nCommand_port = " << command_port
        << "\r\nTrap_port = " << test::FreePort(SOCK_DGRAM)
        << "\r\nMetrics_listen =\r\n[MySQL]\r\nMYSQL_HOST = 127.0.0.1\r\nMYSQL_PORT = "
        << test::TestDbSettings().port << "\r\n";
  }

  std::vector<std::string> Command(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {(test::BinaryDir() / "vadara_dezeva").string(), "--home", home_.str()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::filesystem::path ServiceLog() {
    for (const auto& e : std::filesystem::directory_iterator(home_.path() / "logs")) return e.path();
    return {};
  }

  test::TempDir home_{"vd_service"};
  test::TempDir out_{"vd_service_out"};
};

TEST_F(ServiceTest, CreatesTheDefaultConfigurationByteForByte) {
  ChildProcess service(Command(), out_.path());
  const auto ini = home_.path() / kIniFileName;
  ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(ini) && std::filesystem::file_size(ini) > 0; }, 10s));
  service.WaitExit(2s);  // it may stop at the database step or keep running
  EXPECT_EQ(test::ReadWholeFile(ini), kDefaultIniText);
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceTest, StartsWritesItsLogRefusesASecondInstanceAndClosesOnSigterm) {
  WriteIni(test::FreePort());
  ChildProcess service(Command(), out_.path(), "first");
  ASSERT_TRUE(test::WaitFor([&] { return service.Stdout().find("Initialization... OK") != std::string::npos; }, 30s))
      << service.Stderr();

  const std::string log = test::ReadWholeFile(ServiceLog());
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^RODOVI DIVU-Zirovo ver\\.1\\.6\\.3\\.822 / Log file \\*\\*\\* "
                      "\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d \\*\\*\\*\r\n\r\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\r\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3}   Initialization\\.\\.\\. OK\r\n")))
      << log;
  EXPECT_TRUE(std::regex_match(ServiceLog().filename().string(), std::regex("logt_\\d{6}_\\d{4}\\.txt")));

  ChildProcess second(Command(), out_.path(), "second");
  EXPECT_EQ(second.WaitExit(5s), 0);
  EXPECT_EQ(second.Stdout() + second.Stderr(), "");
  EXPECT_TRUE(service.running());

  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(10s), 0);
}

TEST_F(ServiceTest, CtlExitEndsTheServiceAtOnce) {
  WriteIni(test::FreePort());
  ChildProcess service(Command(), out_.path(), "service");
  ASSERT_TRUE(test::WaitFor([&] { return service.Stdout().find("Initialization... OK") != std::string::npos; }, 30s))
      << service.Stderr();
  // The TFTP service is stopped until the web application starts it.
  ChildProcess tftp({(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home", home_.str(), "tftp"},
                    out_.path(), "ctl_tftp");
  EXPECT_EQ(tftp.WaitExit(10s), 0);
  EXPECT_EQ(tftp.Stdout(), "running 0\nport 0\ntransfers 0\nsent 0\nreceived 0\nrefused 0\nfailed 0\nduplicates 0\n"
                           "abandoned 0\nrefused_per_client 0\n");
  // --home before the subcommand's name: the control client, not a second
  // service (which would end silently on the instance lock).
  ChildProcess stats(Command({"ctl", "stats"}), out_.path(), "stats");
  EXPECT_EQ(stats.WaitExit(10s), 0);
  EXPECT_EQ(stats.Stdout().rfind("received ", 0), 0u) << stats.Stdout();
  ChildProcess ctl({(test::BinaryDir() / "vadara_dezeva").string(), "ctl", "--home", home_.str(), "exit"},
                   out_.path(), "ctl");
  EXPECT_EQ(ctl.WaitExit(10s), 0);
  EXPECT_EQ(service.WaitExit(10s), 0);
}

// "--home DIR" before a subcommand's name reaches that subcommand, never a
// second service (which would end silently on the instance lock, or start
// one of its own without a running service).
TEST_F(ServiceTest, HomeBeforeEverySubcommandReachesThatSubcommand) {
  WriteIni(test::FreePort());
  ChildProcess service(Command(), out_.path(), "service");
  ASSERT_TRUE(test::WaitFor([&] { return service.Stdout().find("Initialization... OK") != std::string::npos; }, 30s))
      << service.Stderr();

  SnmpMessage trap;
  trap.version = kSnmpV2c;
  trap.pdu_type = kPduTrapV2;
  trap.AddBinding("1.3.6.1.2.1.1.3.0", "100", kBerTimeTicks);
  trap.AddBinding("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.99.0.2", kBerObjectId);
  std::string trap_hex;
  for (unsigned char c : trap.EncodeMessage()) {
    static const char kDigits[] = "0123456789abcdef";
    trap_hex += {kDigits[c >> 4], kDigits[c & 15]};
  }
  const uint16_t silent = test::FreePort(SOCK_DGRAM);
  const struct {
    std::vector<std::string> args;  // after "--home DIR"
    int status;
    std::string output;  // found in stdout + stderr
  } cases[] = {
      {{"ctl", "about"}, 0, "Vadara Dezeva v.1.6"},
      {{"cmd", "TST"}, 0, "ANS0000"},
      {{"cmd", "--wait", "3000", "TST"}, 0, "ANS0000"},
      // The home's configuration leads to the test database: no device
      // 192.0.2.1 there (a documentation address; nothing is sent), so the
      // device gate drops it.
      {{"decode", "--trap", "--from", "192.0.2.1", "--hex", trap_hex}, 1, "dropped: device gate"},
      // These read no home and say so.
      {{"decode", "--hex", trap_hex}, 2, "decode: unknown option --home"},
      {{"snmpget", "127.0.0.1:" + std::to_string(silent), "1.3.6.1.2.1.1.5.0"}, 2,
       "snmpget: unknown option --home"},
      {{"snmpgetnext", "127.0.0.1:" + std::to_string(silent), "1.3.6.1.2.1.1"}, 2,
       "snmpgetnext: unknown option --home"},
      {{"--version"}, 0, "vadara_dezeva 1.6.3.822"},
      {{"--help"}, 0, "usage: vadara_dezeva"},
  };
  int run = 0;
  for (const bool joined : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args) + (joined ? " --home=DIR" : " --home DIR"));
      std::vector<std::string> argv = {(test::BinaryDir() / "vadara_dezeva").string()};
      if (joined) {
        argv.push_back("--home=" + home_.str());
      } else {
        argv.insert(argv.end(), {"--home", home_.str()});
      }
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ChildProcess child(argv, out_.path(), "sub" + std::to_string(run++));
      EXPECT_EQ(child.WaitExit(20s), c.status);
      const std::string output = child.Stdout() + child.Stderr();
      EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
  }
  EXPECT_TRUE(service.running());
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(10s), 0);
}

TEST_F(ServiceTest, BusyCommandPortAbortsTheStart) {
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  WriteIni(busy.local_endpoint().port());
  ChildProcess service(Command(), out_.path());
  EXPECT_EQ(service.WaitExit(20s), 1);
  EXPECT_NE(service.Stderr().find("Command port " + std::to_string(busy.local_endpoint().port())),
            std::string::npos)
      << service.Stderr();
  EXPECT_NE(test::ReadWholeFile(ServiceLog()).find("Command port"), std::string::npos);
}

}  // namespace
}  // namespace vd
