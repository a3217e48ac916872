#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "traps/trap_journal.h"

namespace vd {

// The disk spool of trap datagrams that could not be stored (the database
// was unreachable, or a transaction holding their rows was lost), replayed
// in arrival order once the database is back.
//
// Files `<dir>/traps-NNNNNNNNNN.spool`, appended in order and read in name
// order. Each record is a journal record (trap_journal.h: magic "VDT2",
// arrival, address, port, check, datagram bytes). A record cut off by a killed process or damaged ends
// its file's reading (logged once).
//
// `<dir>/replay.pos` holds "SEQ OFFSET": everything before it is stored, so
// a replay cut short by a stop or a crash goes on after it and stores
// nothing twice. A file is deleted once everything in it is stored.
class TrapSpool {
 public:
  struct Position {
    uint64_t file = 0;    // sequence number of the file
    uint64_t offset = 0;  // byte offset in it
    bool operator==(const Position&) const = default;
  };

  // `max_bytes` bounds the files on disk together.
  TrapSpool(std::string dir, uint64_t max_bytes);
  ~TrapSpool();
  TrapSpool(const TrapSpool&) = delete;
  TrapSpool& operator=(const TrapSpool&) = delete;

  // Finds what an earlier run left: the files and the replay position.
  // Returns the number of records still to replay. Creates the folder.
  uint64_t Open();

  // Appends a record (buffered; written by Flush). False when the spool is
  // full (the datagram is not taken).
  bool Append(const ArrivedDatagram& datagram);
  // Writes the buffered records; `sync` also forces them to disk.
  void Flush(bool sync);
  size_t buffered() const { return buffer_records_; }

  // Records appended and not yet committed as stored.
  uint64_t records() const { return records_; }
  bool empty() const { return records_ == 0; }
  uint64_t bytes_on_disk() const { return disk_bytes_ + buffer_.size(); }

  // The next record to replay, in arrival order; nothing at the end.
  std::optional<ArrivedDatagram> Next();
  // Where reading stands (after the record Next gave last).
  Position read_position() const { return read_; }
  // Every record read so far (but the last one when `keep_last`, still in
  // work) is stored: they leave the spool, finished files are deleted, the
  // position is kept on disk. Returns their number.
  uint64_t Commit(bool keep_last = false);
  // Reading goes back to the last committed position (the rows read since
  // were lost with their transaction).
  void Rewind();

 private:
  std::string FilePath(uint64_t seq) const;
  void OpenWriteFile();
  void WritePosition();
  void DropFilesBefore(uint64_t seq);
  // Reads the record at `at` of the open read file; false at its end or at
  // a damaged record.
  bool ReadRecord(int fd, uint64_t at, ArrivedDatagram* out, uint64_t* size);
  void CloseReadFile();

  std::string dir_;
  uint64_t max_bytes_;
  std::vector<uint64_t> files_;  // sequence numbers on disk, ascending
  uint64_t next_seq_ = 1;
  int read_fd_ = -1;
  uint64_t read_fd_seq_ = 0;
  int write_fd_ = -1;
  uint64_t write_seq_ = 0;
  uint64_t write_size_ = 0;
  std::string buffer_;
  size_t buffer_records_ = 0;
  uint64_t disk_bytes_ = 0;
  uint64_t records_ = 0;
  // Records between committed_ and read_.
  uint64_t read_records_ = 0;
  Position committed_;
  Position read_;
  Position before_last_;  // read_ before the last record Next gave
};

}  // namespace vd
