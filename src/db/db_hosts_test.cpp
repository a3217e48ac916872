#include "db/db_hosts.h"

#include <gtest/gtest.h>

#include "../../tests/support/child_process.h"
#include "../../tests/support/test_env.h"

namespace vd {
namespace {

using Hosts = std::vector<DbHost>;

TEST(DbHosts, ListsParse) {
  const struct {
    const char* text;
    Hosts hosts;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"127.0.0.1", {{"127.0.0.1", 3308}}},
      {"  db.example  ", {{"db.example", 3308}}},
      {"10.0.0.1:3310", {{"10.0.0.1", 3310}}},
      {"10.0.0.1:03310", {{"10.0.0.1", 3310}}},
      {"a:1,b:65535", {{"a", 1}, {"b", 65535}}},
      {"10.0.0.1, 10.0.0.2:3307 ,,\t10.0.0.3 ",
       {{"10.0.0.1", 3308}, {"10.0.0.2", 3307}, {"10.0.0.3", 3308}}},
      {"[::1]:3306", {{"::1", 3306}}},
      {"[fe80::1%eth0]", {{"fe80::1%eth0", 3308}}},
      {"::1", {{"::1", 3308}}},
      {"2001:db8::5, [2001:db8::6]:3399", {{"2001:db8::5", 3308}, {"2001:db8::6", 3399}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDbHosts(c.text, 3308), c.hosts);
  }
}

TEST(DbHosts, BadEntriesAreNamed) {
  const struct {
    const char* text;
    const char* entry;  // the entry the error names
  } cases[] = {
      {"a:0", "a:0"},         {"a:65536", "a:65536"}, {"a:", "a:"},
      {"a:+5", "a:+5"},       {"a:-5", "a:-5"},       {"a:5x", "a:5x"},
      {"a: 5", "a: 5"},       {"a:0x10", "a:0x10"},   {"a:99999999999", "a:99999999999"},
      {"ok, :3306", ":3306"}, {"[::1", "[::1"},       {"[::1]3306", "[::1]3306"},
      {"[::1]:", "[::1]:"},   {"[]:3306", "[]:3306"}, {"ok,[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseDbHosts(c.text, 3308);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.entry + "\""), std::string::npos)
          << e.what();
    }
  }
}

TEST(DbHosts, TextBracketsIpv6) {
  EXPECT_EQ((DbHost{"10.0.0.1", 3306}.Text()), "10.0.0.1:3306");
  EXPECT_EQ((DbHost{"db.example", 1}.Text()), "db.example:1");
  EXPECT_EQ((DbHost{"::1", 3306}.Text()), "[::1]:3306");
}

TEST(DbHosts, ConnectFirstHostSkipsHostsThatRefuse) {
  const DbSettings server = test::TestDbSettings();
  const DbHost refusing{"127.0.0.1", test::FreePort()};
  const DbHost answering{server.host, server.port};
  std::vector<std::string> failed;
  auto note = [&](const DbHost& host, const DbError& e) {
    EXPECT_TRUE(IsConnectionError(e)) << e.what();
    failed.push_back(host.Text());
  };

  auto db = ConnectFirstHost(server, {refusing, answering, refusing}, note);
  EXPECT_EQ(db->settings().port, answering.port);
  EXPECT_EQ(db->Query("SELECT 1")[0][0], "1");
  EXPECT_EQ(failed, std::vector<std::string>{refusing.Text()});

  failed.clear();
  EXPECT_THROW(ConnectFirstHost(server, {refusing, refusing}, note), DbError);
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_THROW(ConnectFirstHost(server, {}), std::invalid_argument);
}

}  // namespace
}  // namespace vd
