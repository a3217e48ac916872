#include "devimport/statements.h"

#include <gtest/gtest.h>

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
      "nmenufile,protocol,gateip,settings,online) VALUES (\"<Moscow>\",\"<Moscow>\",\"\",0,23,"
      "\"\",\"\",1,-1,-1,\"\",\"\",\"img=CITY.GIF&shnm=1&ship=0&brln=0\",0);");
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
      "1161,23,\"<pub>\",\"<priv>\",0,5,12,\"<SNMP>\",\"\","
      "\"<img=ROUTER.GIF&shnm=1&ship=1&brln=0&apar1=&apar2=)>\",128);");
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
