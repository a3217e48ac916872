#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vd {

// A place in the journal: file sequence number and byte offset. Ordered.
struct JournalPosition {
  uint64_t file = 0;  // 0: none / not journaled
  uint64_t offset = 0;
  auto operator<=>(const JournalPosition&) const = default;
  bool operator==(const JournalPosition&) const = default;
};

// The clock of arrival times: microseconds since the epoch (wall clock, as
// the kernel's SO_TIMESTAMP).
inline int64_t ArrivalClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One trap datagram as it arrived: its bytes, the sender's IPv4 address
// (network byte order) and UDP port, the arrival time in microseconds since
// the epoch, and where the journal keeps it.
struct ArrivedDatagram {
  std::string bytes;
  uint32_t address = 0;
  int64_t arrival_us = 0;
  uint16_t port = 0;  // host byte order; 0 in records of earlier versions
  JournalPosition position;  // where its record starts; file 0: not journaled
  JournalPosition end;       // right after its record

  // The sender as dotted text.
  std::string HostText() const;
};

// The journal of trap datagrams: the receive thread appends every datagram
// it reads before it is queued for handling, and the store keeps the
// position of the last one handled in the database, so after a crash or a
// reconnect handling resumes there and every datagram is stored once.
//
// Files `<dir>/traps-NNNNNNNNNN.spool`, appended in order and read in
// sequence order; a new file is begun past 4 MiB (or a quarter of the size
// bound, when that is smaller: the file being written is never deleted, so
// it must not fill the bound alone), and at every Open, so a record cut by a
// kill at the end of an earlier run's file is never appended to. Each
// record:
//
//    0       4       8               16      20   22   24      28
//   +-------+-------+---------------+-------+----+----+-------+----------------+
//   | magic | size  |  arrival (us) | IPv4  |port| 0  | check | datagram bytes |
//   +-------+-------+---------------+-------+----+----+-------+----------------+
//
// little-endian integers, magic "VDT2", check = FNV-1a over arrival,
// address, port and bytes (the port answers informs from the journal).
// Records of earlier versions (magic "VDT1": no port and reserved octets,
// a 24-octet header, check over arrival, address and bytes) are read as
// well, with port 0. A record cut off or damaged ends its file's reading
// (logged once per file).
//
// `<dir>/journal.id`: 16 lower-case hex digits drawn at random when the
// journal is first made and kept after; a stored position means something
// only together with this id. `<dir>/replay.pos` holds "SEQ OFFSET" of the
// last Commit.
//
// Threads: the receive thread calls Append, SyncSoon and Sync; the main
// thread calls ReadAt, CountFrom and Commit, also while the receive thread
// appends. Open runs before the receive thread starts. A thread of the
// journal's own runs the fdatasync of SyncSoon and of a file left for the
// next one, so the receive thread goes on reading the socket meanwhile (a
// sync waits behind the database server's own on the same disk: tens of
// milliseconds, in which a burst would overflow the socket).
class TrapJournal {
 public:
  // `max_bytes` bounds the files on disk together; 0 disables the journal:
  // Append then takes nothing, and Open only finds what an earlier run left
  // (it creates no folder, id or file), so that can still be read.
  TrapJournal(std::string dir, uint64_t max_bytes);
  ~TrapJournal();
  TrapJournal(const TrapJournal&) = delete;
  TrapJournal& operator=(const TrapJournal&) = delete;

  bool enabled() const { return max_bytes_ > 0 && !dir_.empty(); }

  // Creates the folder; finds the files an earlier run left; reads or
  // creates the journal id; begins a new write file. Deletes the files that
  // end at or before the kept position, and empty ones. Returns the position
  // kept in `replay.pos`, or, when there is none or it names a file no
  // longer there, the start of the first file on disk, or {next sequence,
  // 0} when there are no files.
  JournalPosition Open();
  const std::string& id() const { return id_; }

  // RECEIVE THREAD. Writes the records of `batch` (in order) at the end of
  // the journal with one write() call, sets each written datagram's
  // position and end, and returns how many were written from the front; the
  // rest (those that would pass max_bytes, or all on a write error, which
  // is logged once per run) are not written and keep position {0, 0}.
  size_t Append(std::vector<ArrivedDatagram>& batch);
  // RECEIVE THREAD. fdatasync of the write file when something was written
  // since the last sync, on the journal's sync thread; returns at once.
  void SyncSoon();
  // RECEIVE THREAD (or once it has ended). The same, done when it returns,
  // with every sync handed to the sync thread before.
  void Sync();

  // MAIN THREAD. The record that starts at `from`, or, when `from` is at or
  // past the end of its file, at a damaged or cut record, or names a file
  // that is gone, the first record of the next file on disk. Nothing when
  // there is no complete record there yet. Never reads past what Append
  // has completely written.
  std::optional<ArrivedDatagram> ReadAt(JournalPosition from);
  // MAIN THREAD. The number of complete records from `from` to the end.
  uint64_t CountFrom(JournalPosition from);
  // The position after the last record written.
  JournalPosition end() const;
  // The position up to which records are on disk (synced); any thread.
  JournalPosition synced() const;
  // MAIN THREAD. Everything before `upto` is stored: the files that end at
  // or before it (but the last one, which is being written) are deleted and
  // `upto` is kept in `replay.pos`. Ignored unless `upto` is past the last
  // committed position. (Append deletes such files as well when it begins a
  // new file.)
  void Commit(JournalPosition upto);
  uint64_t bytes_on_disk() const;

 private:
  struct File {
    uint64_t seq;
    uint64_t size;  // bytes completely written
  };

  std::string PathOf(uint64_t seq) const;
  // Only reads it when the journal is disabled.
  void ReadOrCreateId();
  // Leaves the write file (LeaveWriteFile) and begins the next one.
  void BeginFile();
  // Closes the write file; the sync thread syncs it first when it holds
  // records not yet synced.
  void LeaveWriteFile();
  // Records up to `upto` are on disk (any thread).
  void MarkSynced(JournalPosition upto);
  // Deletes the files before the last that end at or before `upto` (with
  // `empty_too`, empty ones as well).
  void DropFiles(JournalPosition upto, bool empty_too);
  JournalPosition committed() const;
  bool Listed(uint64_t seq) const;
  int ReadFd(uint64_t seq);
  // Rewrites `replay.pos` in place (main thread).
  void KeepPosition(JournalPosition upto);
  void Reset();

  const std::string dir_;
  const uint64_t max_bytes_;
  uint64_t roll_bytes_;
  std::string id_;

  mutable std::mutex mutex_;
  std::vector<File> files_;  // on disk, ascending sequence; guarded
  uint64_t bytes_ = 0;       // on disk and reserved by Append; guarded
  JournalPosition end_;      // guarded
  JournalPosition synced_;   // guarded
  JournalPosition committed_;  // guarded

  // Receive thread (and Open).
  int write_fd_ = -1;
  uint64_t write_seq_ = 0;
  uint64_t write_size_ = 0;
  uint64_t next_seq_ = 1;
  bool unsynced_ = false;
  bool write_error_logged_ = false;
  std::string buffer_;

  // The sync thread: fdatasync and close of the descriptors handed to it,
  // then `synced_` moves up to the position handed with each.
  class Syncer {
   public:
    explicit Syncer(TrapJournal& journal) : journal_(journal) {}
    ~Syncer();
    // Takes `fd`, which holds the records up to `upto`: synced and closed on
    // the thread (started at the first).
    void Hand(int fd, JournalPosition upto);
    // Returns once everything handed is synced.
    void Drain();

   private:
    struct Handed {
      int fd;
      JournalPosition upto;
    };
    void Run();
    TrapJournal& journal_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Handed> handed_;  // guarded, as are the next two
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
  };
  Syncer syncer_{*this};

  // Main thread.
  std::map<uint64_t, int> read_fds_;
  int position_fd_ = -1;              // replay.pos, kept open
  size_t position_size_ = SIZE_MAX;   // its length; unknown until written
  std::set<uint64_t> damage_logged_;  // files whose damage was logged
};

// The record format and file names of the journal.
namespace journal_record {

inline constexpr size_t kHeaderSize = 28;     // the records written ("VDT2")
inline constexpr size_t kOldHeaderSize = 24;  // "VDT1" records, read only
inline constexpr uint32_t kMaxBytes = 65535;
inline constexpr char kPositionFile[] = "replay.pos";

// "traps-0000000042.spool" for 42.
std::string FileName(uint64_t seq);
// The sequence number of a journal file's name; 0 for any other name.
uint64_t SequenceOf(const std::string& name);
// Appends the record of `datagram` to `out`.
void Encode(const ArrivedDatagram& datagram, std::string& out);
// The octets of the record of `datagram`.
inline uint64_t EncodedSize(const ArrivedDatagram& datagram) {
  return kHeaderSize + datagram.bytes.size();
}
// The size of the record at `at` of `fd` when its header is sound and it
// ends by `limit`; 0 otherwise.
uint64_t RecordSize(int fd, uint64_t at, uint64_t limit);
// Reads the record at `at` of `fd`, which must end by `limit`; false when it
// is cut off or damaged.
bool Read(int fd, uint64_t at, uint64_t limit, ArrivedDatagram* out, uint64_t* size);
// Writes all of it, going on after a short write.
bool WriteAll(int fd, const char* data, size_t size);
// "SEQ OFFSET" in `path`, written through a temporary file and a rename.
void WritePosition(const std::string& path, JournalPosition position);
std::optional<JournalPosition> ReadPosition(const std::string& path);

}  // namespace journal_record
}  // namespace vd
