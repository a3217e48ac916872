#include "traps/trap_spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vd {
namespace {

class TrapSpoolTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vd_spool_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static ArrivedDatagram Datagram(int n) {
    return {"trap " + std::to_string(n), 0x0100007fu + static_cast<uint32_t>(n << 24),
            1'700'000'000'000'000 + n};
  }
  // Reads every record left, as numbers.
  static std::vector<std::string> ReadAll(TrapSpool& spool) {
    std::vector<std::string> texts;
    while (auto d = spool.Next()) texts.push_back(d->bytes);
    return texts;
  }
  std::vector<std::filesystem::path> Files() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().extension() == ".spool") files.push_back(e.path());
    return files;
  }

  std::filesystem::path dir_;
};

TEST_F(TrapSpoolTest, RecordsComeBackInOrderWithSenderAndArrival) {
  TrapSpool spool(dir_.string(), 1 << 20);
  EXPECT_EQ(spool.Open(), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool.Append(Datagram(i)));
  EXPECT_EQ(spool.records(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto d = spool.Next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, Datagram(i).bytes);
    EXPECT_EQ(d->address, Datagram(i).address);
    EXPECT_EQ(d->arrival_us, Datagram(i).arrival_us);
  }
  EXPECT_FALSE(spool.Next());
  EXPECT_EQ(Datagram(2).HostText(), "127.0.0.3");
  // Stored: the files go.
  EXPECT_EQ(spool.Commit(), 3u);
  EXPECT_TRUE(spool.empty());
  EXPECT_TRUE(Files().empty());
}

TEST_F(TrapSpoolTest, ARewindAndARestartGoOnAfterTheLastCommit) {
  {
    TrapSpool spool(dir_.string(), 1 << 20);
    spool.Open();
    for (int i = 0; i < 5; ++i) spool.Append(Datagram(i));
    ASSERT_EQ(ReadAll(spool).size(), 5u);
    spool.Rewind();  // the transaction of all five was lost
    spool.Next();
    spool.Next();
    EXPECT_EQ(spool.Commit(/*keep_last=*/true), 1u);  // the second is still in work
    spool.Flush(true);
  }  // a stop here, or a kill
  TrapSpool again(dir_.string(), 1 << 20);
  EXPECT_EQ(again.Open(), 4u);
  EXPECT_EQ(ReadAll(again), (std::vector<std::string>{"trap 1", "trap 2", "trap 3", "trap 4"}));
}

TEST_F(TrapSpoolTest, ACutOrDamagedTailIsSkippedAndTheLimitHolds) {
  {
    TrapSpool spool(dir_.string(), 1 << 20);
    spool.Open();
    for (int i = 0; i < 3; ++i) spool.Append(Datagram(i));
    spool.Flush(true);
  }
  // A killed writer: half a record at the end.
  ASSERT_EQ(Files().size(), 1u);
  const auto file = Files()[0];
  std::ofstream(file, std::ios::app | std::ios::binary) << std::string("VDT1\x09\0\0", 7);
  {
    TrapSpool spool(dir_.string(), 1 << 20);
    EXPECT_EQ(spool.Open(), 3u);
    spool.Append(Datagram(3));  // a new file after the cut one
    EXPECT_EQ(ReadAll(spool), (std::vector<std::string>{"trap 0", "trap 1", "trap 2", "trap 3"}));
    spool.Commit();
  }
  EXPECT_TRUE(Files().empty());

  // 28 bytes of header per record: 3 records of 80 bytes fit in 256.
  TrapSpool small(dir_.string(), 256);
  small.Open();
  ArrivedDatagram big{std::string(52, 'x'), 1, 1};
  int taken = 0;
  for (int i = 0; i < 5; ++i) taken += small.Append(big);
  EXPECT_EQ(taken, 3);
}

}  // namespace
}  // namespace vd
