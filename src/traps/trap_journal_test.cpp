#include "traps/trap_journal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "traps/trap_receiver.h"

namespace vd {
namespace {

namespace fs = std::filesystem;

class TrapJournalTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vd_journal_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Datagram n: its number in the bytes, padded to `size`.
  static ArrivedDatagram Datagram(int n, size_t size = 0) {
    std::string bytes = "trap " + std::to_string(n);
    if (bytes.size() < size) bytes.resize(size, 'x');
    return {bytes, 0x0100007fu + static_cast<uint32_t>(n << 24), 1'700'000'000'000'000 + n};
  }
  static std::vector<ArrivedDatagram> Batch(int first, int count, size_t size = 0) {
    std::vector<ArrivedDatagram> batch;
    for (int i = 0; i < count; ++i) batch.push_back(Datagram(first + i, size));
    return batch;
  }
  // Every record from `from` on, following each record's end.
  static std::vector<ArrivedDatagram> ReadAll(TrapJournal& journal, JournalPosition from) {
    std::vector<ArrivedDatagram> records;
    while (auto d = journal.ReadAt(from)) {
      from = d->end;
      records.push_back(std::move(*d));
    }
    return records;
  }
  static std::vector<std::string> Texts(const std::vector<ArrivedDatagram>& records) {
    std::vector<std::string> texts;
    for (const auto& d : records) texts.push_back(d.bytes.substr(0, d.bytes.find('x')));
    return texts;
  }
  // Journal files with their sizes, in sequence order.
  std::map<uint64_t, uint64_t> Files() const {
    std::map<uint64_t, uint64_t> files;
    for (const auto& e : fs::directory_iterator(dir_))
      if (uint64_t seq = journal_record::SequenceOf(e.path().filename().string()))
        files[seq] = fs::file_size(e.path());
    return files;
  }
  std::string Path(uint64_t seq) const { return (dir_ / journal_record::FileName(seq)).string(); }
  std::string ReplayPos() const {
    std::ifstream in(dir_ / "replay.pos");
    std::string text;
    std::getline(in, text);
    return text;
  }

  fs::path dir_;
};

// Round trip across file rolls, at a small bound (a file per quarter of it)
// and at the 4 MiB roll of a large one.
TEST_F(TrapJournalTest, RecordsComeBackInOrderAcrossFileRolls) {
  struct Case {
    uint64_t max_bytes;
    size_t datagram_size;
    int batch;
    int batches;
    uint64_t roll;
  };
  const Case cases[] = {{8000, 30, 10, 12, 2000}, {1u << 30, 8000, 256, 4, 4u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    fs::remove_all(dir_);
    TrapJournal journal(dir_.string(), c.max_bytes);
    const JournalPosition start = journal.Open();
    EXPECT_EQ(start, journal.end());
    std::vector<ArrivedDatagram> written;
    for (int b = 0; b < c.batches; ++b) {
      auto batch = Batch(b * c.batch, c.batch, c.datagram_size);
      ASSERT_EQ(journal.Append(batch), batch.size());
      for (auto& d : batch) written.push_back(std::move(d));
    }
    // Positions follow each other: the next record starts at the end of
    // the previous one, or at the start of a later file.
    JournalPosition previous_end = start;
    for (const auto& d : written) {
      ASSERT_GT(d.position.file, 0u);
      EXPECT_TRUE(d.position == previous_end ||
                  (d.position.file > previous_end.file && d.position.offset == 0));
      EXPECT_LT(d.position, d.end);
      previous_end = d.end;
    }
    EXPECT_EQ(journal.end(), written.back().end);

    const auto files = Files();
    ASSERT_GE(files.size(), 2u);
    uint64_t total = 0;
    for (auto it = files.begin(); it != files.end(); ++it) {
      total += it->second;
      if (std::next(it) == files.end()) break;
      EXPECT_GE(it->second, c.roll);  // rolled only past the size
      EXPECT_LT(it->second, c.roll + c.batch * (journal_record::kHeaderSize + c.datagram_size));
    }
    EXPECT_EQ(journal.bytes_on_disk(), total);

    const auto read = ReadAll(journal, start);
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].bytes, written[i].bytes);
      EXPECT_EQ(read[i].address, written[i].address);
      EXPECT_EQ(read[i].arrival_us, written[i].arrival_us);
      EXPECT_EQ(read[i].position, written[i].position);
      EXPECT_EQ(read[i].end, written[i].end);
    }
    EXPECT_EQ(journal.CountFrom(start), written.size());
    EXPECT_EQ(journal.CountFrom(written[5].position), written.size() - 5);
    EXPECT_EQ(journal.CountFrom(journal.end()), 0u);

    // A record on its way to the file (written, not yet counted by Append)
    // is not read.
    std::string record;
    journal_record::Encode(Datagram(999), record);
    std::ofstream(Path(journal.end().file), std::ios::app | std::ios::binary) << record;
    EXPECT_FALSE(journal.ReadAt(journal.end()));
    EXPECT_EQ(journal.CountFrom(written.back().position), 1u);
  }
  EXPECT_EQ(Datagram(2).HostText(), "127.0.0.3");
}

// What is on disk, for the answers that wait on it: SyncSoon moves it on
// from the sync thread, Sync at once, and a file left for the next is
// synced before Sync returns.
TEST_F(TrapJournalTest, TheSyncedPositionFollowsTheSyncThread) {
  TrapJournal journal(dir_.string(), 8000);  // a file per 2,000 bytes
  const JournalPosition start = journal.Open();
  EXPECT_EQ(journal.synced(), start);
  auto batch = Batch(0, 10, 30);
  ASSERT_EQ(journal.Append(batch), batch.size());
  EXPECT_LT(journal.synced(), journal.end());
  journal.SyncSoon();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (journal.synced() < journal.end() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(journal.synced(), journal.end());

  // Past a roll: the first file goes to the sync thread when the second
  // begins.
  const uint64_t first_file = journal.end().file;
  for (int b = 1; journal.end().file == first_file && b < 100; ++b) {
    batch = Batch(b * 10, 10, 30);
    ASSERT_EQ(journal.Append(batch), batch.size());
  }
  ASSERT_GT(journal.end().file, first_file);
  journal.Sync();
  EXPECT_EQ(journal.synced(), journal.end());
  EXPECT_EQ(ReadAll(journal, start).size(), journal.CountFrom(start));
}

// A record keeps the sender's port; records an earlier version wrote (magic
// "VDT1", no port) are read on, with port 0.
TEST_F(TrapJournalTest, RecordsKeepThePortAndOldRecordsAreStillRead) {
  fs::create_directories(dir_);
  const ArrivedDatagram old_one = Datagram(1);
  {
    const auto put = [](std::string& out, const void* p, size_t n) {
      out.append(static_cast<const char*>(p), n);
    };
    uint32_t hash = 2166136261u;
    const auto fnv = [&hash](const void* p, size_t n) {
      for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<const uint8_t*>(p)[i]) * 16777619u;
    };
    fnv(&old_one.arrival_us, 8);
    fnv(&old_one.address, 4);
    fnv(old_one.bytes.data(), old_one.bytes.size());
    std::string record = "VDT1";
    const uint32_t length = static_cast<uint32_t>(old_one.bytes.size());
    put(record, &length, 4);
    put(record, &old_one.arrival_us, 8);
    put(record, &old_one.address, 4);
    put(record, &hash, 4);
    record += old_one.bytes;
    std::ofstream(Path(1), std::ios::binary) << record;
  }
  TrapJournal journal(dir_.string(), 1 << 20);
  const JournalPosition start = journal.Open();
  std::vector<ArrivedDatagram> batch = {Datagram(2)};
  batch[0].port = 4321;
  ASSERT_EQ(journal.Append(batch), 1u);
  const auto records = ReadAll(journal, start);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].bytes, old_one.bytes);
  EXPECT_EQ(records[0].address, old_one.address);
  EXPECT_EQ(records[0].arrival_us, old_one.arrival_us);
  EXPECT_EQ(records[0].port, 0);
  EXPECT_EQ(records[0].end.offset, journal_record::kOldHeaderSize + old_one.bytes.size());
  EXPECT_EQ(records[1].bytes, batch[0].bytes);
  EXPECT_EQ(records[1].port, 4321);
  EXPECT_EQ(journal.CountFrom(start), 2u);
}

TEST_F(TrapJournalTest, AKilledRunLeavesAPositionACutRecordAndANewFileBehind) {
  uint64_t first = 0;
  uint64_t first_size = 0;
  std::string id;
  {
    TrapJournal journal(dir_.string(), 1 << 20);
    EXPECT_EQ(journal.Open(), (JournalPosition{1, 0}));  // nothing on disk
    id = journal.id();
    auto batch = Batch(0, 3);
    ASSERT_EQ(journal.Append(batch), 3u);
    journal.Commit(batch[0].end);
    EXPECT_EQ(ReplayPos(), "1 " + std::to_string(batch[0].end.offset));
    first = batch[0].position.file;
  }  // killed: no Commit of the rest
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The kill cut the last record.
  first_size = fs::file_size(Path(first)) - 5;
  fs::resize_file(Path(first), first_size);

  TrapJournal journal(dir_.string(), 1 << 20);
  const JournalPosition start = journal.Open();
  EXPECT_EQ(journal.id(), id);
  EXPECT_EQ(start.file, first);
  EXPECT_EQ(ReplayPos(), "1 " + std::to_string(start.offset));
  // A new file, never the cut one.
  EXPECT_GT(journal.end().file, first);
  EXPECT_EQ(journal.end().offset, 0u);
  auto batch = Batch(3, 1);
  ASSERT_EQ(journal.Append(batch), 1u);
  EXPECT_EQ(batch[0].position, (JournalPosition{first + 1, 0}));
  EXPECT_EQ(fs::file_size(Path(first)), first_size);
  // The cut record is skipped; reading goes on in the next file.
  EXPECT_EQ(Texts(ReadAll(journal, start)), (std::vector<std::string>{"trap 1", "trap 3"}));
  EXPECT_EQ(journal.CountFrom(start), 2u);

  // Without a kept position (or with one naming a file that is gone),
  // reading starts at the first file.
  for (const char* kept : {"", "0 0\n"}) {
    std::ofstream(dir_ / "replay.pos") << kept;
    TrapJournal again(dir_.string(), 1 << 20);
    EXPECT_EQ(again.Open(), (JournalPosition{first, 0}));
    EXPECT_EQ(Texts(ReadAll(again, {first, 0})),
              (std::vector<std::string>{"trap 0", "trap 1", "trap 3"}));
  }
}

TEST_F(TrapJournalTest, CommitDeletesStoredFilesButNeverTheOneWritten) {
  TrapJournal journal(dir_.string(), 4000);  // a new file past 1000 bytes
  journal.Open();
  std::vector<ArrivedDatagram> written;
  while (Files().size() < 3) {
    auto batch = Batch(static_cast<int>(written.size()), 10, 100);  // 1240 bytes
    ASSERT_EQ(journal.Append(batch), 10u);
    for (auto& d : batch) written.push_back(std::move(d));
  }
  const auto files = Files();
  const uint64_t a = files.begin()->first;
  const uint64_t b = std::next(files.begin())->first;
  const uint64_t c = files.rbegin()->first;
  auto disk_bytes = [&] {
    uint64_t total = 0;
    for (const auto& [seq, size] : Files()) total += size;
    return total;
  };

  journal.Commit({a, files.at(a)});  // all of a
  EXPECT_EQ(Files().count(a), 0u);
  EXPECT_EQ(Files().count(b), 1u);
  journal.Commit({b, files.at(b) / 2});  // a part of b
  EXPECT_EQ(Files().count(b), 1u);
  EXPECT_EQ(ReplayPos(), std::to_string(b) + " " + std::to_string(files.at(b) / 2));
  // Rewritten in place, a shorter text leaves nothing of the longer one.
  EXPECT_EQ(fs::file_size(dir_ / "replay.pos"), ReplayPos().size() + 1);
  journal.Commit({a, 0});  // behind: ignored
  EXPECT_EQ(ReplayPos(), std::to_string(b) + " " + std::to_string(files.at(b) / 2));
  journal.Commit(journal.end());  // everything, the written file stays
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(Files().count(c), 1u);
  EXPECT_EQ(journal.bytes_on_disk(), disk_bytes());
  EXPECT_FALSE(journal.ReadAt(journal.end()));
  // A file that is gone: the first record of the next one.
  const auto next = journal.ReadAt({a, 0});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->position, (JournalPosition{c, 0}));
}

TEST_F(TrapJournalTest, TheSizeBoundRefusesTheRestOfABatchUntilStoredRecordsGo) {
  // 80 bytes a record: 3 fit in 256.
  TrapJournal journal(dir_.string(), 256);
  journal.Open();
  auto batch = Batch(0, 5, 52);
  EXPECT_EQ(journal.Append(batch), 3u);
  EXPECT_EQ(batch[2].end, journal.end());
  EXPECT_EQ(batch[3].position, JournalPosition{});
  EXPECT_EQ(batch[4].position, JournalPosition{});
  EXPECT_EQ(journal.bytes_on_disk(), 240u);
  // Stored while the full file is still the one written: it stays, and
  // the next append begins a new file and deletes it, so there is room.
  journal.Commit(journal.end());
  EXPECT_EQ(Files().size(), 1u);
  auto more = Batch(5, 1, 52);
  EXPECT_EQ(journal.Append(more), 1u);
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(journal.bytes_on_disk(), 80u);
  EXPECT_EQ(Texts(ReadAll(journal, batch[0].position)), (std::vector<std::string>{"trap 5"}));

  // A disabled journal takes nothing.
  TrapJournal off((dir_ / "off").string(), 0);
  EXPECT_FALSE(off.enabled());
  off.Open();
  EXPECT_EQ(off.Append(more), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "off"));
}

// The main thread reads (and commits) while the receive thread appends; a
// half-written record would read as damaged and skip the rest of its file.
TEST_F(TrapJournalTest, AReaderBesideTheWriterSeesEveryRecordWhole) {
  TrapJournal journal(dir_.string(), 64 << 10);  // a new file every 16 KiB
  JournalPosition at = journal.Open();
  constexpr int kRecords = 20000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int next = 0;
    while (!stop && next < kRecords && std::chrono::steady_clock::now() < deadline) {
      // Batches of 1 to 37 records of varying size.
      std::vector<ArrivedDatagram> batch;
      for (int i = next; i < std::min(next + 1 + next % 37, kRecords); ++i)
        batch.push_back(Datagram(i, i % 300));
      const size_t taken = journal.Append(batch);
      next += static_cast<int>(taken);
      if (taken < batch.size()) std::this_thread::yield();  // full: the reader frees room
    }
  });
  int read = 0;
  bool whole = true;
  while (whole && read < kRecords && std::chrono::steady_clock::now() < deadline) {
    auto d = journal.ReadAt(at);
    if (!d) {
      std::this_thread::yield();
      continue;
    }
    whole = d->bytes == Datagram(read, read % 300).bytes &&
            (d->position == at || (d->position.file > at.file && d->position.offset == 0));
    EXPECT_TRUE(whole) << "record " << read << " at " << d->position.file << " "
                       << d->position.offset;
    at = d->end;
    ++read;
    if (read % 50 == 0) journal.Commit(at);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(read, kRecords);
  EXPECT_FALSE(journal.ReadAt(at));
  EXPECT_GT(at.file, 10u);  // it went through many files
}

// The receive thread journals before it queues; what the journal refuses is
// counted and not queued, unless the journal is off.
TEST_F(TrapJournalTest, TheReceiverQueuesWhatTheJournalTook) {
  struct Case {
    uint64_t journal_bytes;
    size_t queued;
  };
  // 100-byte datagrams, 128 bytes a record: 7 fit in 1000.
  for (const Case c : {Case{1000, 7}, Case{0, 12}}) {
    SCOPED_TRACE(c.journal_bytes);
    fs::remove_all(dir_);
    TrapJournal journal(dir_.string(), c.journal_bytes);
    journal.Open();
    TrapCounters counters;
    std::atomic<int32_t> ena{0};
    TrapReceiver receiver(TrapReceiverSettings{0}, counters, ena, &journal);
    receiver.Open([] {});
    JournalPosition head, published;
    receiver.Peek(&head, &published);
    EXPECT_EQ(head, JournalPosition{});
    EXPECT_EQ(published, journal.end());

    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(receiver.local_port());
    const std::string bytes(100, 'd');
    for (int i = 0; i < 12; ++i)
      ASSERT_EQ(::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                100);
    ::close(sender);
    for (int i = 0; i < 500 && counters.received + counters.kernel_drops < 12; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    receiver.Close();
    ASSERT_EQ(counters.received, 12u);

    EXPECT_EQ(receiver.queued(), c.queued);
    EXPECT_EQ(counters.spool_full, 12 - c.queued);
    receiver.Peek(&head, &published);
    EXPECT_EQ(published, journal.end());
    const auto queued = receiver.TakeAll();
    ASSERT_EQ(queued.size(), c.queued);
    EXPECT_EQ(head, queued.front().position);
    if (!journal.enabled()) {
      for (const auto& d : queued) EXPECT_EQ(d.position.file, 0u);
      continue;
    }
    EXPECT_EQ(queued.back().end, published);
    const auto read = ReadAll(journal, queued.front().position);
    ASSERT_EQ(read.size(), queued.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].position, queued[i].position);
      EXPECT_EQ(read[i].bytes, bytes);
      EXPECT_EQ(read[i].arrival_us, queued[i].arrival_us);
    }
  }
}

}  // namespace
}  // namespace vd
