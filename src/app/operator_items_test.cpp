#include "app/operator_items.h"

#include <gtest/gtest.h>

#include "../../tests/support/child_process.h"
#include "../../tests/support/tarvix_db.h"
#include "../../tests/support/test_env.h"

namespace vd {
namespace {

using namespace std::chrono;

TEST(UptimeTextTest, DaysOnlyFromOneWholeDayThenHoursAndMinutes) {
  struct Case {
    steady_clock::duration elapsed;
    const char* text;
  } cases[] = {
      {seconds(0), "Время работы: 00:00"},
      {minutes(5), "Время работы: 00:05"},
      {minutes(5) + seconds(59), "Время работы: 00:05"},
      {hours(23) + minutes(59) + seconds(59), "Время работы: 23:59"},
      {hours(24), "Время работы: 1 сут 00:00"},
      {hours(24 + 13) + minutes(15), "Время работы: 1 сут 13:15"},
      {hours(24 * 40 + 2) + minutes(7), "Время работы: 40 сут 02:07"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UptimeText(c.elapsed), c.text);
  }
}

class TrapItemsTest : public testing::Test {
 protected:
  void SetUp() override { test::PrepareTrapDatabase(db_, {"traphistory"}); }

  void AddTraps(std::initializer_list<int> flags) {
    for (int flag : flags) {
      db_.Execute("INSERT INTO traphistory (host, oid, flag) VALUES (\"10.0.0.1\", \"1.3.6\", " +
                  std::to_string(flag) + ")");
    }
  }
  std::vector<Connection::Row> Flags() {
    return db_.Query("SELECT flag FROM traphistory ORDER BY n");
  }

  Connection db_{test::TestDbSettings()};
};

TEST_F(TrapItemsTest, CountResetAndDeleteWorkOnTheActiveTraps) {
  EXPECT_EQ(TrapCountItem(db_).text, "Общее количество активных Trap`ов: 0");

  // Active: 1, 7, 1|32, 7|64. Not: web-acknowledged (128), reset (16),
  // other states (2, 3, 9).
  AddTraps({1, 7, 1 | 32, 7 | 64, 1 | 128, 1 | 16, 2, 3, 1 | 8});
  const ControlReply count = TrapCountItem(db_);
  EXPECT_EQ(count.text, "Общее количество активных Trap`ов: 4");
  EXPECT_EQ(count.json, R"({"message":"Общее количество активных Trap`ов: 4","active_traps":4})");

  EXPECT_EQ(TrapResetItem(db_).text, "Трапы успешно сброшены!");
  EXPECT_EQ(db_.affected_rows(), 5u);
  // (flag & 151) is 1 or 7 for 1, 7, 33, 71 and 9; 129 keeps its flag.
  const std::vector<Connection::Row> after = {{"17"}, {"23"}, {"49"}, {"87"}, {"129"},
                                              {"17"}, {"2"},  {"3"},  {"25"}};
  EXPECT_EQ(Flags(), after);
  EXPECT_EQ(TrapCountItem(db_).text, "Общее количество активных Trap`ов: 0");

  // A second reset changes nothing and still succeeds.
  EXPECT_EQ(TrapResetItem(db_).text, "Трапы успешно сброшены!");
  EXPECT_EQ(db_.affected_rows(), 0u);
  EXPECT_EQ(Flags(), after);

  EXPECT_EQ(TrapDeleteItem(db_).text, "Трапы успешно удалены!");
  EXPECT_TRUE(Flags().empty());
}

// The items never connect by themselves (the database session keeps the
// connection): without one they fail with an error text, not a crash.
TEST(TrapItemsUnreachableTest, WithoutAConnectionEachItemGivesAnErrorText) {
  DbSettings settings = test::TestDbSettings();
  settings.port = test::FreePort();  // nothing listens there
  Connection db(settings);
  for (auto item : {&TrapCountItem, &TrapResetItem, &TrapDeleteItem}) {
    try {
      item(db);
      ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find("no connection"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vd
