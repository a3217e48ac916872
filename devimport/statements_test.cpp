#include "devimport/statements.h"

#include <gtest/gtest.h>

#include <regex>

#include "db/schema.h"

namespace vd::devimport {
namespace {

// Marks every value that passes the escaper, so a test sees which did.
std::string Mark(std::string_view v) {
  return "<" + std::string(v) + ">";
}

TEST(Statements, GroupStatements) {
  EXPECT_EQ(
      GroupLookupStatement(Mark, "Moscow", -1),
      "SELECT 1, n, name FROM devices WHERE name=\"<Moscow>\" and parentnum=-1 and isgroup=1;");
  EXPECT_EQ(GroupNumberStatement(Mark, "Moscow", 7),
            "SELECT n, name FROM devices WHERE name=\"<Moscow>\" and parentnum=7 and isgroup=1;");
  EXPECT_EQ(
      GroupInsertStatement(Mark, "Moscow", -1),
      "INSERT INTO devices (name,alias,ip,port,telport,read_com,write_com,isgroup,parentnum,"
      "nmenufile,protocol,gateip,settings,online) VALUES (\"<Moscow>\",\"<Moscow>\",\"<>\",0,23,"
      "\"<>\",\"<>\",1,-1,-1,\"<>\",\"<>\",\"<img=CITY.GIF&shnm=1&ship=0&brln=0>\",0);");
}

TEST(Statements, DeviceStatementListsItsFourteenValuesInOrder) {
  DeviceShared shared;
  shared.port = 1161;
  shared.read_community = "pub";
  shared.write_community = "priv";
  shared.image = "router.gif";
  shared.device_type = 12;
  EXPECT_EQ(
      DeviceInsertStatement(Mark, {"10.1.1.1", "sw1", "core", "Moscow"}, "5", shared),
      "INSERT INTO devices (name,alias,ip,port,telport,read_com,write_com,isgroup,parentnum,"
      "nmenufile,protocol,gateip,settings,online) VALUES (\"<sw1>\",\"<core>\",\"<10.1.1.1>\","
      "1161,23,\"<pub>\",\"<priv>\",0,5,12,\"<SNMP>\",\"<>\","
      "\"<img=ROUTER.GIF&shnm=1&ship=1&brln=0&apar1=&apar2=)>\",128);");
}

// The widths the importer checks are those the creation statement of
// devices declares, for every column an insert writes; numbers are bare.
TEST(Statements, ColumnWidthsAreTheSchemasForEveryInsertedColumn) {
  const std::string& devices = CreationStatements().at(0);
  ASSERT_NE(devices.find("CREATE TABLE IF NOT EXISTS devices "), std::string::npos);
  DeviceShared shared;
  for (const DevicesRow& row : {DeviceRow({}, "0", shared), GroupRow("g", -1)}) {
    for (const ColumnValue& v : row) {
      SCOPED_TRACE(v.column);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(
          devices, m,
          std::regex(std::string("[(,] ?") + v.column + " (NVARCHAR\\((\\d+)\\)|INTEGER)")));
      if (v.text) {
        ASSERT_TRUE(m[2].matched);
        EXPECT_EQ(DevicesColumnWidth(v.column), std::stoul(m[2]));
      } else {
        EXPECT_EQ(m[1], "INTEGER");
        EXPECT_EQ(DevicesColumnWidth(v.column), 0u);
      }
    }
  }
}

TEST(Statements, EveryValueIsCheckedAgainstEveryColumnItGoesInto) {
  const DeviceShared fits;
  EXPECT_EQ(OverlongValues(DeviceRow({std::string(16, '1'), std::string(50, 'n'),
                                      std::string(30, 'a'), std::string(50, 'g')},
                                     "-1", fits)),
            "");
  DeviceShared communities;
  communities.read_community = std::string(21, 'r');
  communities.write_community = std::string(20, 'w');
  DeviceShared both = communities;
  both.write_community = std::string(25, 'w');
  DeviceShared image;
  image.image = std::string(473, 'i');  // 40 characters around it in settings
  struct Case {
    DevicesRow row;
    const char* message;
  } cases[] = {
      {DeviceRow({std::string(17, '1'), "n", "", ""}, "0", fits),
       "IP address has 17 characters, the ip column holds 16"},
      {DeviceRow({"1", std::string(51, 'n'), std::string(31, 'a'), ""}, "0", fits),
       "name has 51 characters, the name column holds 50; alias has 31 characters, the alias "
       "column holds 30"},
      {DeviceRow({}, "0", communities),
       "--read-community has 21 characters, the read_com column holds 20"},
      {DeviceRow({}, "0", both),
       "--read-community has 21 characters, the read_com column holds 20; --write-community has "
       "25 characters, the write_com column holds 20"},
      {DeviceRow({}, "0", image),
       "settings with the --image name has 513 characters, the settings column holds 512"},
      {GroupRow(std::string(30, 'g'), -1), ""},
      {GroupRow(std::string(31, 'g'), -1),
       "group name has 31 characters, the alias column holds 30"},
      {GroupRow(std::string(51, 'g'), -1),
       "group name has 51 characters, the name column holds 50; group name has 51 characters, "
       "the alias column holds 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(OverlongValues(c.row), c.message);
  }
  EXPECT_EQ(OverlongValues(GroupRow(std::string(31, 'g'), -1), " of the new group's row"),
            "group name has 31 characters, the alias column of the new group's row holds 30");
}

TEST(Statements, SettingsTextFoldsAsciiLettersOnly) {
  struct Case {
    const char* image;
    const char* settings;
  } cases[] = {
      {"router.gif", "img=ROUTER.GIF&shnm=1&ship=1&brln=0&apar1=&apar2=)"},
      {"", "img=&shnm=1&ship=1&brln=0&apar1=&apar2=)"},
      {"Sw-2_b.GiF", "img=SW-2_B.GIF&shnm=1&ship=1&brln=0&apar1=&apar2=)"},
      {"\xEC\xE0\xF0\xF8.gif", "img=\xEC\xE0\xF0\xF8.GIF&shnm=1&ship=1&brln=0&apar1=&apar2=)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(DeviceSettingsText(c.image), c.settings);
  }
}

}  // namespace
}  // namespace vd::devimport
