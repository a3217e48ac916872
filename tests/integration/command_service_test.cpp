// The command port of the service binary driving other subsystems: "TFT"
// and "TFC" start and stop the TFTP service (tftp-hpa's tftp as the
// device), "DBC" changes the trap job's period (a recording HTTP server as
// the web application).
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "../support/http_recorder.h"
#include "../support/udp_peer.h"
#include "trap_service_fixture.h"

namespace vd {
namespace {

const std::string kOk = "ANS0000\n0\n\n";

// A read request for `name` in octet mode, as a device sends it.
std::string ReadRequest(const std::string& name) {
  return std::string("\0\1", 2) + name + '\0' + "octet" + '\0';
}

class TftpCommandTest : public CommandServiceTest {
 protected:
  void SetUp() override {
    CommandServiceTest::SetUp();
    tftp_port_ = test::FreePort(SOCK_DGRAM);
    StartService("TFTP_port = " + std::to_string(tftp_port_) + "\r\n");
    root_ = home_dir_ / "tftp";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(local_);
  }

  // Whether a read request to the TFTP port gets any answer (a running
  // service refuses the missing file at once).
  bool Answered() {
    test::UdpPeer device;
    device.SendTo(tftp_port_, ReadRequest("missing.bin"));
    return device.Receive(1500ms).has_value();
  }

  // tftp-hpa, literal names (no host:file parsing), one command.
  int Tftp(const std::string& command, const std::string& first, const std::string& second) {
    ChildProcess tftp({"/usr/bin/tftp", "-4", "-l", "-m", "binary", "127.0.0.1",
                       std::to_string(tftp_port_), "-c", command, first, second},
                      out_.path(), "tftp");
    const int status = tftp.WaitExit(30s).value_or(-1);
    EXPECT_EQ(status, 0) << tftp.Stdout() << tftp.Stderr();
    return status;
  }

  uint16_t tftp_port_ = 0;
  std::filesystem::path root_;
  std::filesystem::path local_ = out_.path() / "device";
};

TEST_F(TftpCommandTest, TftAndTfcStartAndStopTheServiceForRealClients) {
  const std::string image(3000, '\x5a');  // six blocks, the last one short
  std::ofstream(root_ / "c.bin", std::ios::binary) << image;
  std::ofstream(local_ / "boot.ini", std::ios::binary) << "[boot loader]\r\n";

  EXPECT_FALSE(Answered());
  EXPECT_EQ(Stats("tftp")["running"], 0u);

  ASSERT_EQ(Cmd({"TFT"}), std::make_pair(0, kOk));
  EXPECT_EQ(Cmd({"TFT"}), std::make_pair(0, kOk));  // already running: nothing changes
  EXPECT_EQ(Stats("tftp")["running"], 1u);
  EXPECT_TRUE(Answered());
  Tftp("get", "a/b/c.bin", (local_ / "c.bin").string());
  EXPECT_EQ(test::ReadWholeFile(local_ / "c.bin"), image);
  Tftp("put", (local_ / "boot.ini").string(), "..\\..\\boot.ini");
  EXPECT_EQ(test::ReadWholeFile(root_ / "boot.ini"), "[boot loader]\r\n");
  for (const auto& outside : {home_dir_, home_.path(), out_.path()}) {
    EXPECT_FALSE(std::filesystem::exists(outside / "boot.ini")) << outside;
  }
  std::map<std::string, uint64_t> tftp;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        tftp = Stats("tftp");
        return tftp["sent"] == 1 && tftp["received"] == 1;
      },
      10s))
      << tftp["sent"] << " sent, " << tftp["received"] << " received";

  ASSERT_EQ(Cmd({"TFC"}), std::make_pair(0, kOk));
  EXPECT_EQ(Cmd({"TFC"}), std::make_pair(0, kOk));  // already stopped: nothing changes
  EXPECT_FALSE(Answered());
  tftp = Stats("tftp");
  EXPECT_EQ(tftp["running"], 0u);
  EXPECT_EQ(tftp["sent"], 1u);
  EXPECT_EQ(tftp["refused"], 1u);
}

// Local accounts of one test, removed at its end: the service's own user
// (in no other group, as the package's), the web application's user (a
// member of the shared group) and the shared group.
class TestAccounts {
 public:
  explicit TestAccounts(const std::filesystem::path& out) : out_(out) {
    const std::string id = std::to_string(::getpid());
    service = "vdsvc" + id;
    web = "vdweb" + id;
    shared = "vdtftp" + id;
    const std::string nologin = "/usr/sbin/nologin";
    ok_ = Run({"/usr/sbin/groupadd", "--system", shared}) &&
          Run({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell",
               nologin, service}) &&
          Run({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell",
               nologin, "--groups", shared, web});
  }
  ~TestAccounts() {
    Run({"/usr/sbin/userdel", web});
    Run({"/usr/sbin/userdel", service});
    Run({"/usr/sbin/groupdel", shared});
  }
  bool ok() const { return ok_; }

  // The command line that runs `argv` as `user`, with the groups of the
  // group file, or with `groups` alone as systemd's SupplementaryGroups=.
  static std::vector<std::string> As(const std::string& user, const std::string& groups = "") {
    std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid", user, "--regid", user};
    if (groups.empty()) {
      line.push_back("--init-groups");
    } else {
      line.insert(line.end(), {"--groups", groups});
    }
    line.push_back("--");
    return line;
  }

  // Exit status and output of `script` (sh) run as the web application's user.
  std::pair<int, std::string> AsWeb(const std::string& script) {
    std::vector<std::string> argv = As(web);
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    ChildProcess child(argv, out_, "web");
    const int status = child.WaitExit(10s).value_or(-1);
    return {status, child.Stdout() + child.Stderr()};
  }

  std::string service, web, shared;

 private:
  bool Run(const std::vector<std::string>& argv) {
    ChildProcess child(argv, out_, "account");
    const bool done = child.WaitExit(30s) == 0;
    if (!done) ADD_FAILURE() << argv[0] << " " << argv.back() << ": " << child.Stderr();
    return done;
  }

  std::filesystem::path out_;
  bool ok_ = false;
};

// TFTP_group: the service runs as a user of its own with the shared group
// as a supplementary group (the package's drop-in), the web application's
// user, another member of that group, places files for the devices in the
// TFTP root and reads what they upload.
class TftpGroupTest : public TftpCommandTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "TFTP_group needs a second user and group: useradd and groupadd need root";
    }
    CommandServiceTest::SetUp();
    accounts_ = std::make_unique<TestAccounts>(out_.path());
    ASSERT_TRUE(accounts_->ok());
    const passwd* service = ::getpwnam(accounts_->service.c_str());
    const group* shared = ::getgrnam(accounts_->shared.c_str());
    ASSERT_TRUE(service && shared);
    service_uid_ = service->pw_uid;
    shared_gid_ = shared->gr_gid;
    home_owner_ = std::make_pair(service->pw_uid, service->pw_gid);
    run_as_ = TestAccounts::As(accounts_->service, accounts_->shared);
    // The service's user must reach its home below the test's folder.
    std::filesystem::permissions(home_.path(), std::filesystem::perms::owner_all |
                                                   std::filesystem::perms::group_read |
                                                   std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_read |
                                                   std::filesystem::perms::others_exec);
    tftp_port_ = test::FreePort(SOCK_DGRAM);
    std::filesystem::create_directories(local_);
  }
  void TearDown() override {
    CommandServiceTest::TearDown();  // the service ends before its user
    service_.reset();
    accounts_.reset();
  }

  void StartWithGroup(const std::string& group) {
    StartService("TFTP_port = " + std::to_string(tftp_port_) + "\r\nTFTP_group = " + group +
                 "\r\n");
    root_ = home_dir_ / "tftp";
  }

  static struct stat Stat(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::unique_ptr<TestAccounts> accounts_;
  uid_t service_uid_ = 0;
  gid_t shared_gid_ = 0;
};

TEST_F(TftpGroupTest, WebUserPlacesFilesForDevicesAndReadsTheirUploads) {
  StartWithGroup(accounts_->shared);
  EXPECT_EQ(Stat(home_dir_).st_mode & 07777, 0711u);
  EXPECT_EQ(Stat(root_).st_mode & 07777, 02770u);
  EXPECT_EQ(Stat(root_).st_gid, shared_gid_);

  // The web application places a device's configuration; the device fetches
  // it.
  const std::string config = "hostname sw1\n";
  auto web = accounts_->AsWeb("printf 'hostname sw1\\n' > '" + (root_ / "dev1.cfg").string() + "'");
  ASSERT_EQ(web.first, 0) << web.second;
  ASSERT_EQ(Cmd({"TFT"}), std::make_pair(0, kOk));
  Tftp("get", "dev1.cfg", (local_ / "dev1.cfg").string());
  EXPECT_EQ(test::ReadWholeFile(local_ / "dev1.cfg"), config);

  // A device uploads; the file is the group's, 0660, and the web
  // application reads it and may replace it.
  const std::string upload(3000, '\x42');
  std::ofstream(local_ / "up.bin", std::ios::binary) << upload;
  Tftp("put", (local_ / "up.bin").string(), "up.bin");
  const struct stat up = Stat(root_ / "up.bin");
  EXPECT_EQ(up.st_uid, service_uid_);
  EXPECT_EQ(up.st_gid, shared_gid_);
  EXPECT_EQ(up.st_mode & 07777, 0660u);
  web = accounts_->AsWeb("cat '" + (root_ / "up.bin").string() + "'");
  EXPECT_EQ(web.first, 0);
  EXPECT_TRUE(web.second == upload) << web.second.size() << " bytes read";
  web = accounts_->AsWeb("printf x > '" + (root_ / "up.bin").string() + "'");
  EXPECT_EQ(web.first, 0) << web.second;
  // Nothing else of the home is the group's.
  web = accounts_->AsWeb("ls '" + home_dir_.string() + "'");
  EXPECT_NE(web.first, 0) << web.second;
  EXPECT_EQ(ServiceLog().find("TFTP_group"), std::string::npos) << ServiceLog();
}

// A group the service cannot use: the reason in the log, the folders as
// without the setting, and the service runs on.
TEST_F(TftpGroupTest, UnusableGroupIsLoggedAndChangesNothing) {
  const struct {
    std::string group;
    std::string line;  // the log line, from its start
  } cases[] = {
      {"vdnone" + std::to_string(::getpid()),
       "TFTP_group vdnone" + std::to_string(::getpid()) + ": no such group"},
      // The web user's own group: the service is no member, so it may not
      // give the root to it.
      {accounts_->web, "TFTP_group " + accounts_->web + ": chown "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    StartWithGroup(c.group);
    EXPECT_NE(ServiceLog().find(c.line), std::string::npos) << ServiceLog();
    EXPECT_EQ(Stat(home_dir_).st_mode & 07777, 0750u);
    ASSERT_EQ(Cmd({"TFT"}), std::make_pair(0, kOk));
    EXPECT_EQ(Stat(root_).st_mode & 02000, 0u);
    EXPECT_NE(Stat(root_).st_gid, shared_gid_);
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->WaitExit(10s), 0);
    service_.reset();
  }
}

TEST_F(CommandServiceTest, DbcChangesThePeriodOfTheTrapJob) {
  const std::string kUdpTrap = "/utilsrv.php?srv=udp_trap";
  test::HttpRecorder web;
  // A trap job every ten minutes at start: no request during the test
  // unless the period changes.
  db_.Execute("DELETE FROM settings");
  db_.Execute(
      "INSERT INTO settings (dev_level, trap_req, sound_on, sound_ext, topo_map, topo_w, "
      "topo_h, refresh_time) VALUES (1, 600, 0, '', '', 0, 0, 0)");
  ini_tail_ = "[Web]\r\nURL = " + web.url() + "\r\n";
  StartService();

  ASSERT_EQ(Cmd({"DBC", "0;4000;1;0"}), std::make_pair(0, kOk));
  EXPECT_TRUE(test::WaitFor([&] { return web.Paths().size() >= 3; }, 10s));

  // Back to ten minutes: at most a request already on its way follows.
  ASSERT_EQ(Cmd({"DBC", "0;4000;600;0"}), std::make_pair(0, kOk));
  const size_t after_change = web.Paths().size();
  EXPECT_FALSE(test::WaitFor([&] { return web.Paths().size() > after_change + 1; }, 3s));

  const std::vector<std::string> paths = web.Paths();
  EXPECT_GE(paths.size(), 3u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), kUdpTrap), std::ssize(paths));
  std::map<std::string, uint64_t> jobs;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        jobs = Stats("jobs");
        return jobs["trap_requests_sent"] == paths.size();
      },
      10s))
      << jobs["trap_requests_sent"] << " sent, " << paths.size() << " received";
  EXPECT_EQ(jobs["trap_requests_failed"], 0u);
  EXPECT_EQ(jobs["trap_last_status"], 200u);
  EXPECT_EQ(jobs["shed_requests_sent"], 0u);
}

}  // namespace
}  // namespace vd
