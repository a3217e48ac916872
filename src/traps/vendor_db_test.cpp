#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/support/tarvix_db.h"
#include "../../tests/support/test_env.h"
#include "base/log.h"
#include "db/connection.h"
#include "traps/vendor.h"

namespace vd {
namespace {

class VendorCode28Db : public ::testing::Test {
 protected:
  void SetUp() override {
    test::OpenTarvix(db_);
    Clean();
    db_.Execute(
        "INSERT INTO devices (name, ip, read_com, isgroup, parentnum) VALUES "
        "(\"vendor-28\", \"127.0.0.28\", \"pub28\", 0, 0), "
        "(\"vendor-28 group\", \"127.0.0.28\", \"group\", 1, 0), "
        "(\"vendor-28 other\", \"127.0.0.29\", \"secret29\", 0, 0)");
    SetLogLevel(1);
    OpenServiceLog(dir_.str(), "vendor test");
  }
  void TearDown() override { Clean(); }
  void Clean() {
    db_.Execute(
        "DELETE FROM devices WHERE name LIKE \"vendor-28%\" OR ip LIKE \"127.0.0.2_\" OR "
        "ip=\"127.0.0.30\"");
  }

  // The step asks for the database lookup; the lookup runs as the trap
  // listener runs it; the step goes on with its answer.
  VendorResult Start(const std::string& host, const std::string& binding_oid, TrapQuery& q,
                     DeviceQuery& ask) {
    oids_ = {"1.3.6.1.2.1.1.3.0", binding_oid};
    values_ = {"1", "1"};
    rec_.devcode = 28;
    VendorContext ctx{host, oids_, values_, 1, q, rec_};
    const VendorResult first = RunVendorStep(ctx, &ask);
    if (first != VendorResult::kAskDatabase) return first;
    EXPECT_EQ(ask.host, host);
    const std::string sql = Code28CommunityStatement(
        ask.host, [this](std::string_view text) { return db_.Escape(text); });
    WriteLog(sql);
    const auto rows = db_.Query(sql);
    const std::string read_com = rows.empty() || rows[0].empty() ? "" : rows[0][0];
    return CompleteVendorLookup(ctx, read_com, &ask);
  }

  test::TempDir dir_{"vendor28"};
  Connection db_{test::TestDbSettings()};
  std::vector<std::string> oids_, values_;
  TrapRecord rec_;
};

TEST_F(VendorCode28Db, AsksTheDeviceWithItsReadCommunity) {
  struct Case {
    std::string host;
    std::string community;
  } cases[] = {
      {"127.0.0.28", "pub28"},
      {"127.0.0.30", ""},                       // unknown device: empty community
      {"127.0.0.28\" or ip=\"127.0.0.29", ""},  // the host text cannot widen the query
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TrapQuery q;
    DeviceQuery ask;
    ASSERT_EQ(Start(c.host, "1.3.6.1.4.1.28000.1.2.12", q, ask), VendorResult::kAskDevice);
    EXPECT_EQ(ask.host, c.host);
    EXPECT_EQ(ask.community, c.community);
    EXPECT_EQ(ask.oid, "1.3.6.1.3.55.1.3.1.3.12");
    EXPECT_EQ(q.oid, "1.3.6.1.4.1.28000.1.2.12");
  }
  std::ifstream log(ServiceLogPath(), std::ios::binary);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find(
                "   SELECT read_com FROM tarvix.devices WHERE ip=\"127.0.0.28\" and isgroup=0;"),
            std::string::npos)
      << text.str();
}

TEST_F(VendorCode28Db, NonNumericPortDropsTheDatagram) {
  TrapQuery q;
  DeviceQuery ask;
  EXPECT_EQ(Start("127.0.0.28", "1.3.6.1.4.1.28000.1.2.x", q, ask), VendorResult::kDrop);
}

}  // namespace
}  // namespace vd
