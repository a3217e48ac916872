#include "devimport/options.h"

#include <gtest/gtest.h>

#include "base/numbers.h"

namespace vd::devimport {
namespace {

ParsedOptions Parse(std::vector<std::string> args) {
  return ParseOptions(args);
}

TEST(Options, ImportChoicesAndDefaults) {
  const auto d = Parse({"list.csv"});
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.options.action, Action::kImport);
  EXPECT_EQ(d.options.csv_path, "list.csv");
  EXPECT_FALSE(d.options.folder || d.options.type || d.options.image);
  EXPECT_EQ(d.options.protocol, "SNMP");
  EXPECT_EQ(d.options.port, 161);
  EXPECT_EQ(d.options.read_community, "public");
  EXPECT_EQ(d.options.write_community, "private");
  EXPECT_EQ(d.options.images_dir, kDefaultImagesDir);
  EXPECT_FALSE(d.options.dry_run);

  const auto p = Parse({"--folder",
                        "Core",
                        "--type=12",
                        "list.csv",
                        "--image",
                        "router.gif",
                        "--port",
                        "1161",
                        "--read-community",
                        "r",
                        "--write-community=w",
                        "--dry-run",
                        "--host",
                        "127.0.0.2",
                        "--port-db",
                        "3327",
                        "--user",
                        "u",
                        "--password-file",
                        "/p",
                        "--home",
                        "/h",
                        "--images",
                        "/i"});
  ASSERT_EQ(p.error, "");
  const Options& o = p.options;
  EXPECT_EQ(*o.folder, "Core");
  EXPECT_EQ(*o.type, "12");
  EXPECT_EQ(*o.image, "router.gif");
  EXPECT_EQ(o.port, 1161);
  EXPECT_EQ(o.read_community, "r");
  EXPECT_EQ(o.write_community, "w");
  EXPECT_TRUE(o.dry_run);
  EXPECT_EQ(*o.host, "127.0.0.2");
  EXPECT_EQ(*o.db_port, 3327);
  EXPECT_EQ(*o.user, "u");
  EXPECT_EQ(*o.password_file, "/p");
  EXPECT_EQ(*o.home, "/h");
  EXPECT_EQ(o.images_dir, "/i");
}

TEST(Options, ListingsAndHelp) {
  EXPECT_EQ(Parse({"--list-folders"}).options.action, Action::kListFolders);
  EXPECT_EQ(Parse({"--list-types", "--port-db", "1"}).options.action, Action::kListTypes);
  EXPECT_EQ(Parse({"--list-images", "--images", "/x"}).options.action, Action::kListImages);
  EXPECT_EQ(Parse({"--help"}).options.action, Action::kHelp);
}

TEST(Options, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "no CSV file given"},
      {{"a.csv", "b.csv"}, "one CSV file at a time (a.csv, b.csv)"},
      {{"a.csv", "--port", "16x"}, "--port: \"16x\" is not a number"},
      {{"a.csv", "--port", ""}, "--port: \"\" is not a number"},
      {{"a.csv", "--port", "99999999999"}, "--port: \"99999999999\" is not a number"},
      {{"a.csv", "--protocol", "Q3"}, "--protocol: \"Q3\" is not offered; the protocol is SNMP"},
      {{"a.csv", "--port-db", "0"}, "--port-db: \"0\" is not a port number"},
      {{"a.csv", "--folder"}, "--folder needs a value"},
      {{"a.csv", "--folder", "a", "--folder", "b"}, "--folder is given twice"},
      {{"a.csv", "--password", "secret"}, "unknown option --password"},
      {{"--list-folders", "--list-types"}, "choose one listing at a time"},
      {{"--list-folders", "a.csv"}, "a listing takes no CSV file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Parse(c.args).error, c.error);
  }
}

TEST(Options, DecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"161", 161},
      {"+5", 5},
      {"-1", -1},
      {"0", 0},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"16x", std::nullopt},
      {" 161", std::nullopt},
      {"0x10", std::nullopt},
      {"+-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimalInt32(c.text), c.value);
  }
}

}  // namespace
}  // namespace vd::devimport
