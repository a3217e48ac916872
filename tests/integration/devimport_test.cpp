// devimport end to end: the real program against the test server's "tarvix"
// database with a few root folders and device types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "../support/child_process.h"
#include "../support/tarvix_db.h"
#include "../support/test_env.h"

namespace vd {
namespace {

using Rows = std::vector<Connection::Row>;

constexpr char kSuccess[] = "Устройства успешно добавлены!\n";
constexpr char kDeviceColumns[] =
    "SELECT name, alias, ip, port, telport, read_com, write_com, isgroup, parentnum, nmenufile, "
    "protocol, gateip, settings, online FROM devices ";
constexpr char kRouterSettings[] = "img=ROUTER.GIF&shnm=1&ship=1&brln=0&apar1=&apar2=)";
constexpr char kGroupSettings[] = "img=CITY.GIF&shnm=1&ship=0&brln=0";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class DevImportTest : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("MYSQL_PWD");
    test::OpenTarvix(db_);
    db_.Execute("DROP TRIGGER IF EXISTS devimport_no_groups");
    db_.Execute("DELETE FROM devices");
    // The web application's dump makes this table; other tests of the
    // database make one of another shape, so it is made afresh here.
    db_.Execute("DROP TABLE IF EXISTS menufiles");
    db_.Execute(
        "CREATE TABLE menufiles (n INTEGER PRIMARY KEY, filename NVARCHAR(50) NOT "
        "NULL)");
    db_.Execute("DELETE FROM menufiles");
    db_.Execute(
        "INSERT INTO menufiles VALUES (12, 'switch.xml'), (5, 'router.xml'), (7, 'dup'), (8, "
        "'dup')");
    db_.Execute(
        "INSERT INTO devices (n, name, isgroup, parentnum) VALUES (100, 'Core', 1, -1), "
        "(101, 'Edge', 1, -1), (102, 'Edge', 1, -1), (103, 'Lab', 1, 100)");
    std::filesystem::create_directories(images_);
    for (const char* name : {"router.gif", "a.e1.gif", "b.e2.gif"}) {
      std::ofstream(images_ / name, std::ios::binary) << std::string("GIF89a\x30\x00\x20\x00", 10);
    }
  }
  void TearDown() override {
    db_.Execute("DROP TRIGGER IF EXISTS devimport_no_groups");
    db_.Execute("DROP USER IF EXISTS 'devimport_ro'@'127.0.0.1', 'devimport_pw'@'127.0.0.1'");
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // Runs the program with the test server and picture folder added.
  Outcome Run(std::vector<std::string> args, bool add_database = true) {
    args.insert(args.begin(), (test::BinaryDir() / "devimport" / "devimport").string());
    if (add_database) {
      const DbSettings s = test::TestDbSettings();
      args.insert(args.end(), {"--host", s.host, "--port-db", std::to_string(s.port)});
    }
    args.insert(args.end(), {"--images", images_.string()});
    test::ChildProcess child(args, dir_.path(), "devimport" + std::to_string(runs_++));
    Outcome outcome;
    outcome.status = child.WaitExit(std::chrono::seconds(60)).value_or(-1);
    outcome.out = child.Stdout();
    outcome.err = child.Stderr();
    return outcome;
  }

  Rows Devices(const std::string& where = "WHERE isgroup=0 ORDER BY n") {
    return db_.Query(kDeviceColumns + where);
  }
  std::string GroupNumber(const std::string& name, int parent) {
    const Rows rows = db_.Query("SELECT n FROM devices WHERE isgroup=1 AND name='" + name +
                                "' AND parentnum=" + std::to_string(parent));
    return rows.size() == 1 ? rows[0][0] : "groups: " + std::to_string(rows.size());
  }

  Connection db_{test::TestDbSettings()};
  test::TempDir dir_{"devimport"};
  std::filesystem::path images_ = dir_.path() / "images";
  int runs_ = 0;
};

TEST_F(DevImportTest, HeaderOnlyFileAddsNothingAndSucceeds) {
  for (const char* header : {"ip;name;alias;group\r\n", "10.9.9.9;looks;like;data"}) {
    const Outcome r = Run({WriteFile("header.csv", header)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSuccess);
  }
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM devices")[0][0], "4");
}

TEST_F(DevImportTest, LinesBecomeDevicesInTheirGroups) {
  const Outcome r = Run({WriteFile("list.csv",
                                   "ip;name;alias;group\r\n"
                                   "10.1.1.1;sw1;core;Moscow\r\n"
                                   "10.1.1.4;;x\r\n"
                                   "10.1.1.6;sw6;;Moscow\r\n"
                                   "10.1.1.2;sw2;access\r\n"
                                   "10.1.1.5;sw5\r\n"
                                   "\r\n"
                                   "10.1.1.3;sw3;;\r\n"),
                         "--image", "router.gif"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string moscow = GroupNumber("Moscow", -1);
  const std::string access = GroupNumber("access", -1);
  EXPECT_EQ(r.out, "line 2: added sw1 (10.1.1.1) in group \"Moscow\" (n " + moscow +
                       ")\n"
                       "line 3: skipped: empty name\n"
                       "line 4: added sw6 (10.1.1.6) in group \"Moscow\" (n " +
                       moscow +
                       ")\n"
                       "line 5: added sw2 (10.1.1.2) in group \"access\" (n " +
                       access +
                       ")\n"
                       "line 6: skipped: fewer than two \";\"\n"
                       "line 7: skipped: empty line\n"
                       "line 8: added sw3 (10.1.1.3) under parent -1\n" +
                       kSuccess);
  auto device = [&](const char* name, const char* alias, const char* ip,
                    const std::string& parent) {
    return Connection::Row{name, alias,  ip,     "161",  "23", "public",        "private",
                           "0",  parent, "1000", "SNMP", "",   kRouterSettings, "128"};
  };
  EXPECT_EQ(Devices(),
            (Rows{device("sw1", "core", "10.1.1.1", moscow), device("sw6", "", "10.1.1.6", moscow),
                  device("sw2", "", "10.1.1.2", access), device("sw3", "", "10.1.1.3", "-1")}));
  EXPECT_EQ(Devices("WHERE n=" + moscow), (Rows{{"Moscow", "Moscow", "", "0", "23", "", "", "1",
                                                 "-1", "-1", "", "", kGroupSettings, "0"}}));

  // A second import finds the groups again and adds the devices again.
  ASSERT_EQ(Run({WriteFile("again.csv", "h\n10.1.1.7;sw7;;Moscow\n")}).status, 0);
  EXPECT_EQ(GroupNumber("Moscow", -1), moscow);
  EXPECT_EQ(Devices("WHERE name='sw7'")[0][8], moscow);
}

TEST_F(DevImportTest, FolderTypeAndImageChoices) {
  const std::string file = WriteFile("list.csv", "h\n10.2.0.1;r1;;Kazan\n10.2.0.2;r2;;\n");
  const Outcome r = Run({file, "--folder", "Core", "--type", "router.xml", "--port", "1161",
                         "--read-community", "ro", "--write-community", "rw"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string kazan = GroupNumber("Kazan", 100);
  // No image chosen: the first picture listed (the only one that is not an alternate).
  EXPECT_EQ(Devices(), (Rows{{"r1", "", "10.2.0.1", "1161", "23", "ro", "rw", "0", kazan, "5",
                              "SNMP", "", kRouterSettings, "128"},
                             {"r2", "", "10.2.0.2", "1161", "23", "ro", "rw", "0", "100", "5",
                              "SNMP", "", kRouterSettings, "128"}}));

  // By number; a name of several rows and unknown choices are refused before writing.
  EXPECT_EQ(Run({file, "--folder", "101", "--type", "12"}).status, 0);
  EXPECT_EQ(Devices("WHERE isgroup=0 AND parentnum=101 AND nmenufile=12").size(), 1u);
  const size_t before = db_.Query("SELECT n FROM devices").size();
  struct Refused {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {{"--folder", "Edge"},
       "--folder Edge: several root folders match (n 101 102); choose by number\n"},
      {{"--folder", "Lab"}, "--folder Lab: no root folder has this name or number\n"},
      {{"--type", "dup"}, "--type dup: several device types match (n 7 8); choose by number\n"},
      {{"--type", "99"}, "--type 99: no device type has this name or number\n"},
      {{"--image", "a.e1.gif"}, "--image a.e1.gif: not a picture of "},
      {{"--port", "16x"}, "--port: \"16x\" is not a number\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(std::string("devimport: ") + c.message), std::string::npos) << o.err;
  }
  EXPECT_EQ(db_.Query("SELECT n FROM devices").size(), before);

  // No picture in the folder and none chosen: a warning and an empty name.
  std::filesystem::remove_all(images_);
  std::filesystem::create_directories(images_);
  const Outcome r2 = Run({WriteFile("noimage.csv", "h\n10.2.0.9;r9;;\n")});
  EXPECT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(r2.err, "devimport: warning: no device picture in " + images_.string() +
                        "; the devices get an empty picture name\n");
  EXPECT_EQ(Devices("WHERE name='r9'")[0][12], "img=&shnm=1&ship=1&brln=0&apar1=&apar2=)");
}

TEST_F(DevImportTest, QuotesBackslashesAndStatementTextAreStoredByteForByte) {
  const std::string name = "a\"b\\c'd";
  const std::string alias = "x\\\") --";
  const std::string group = "g\"); DELETE FROM devices;--;\\";  // fits alias (30)
  const Outcome r =
      Run({WriteFile("tricky.csv", "h\n10.3.0.1;" + name + ";" + alias + ";" + group + "\n"),
           "--read-community", "p\"q", "--write-community", "w\\"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Rows groups =
      db_.Query("SELECT n, name, alias FROM devices WHERE isgroup=1 AND parentnum=-1 AND n>103");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0][1], group);
  EXPECT_EQ(groups[0][2], group);
  const Rows devices = Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0][0], name);
  EXPECT_EQ(devices[0][1], alias);
  EXPECT_EQ(devices[0][5], "p\"q");
  EXPECT_EQ(devices[0][6], "w\\");
  EXPECT_EQ(devices[0][8], groups[0][0]);
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM devices")[0][0], "6");
}

TEST_F(DevImportTest, Utf8AndCp1251FilesStoreTheSameText) {
  // "Коммутатор" in group "Москва", as cp1251 and as UTF-8.
  const std::string switch_cp = "\xCA\xEE\xEC\xEC\xF3\xF2\xE0\xF2\xEE\xF0";
  const std::string moscow_cp = "\xCC\xEE\xF1\xEA\xE2\xE0";
  const std::string cp1251 = "IP;\xC8\xEC\xFF\r\n10.4.0.1;" + switch_cp + ";;" + moscow_cp + "\r\n";
  const std::string utf8 = "IP;Имя\n10.4.0.2;Коммутатор;;Москва\n";
  const std::string bom =
      "\xEF\xBB\xBF"
      "IP;Имя\r\n10.4.0.3;Коммутатор;;Москва\r\n";
  for (const auto& [file, text] :
       {std::pair{"cp1251.csv", cp1251}, std::pair{"utf8.csv", utf8}, std::pair{"bom.csv", bom}}) {
    SCOPED_TRACE(file);
    const Outcome r = Run({WriteFile(file, text)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("added Коммутатор (10.4.0."), std::string::npos) << r.out;
  }
  const std::string moscow = GroupNumber(moscow_cp, -1);  // one group for all three
  EXPECT_EQ(db_.Query("SELECT name, parentnum FROM devices WHERE isgroup=0"),
            (Rows{{switch_cp, moscow}, {switch_cp, moscow}, {switch_cp, moscow}}));

  // A character that cp1251 lacks fails its line; the others go in.
  const Outcome r = Run({WriteFile("cjk.csv", "h\n10.4.0.4;交换机;;\n10.4.0.5;Коммутатор;;\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "line 2: failed: the character \"交\" (U+4EA4) cannot be written in code page 1251\n"
            "line 3: added Коммутатор (10.4.0.5) under parent -1\n"
            "Added: 1, skipped: 0, failed: 1.\n");
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM devices WHERE isgroup=0")[0][0], "4");
}

TEST_F(DevImportTest, ValuesLongerThanAnyColumnTheyGoIntoFailTheirLine) {
  // A group of 40 characters that exists already (the web application may
  // make one) takes devices; a new one would not fit the alias of its row.
  const std::string known(40, 'k');
  db_.Execute("INSERT INTO devices (n, name, alias, isgroup, parentnum) VALUES (110, '" + known +
              "', 'k', 1, -1)");
  const Outcome r = Run({WriteFile(
      "long.csv", "h\n10.5.0.1;sw;;" + std::string(51, 'g') + "\n10.5.0.2;" + std::string(51, 'n') +
                      ";;\n10.5.0.3;new;;" + std::string(31, 'g') + "\n10.5.0.4;known;;" + known +
                      "\n10.5.0.5;ok;;" + std::string(30, 'g') + "\n10.5.0.6;" +
                      std::string(50, 'n') + ";" + std::string(31, 'a') + ";\n")});
  EXPECT_EQ(r.status, 1);
  const std::string new_group = " of the new group's row holds ";
  EXPECT_EQ(r.out.substr(0, r.out.find("line 5")),
            "line 2: failed: group name has 51 characters, the name column" + new_group +
                "50; group name has 51 characters, the alias column" + new_group +
                "30\n"
                "line 3: failed: name has 51 characters, the name column holds 50\n"
                "line 4: failed: group name has 31 characters, the alias column" +
                new_group + "30\n");
  EXPECT_NE(r.out.find("line 5: added known (10.5.0.4) in group \"" + known + "\" (n 110)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("line 7: failed: alias has 31 characters, the alias column holds 30\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Added: 2, skipped: 0, failed: 4.\n"), std::string::npos) << r.out;
  // Nothing of a failed line was written, nothing was cut.
  EXPECT_EQ(db_.Query("SELECT name, alias, parentnum>0 FROM devices WHERE n>103 ORDER BY n"),
            (Rows{{known, "k", "0"},
                  {"known", "", "1"},
                  {std::string(30, 'g'), std::string(30, 'g'), "0"},
                  {"ok", "", "1"}}));
}

TEST_F(DevImportTest, CommunitiesLongerThanTheirColumnsAreRefusedBeforeConnecting) {
  // Nothing answers on this port: a run that connected would end with 2
  // after eleven attempts.
  const std::string nothing = std::to_string(test::FreePort());
  const std::string file = WriteFile("c.csv", "h\n10.9.0.1;sw;;\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--read-community", std::string(21, 'r')},
       "--read-community has 21 characters, the read_com column holds 20"},
      {{"--write-community", std::string(21, 'w')},
       "--write-community has 21 characters, the write_com column holds 20"},
      // Characters, not UTF-8 bytes: 21 Cyrillic letters are 42 bytes.
      {{"--read-community", "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ", "--dry-run"},
       "--read-community has 21 characters, the read_com column holds 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {file, "--host", "127.0.0.1", "--port-db", nothing};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = Run(args, false);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string("devimport: ") + c.message + "\nNothing was written.\n");
  }

  // 20 characters fit whole, in cp1251 one byte each.
  const std::string twenty = "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ";
  const Outcome r =
      Run({file, "--read-community", twenty, "--write-community", std::string(20, 'w')});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(db_.Query("SELECT read_com, write_com FROM devices WHERE name='sw'"),
            (Rows{{std::string(20, '\xC6'), std::string(20, 'w')}}));
}

TEST_F(DevImportTest, DryRunPrintsStatementsAndWritesNothing) {
  const Outcome r =
      Run({WriteFile("dry.csv", "h\n10.6.0.1;d1;;Core\n10.6.0.2;d2;;New\n10.6.0.3;d3;;New\n"),
           "--image", "router.gif", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head =
      "INSERT INTO devices (name,alias,ip,port,telport,read_com,write_com,isgroup,parentnum,"
      "nmenufile,protocol,gateip,settings,online) VALUES (";
  const std::string tail = ",1000,\"SNMP\",\"\",\"" + std::string(kRouterSettings) + "\",128);\n";
  EXPECT_EQ(
      r.out,
      "SELECT 1, n, name FROM devices WHERE name=\"Core\" and parentnum=-1 and isgroup=1;\n"
      "SELECT n, name FROM devices WHERE name=\"Core\" and parentnum=-1 and isgroup=1;\n" +
          head + "\"d1\",\"\",\"10.6.0.1\",161,23,\"public\",\"private\",0,100" + tail +
          "line 2: would add d1 (10.6.0.1) in group \"Core\" (n 100)\n"
          "SELECT 1, n, name FROM devices WHERE name=\"New\" and parentnum=-1 and isgroup=1;\n" +
          head + "\"New\",\"New\",\"\",0,23,\"\",\"\",1,-1,-1,\"\",\"\",\"" + kGroupSettings +
          "\",0);\n"
          "SELECT n, name FROM devices WHERE name=\"New\" and parentnum=-1 and isgroup=1;\n" +
          head +
          "\"d2\",\"\",\"10.6.0.2\",161,23,\"public\",\"private\",0,<n of new group \"New\">" +
          tail + "line 3: would add d2 (10.6.0.2) in group \"New\" (n <n of new group \"New\">)\n" +
          head +
          "\"d3\",\"\",\"10.6.0.3\",161,23,\"public\",\"private\",0,<n of new group \"New\">" +
          tail +
          "line 4: would add d3 (10.6.0.3) in group \"New\" (n <n of new group \"New\">)\n"
          "Dry run: 3 to add, 0 skipped, 0 failed; nothing was written.\n");
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM devices")[0][0], "4");
}

TEST_F(DevImportTest, Listings) {
  Outcome r = Run({"--list-folders"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "100\tCore\n101\tEdge\n102\tEdge\n");
  r = Run({"--list-types"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7\tdup\n8\tdup\n5\trouter.xml\n12\tswitch.xml\n");
  std::ofstream(images_ / "Big.GIF", std::ios::binary) << std::string("GIF87a\x00\x01\x40\x00", 10);
  std::ofstream(images_ / "fake.gif") << "text";
  r = Run({"--list-images"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());  // directory order is the file system's
  EXPECT_EQ(lines, (std::vector<std::string>{"Big.GIF\t256x64", "fake.gif\tnot a GIF image",
                                             "router.gif\t48x32"}));
}

TEST_F(DevImportTest, FailedGroupStepsPlaceTheDeviceOutsideItsGroupAndAreReported) {
  const std::string file = WriteFile("g.csv", "h\n10.7.0.1;sw1;;Omsk\n");
  // The group cannot be created: the number lookup finds no row, parent 0.
  db_.Execute(
      "CREATE TRIGGER devimport_no_groups BEFORE INSERT ON devices FOR EACH ROW BEGIN IF "
      "NEW.isgroup = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no new groups'; END IF; "
      "END");
  Outcome r = Run({file, "--folder", "Core"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "line 2: added sw1 (10.7.0.1) under parent 0; group could not be created: no new "
            "groups\n"
            "Added: 1 (1 not in their group), skipped: 0, failed: 0.\n");
  db_.Execute("DROP TRIGGER devimport_no_groups");

  // The group lookup fails (no SELECT right): under the chosen root folder.
  db_.Execute("CREATE USER 'devimport_ro'@'127.0.0.1' IDENTIFIED BY ''");
  db_.Execute("GRANT INSERT ON tarvix.devices TO 'devimport_ro'@'127.0.0.1'");
  r = Run({file, "--user", "devimport_ro"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("line 2: added sw1 (10.7.0.1) under parent -1; group lookup failed: SELECT "
                        "command denied",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(db_.Query("SELECT parentnum FROM devices WHERE isgroup=0 ORDER BY n"),
            (Rows{{"0"}, {"-1"}}));
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM devices WHERE isgroup=1")[0][0], "4");
}

TEST_F(DevImportTest, HomeConfigurationPasswordFileAndEnvironment) {
  db_.Execute("CREATE USER 'devimport_pw'@'127.0.0.1' IDENTIFIED BY 's3cret'");
  db_.Execute("GRANT SELECT ON tarvix.* TO 'devimport_pw'@'127.0.0.1'");
  const DbSettings s = test::TestDbSettings();
  const std::string ini_head =
      "[MySQL]\r\nMYSQL_HOST = " + s.host +
      "\r\nMYSQL_LOGIN = devimport_pw\r\nMYSQL_PORT = " + std::to_string(s.port) + "\r\n";
  test::TempDir with_password("devimport_home"), without_password("devimport_home");
  std::ofstream(with_password.path() / "vadara_dezeva.ini")
      << ini_head << "MYSQL_PSWD = s3cret\r\n";
  std::ofstream(without_password.path() / "vadara_dezeva.ini") << ini_head << "MYSQL_PSWD =\r\n";
  const std::string folders = "100\tCore\n101\tEdge\n102\tEdge\n";

  Outcome r = Run({"--list-folders", "--home", with_password.str()}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, folders);
  r = Run({"--list-folders", "--home", without_password.str(), "--password-file",
           WriteFile("pw", "s3cret\r\n")},
          false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, folders);
  ::setenv("MYSQL_PWD", "s3cret", 1);
  r = Run({"--list-folders", "--home", without_password.str()}, false);
  ::unsetenv("MYSQL_PWD");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, folders);

  r = Run({"--list-folders", "--home", dir_.str() + "/none"}, false);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("--home: no configuration file"), std::string::npos) << r.err;
}

TEST_F(DevImportTest, HostListUsesTheFirstServerThatAnswers) {
  const DbSettings s = test::TestDbSettings();
  const std::string refusing = "127.0.0.1:" + std::to_string(test::FreePort());
  const std::string server = s.host + ":" + std::to_string(s.port);
  Outcome r = Run({"--list-folders", "--host", refusing + ", " + server}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "100\tCore\n101\tEdge\n102\tEdge\n");
  EXPECT_EQ(r.err, "");  // a host of the list that refuses is no failed attempt

  // A list that cannot be read is refused before any connection.
  r = Run({WriteFile("x.csv", "h\n10.8.0.1;sw;;\n"), "--host", server + ", " + s.host + ":0"},
          false);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("--host: database host \"" + s.host + ":0\""), std::string::npos) << r.err;
  EXPECT_EQ(Devices().size(), 0u);
}

TEST_F(DevImportTest, UnreachableDatabaseIsTriedElevenTimes) {
  const uint16_t nothing = test::FreePort();
  const Outcome r = Run({WriteFile("x.csv", "h\n10.8.0.1;sw;;\n"), "--host", "127.0.0.1",
                         "--port-db", std::to_string(nothing)},
                        false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  size_t attempts = 0;
  for (size_t at = 0; (at = r.err.find("Connection attempt ", at)) != std::string::npos; ++at) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 10u) << r.err;
  EXPECT_NE(r.err.find("Connection attempt 10 of 11 failed: "), std::string::npos);
  // The last line is the client's error after the fixed text.
  const size_t last = r.err.rfind("\nError on connect: ");
  ASSERT_NE(last, std::string::npos) << r.err;
  EXPECT_GT(r.err.size(), last + std::strlen("\nError on connect: ") + 1);
  EXPECT_EQ(r.err.back(), '\n');
}

// The progress of a long import: on standard error when it is a terminal
// (script(1) gives it one), one line rewritten in place; never in a file.
TEST_F(DevImportTest, ProgressShowsOnATerminalOnly) {
  constexpr int kLines = 3000;
  std::string csv = "ip;name;alias;group\r\n";
  for (int i = 0; i < kLines; ++i) {
    csv += "10.50." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ";p" +
           std::to_string(i) + ";;\r\n";
  }
  const std::string file = WriteFile("many.csv", csv);

  const Outcome plain = Run({file});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");

  // The same import with standard error on a terminal and the reports in a file.
  const DbSettings db = test::TestDbSettings();
  const auto reports = dir_.path() / "reports.txt";
  std::string command;
  for (const std::string& word :
       {(test::BinaryDir() / "devimport" / "devimport").string(), file, std::string("--host"),
        db.host, std::string("--port-db"), std::to_string(db.port), std::string("--images"),
        images_.string()}) {
    command += "'" + word + "' ";
  }
  command += "> '" + reports.string() + "'";
  test::ChildProcess script({"/usr/bin/script", "-qec", command, "/dev/null"}, dir_.path(),
                            "script");
  ASSERT_EQ(script.WaitExit(std::chrono::seconds(120)), 0) << script.Stderr();
  const std::string terminal = script.Stdout();
  const std::string last = "\r" + std::to_string(kLines) + " of " + std::to_string(kLines) +
                           " lines read, " + std::to_string(kLines) + " added, 0 failed, ";
  const size_t at = terminal.rfind(last);
  ASSERT_NE(at, std::string::npos) << terminal;
  // Only the last drawing ends the line; every earlier one starts over it.
  EXPECT_EQ(terminal.find('\n'), terminal.size() - 1) << terminal;
  EXPECT_TRUE(std::regex_search(terminal.substr(at), std::regex(" \\d+ lines/s\x1b\\[K\r\n$")));
  const std::string written = test::ReadWholeFile(reports);
  EXPECT_EQ(written.find('\r'), std::string::npos);
  EXPECT_NE(written.find("line 3001: added p2999 (10.50.11.249) under parent -1\n"),
            std::string::npos);
  EXPECT_EQ(written.substr(written.size() - std::strlen(kSuccess)), kSuccess);
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM devices WHERE name LIKE 'p%'")[0][0],
            std::to_string(2 * kLines));
}

}  // namespace
}  // namespace vd
