// scripts/galera.sh: the three nodes form one cluster, a row written on one
// node is read on another.
#include <gtest/gtest.h>

#include "../support/galera_cluster.h"

namespace vd {
namespace {

class GaleraTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::GaleraCluster::Available()) GTEST_SKIP() << "needs galera-4 and root";
  }
  // Whatever happened, the nodes this test started stop again.
  void TearDown() override {
    if (test::GaleraCluster::Available()) {
      EXPECT_EQ(cluster_.Stop(), 0) << cluster_.output();
    }
  }

  test::GaleraCluster cluster_;
};

TEST_F(GaleraTest, RowWrittenOnNodeOneIsReadOnNodeThree) {
  ASSERT_EQ(cluster_.Start(), 0) << cluster_.output();
  const std::string value = "row " + std::to_string(::getpid());
  Connection one(test::GaleraCluster::NodeSettings(1));
  one.Connect();
  one.Execute("DROP DATABASE IF EXISTS vd_galera_test");
  one.Execute("CREATE DATABASE vd_galera_test");
  one.Execute("CREATE TABLE vd_galera_test.t (id INTEGER PRIMARY KEY, v VARCHAR(40))");
  one.Execute("INSERT INTO vd_galera_test.t VALUES (1, '" + value + "')");

  Connection three(test::GaleraCluster::NodeSettings(3));
  three.Connect();
  EXPECT_EQ(three.Query("SHOW STATUS LIKE 'wsrep_cluster_size'")[0][1], "3");
  // A causal read: waits until node 3 has applied what the cluster committed.
  three.Execute("SET SESSION wsrep_sync_wait=1");
  EXPECT_EQ(three.Query("SELECT v FROM vd_galera_test.t WHERE id=1"),
            (std::vector<Connection::Row>{{value}}));
  three.Execute("DROP DATABASE vd_galera_test");
}

}  // namespace
}  // namespace vd
