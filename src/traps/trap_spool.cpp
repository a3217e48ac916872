#include "traps/trap_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/log.h"

namespace vd {
namespace {

// A new file is begun past this size, so stored files can be deleted early.
constexpr uint64_t kFileRollBytes = 8u << 20;

}  // namespace

using namespace journal_record;

TrapSpool::TrapSpool(std::string dir, uint64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes) {}

TrapSpool::~TrapSpool() {
  Flush(true);
  CloseReadFile();
  if (write_fd_ >= 0) ::close(write_fd_);
}

std::string TrapSpool::FilePath(uint64_t seq) const {
  return dir_ + "/" + FileName(seq);
}

uint64_t TrapSpool::Open() {
  if (dir_.empty()) return 0;  // no spool: Append refuses
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  files_.clear();
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const uint64_t seq = SequenceOf(entry.path().filename().string());
    if (seq) files_.push_back(seq);
  }
  std::sort(files_.begin(), files_.end());
  next_seq_ = files_.empty() ? 1 : files_.back() + 1;
  committed_ = {files_.empty() ? next_seq_ : files_.front(), 0};
  const auto saved = ReadPosition(dir_ + "/" + kPositionFile);
  if (saved && std::find(files_.begin(), files_.end(), saved->file) != files_.end()) {
    committed_ = {saved->file, saved->offset};
  }
  DropFilesBefore(committed_.file);
  // Count what is left to replay; the files of an earlier run are never
  // appended to (their last record may be cut).
  read_ = committed_;
  records_ = 0;
  disk_bytes_ = 0;
  for (uint64_t seq : files_) {
    disk_bytes_ += std::filesystem::file_size(FilePath(seq), ec);
    const int fd = ::open(FilePath(seq).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    uint64_t at = seq == committed_.file ? committed_.offset : 0;
    ArrivedDatagram record;
    uint64_t size = 0;
    while (ReadRecord(fd, at, &record, &size)) {
      ++records_;
      at += size;
    }
    ::close(fd);
  }
  read_records_ = 0;
  if (records_ == 0) {
    // Nothing to replay: start clean.
    DropFilesBefore(next_seq_);
    committed_ = read_ = {next_seq_, 0};
  }
  return records_;
}

bool TrapSpool::ReadRecord(int fd, uint64_t at, ArrivedDatagram* out, uint64_t* size) {
  return Read(fd, at, UINT64_MAX, out, size);
}

bool TrapSpool::Append(const ArrivedDatagram& datagram) {
  if (dir_.empty() || datagram.bytes.size() > kMaxBytes ||
      bytes_on_disk() + EncodedSize(datagram) > max_bytes_) {
    return false;
  }
  Encode(datagram, buffer_);
  ++buffer_records_;
  ++records_;
  return true;
}

void TrapSpool::OpenWriteFile() {
  write_seq_ = next_seq_++;
  write_fd_ = ::open(FilePath(write_seq_).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  write_size_ = 0;
  if (write_fd_ >= 0) files_.push_back(write_seq_);
}

void TrapSpool::Flush(bool sync) {
  if (!buffer_.empty()) {
    if (write_fd_ < 0) OpenWriteFile();
    if (write_fd_ < 0 || !WriteAll(write_fd_, buffer_.data(), buffer_.size())) {
      // The records stay counted; a full disk loses them here only.
      WriteLog("Trap spool: cannot write " + FilePath(write_seq_) + ": " + std::strerror(errno));
    }
    write_size_ += buffer_.size();
    disk_bytes_ += buffer_.size();
    buffer_.clear();
    buffer_records_ = 0;
  }
  if (write_fd_ >= 0 && sync) ::fdatasync(write_fd_);
  if (write_fd_ >= 0 && write_size_ >= kFileRollBytes) {
    if (!sync) ::fdatasync(write_fd_);
    ::close(write_fd_);
    write_fd_ = -1;
  }
}

void TrapSpool::CloseReadFile() {
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
}

std::optional<ArrivedDatagram> TrapSpool::Next() {
  if (!buffer_.empty()) Flush(false);
  for (;;) {
    auto file = std::find(files_.begin(), files_.end(), read_.file);
    if (file == files_.end()) return std::nullopt;
    if (read_fd_ < 0 || read_fd_seq_ != read_.file) {
      CloseReadFile();
      read_fd_ = ::open(FilePath(read_.file).c_str(), O_RDONLY | O_CLOEXEC);
      read_fd_seq_ = read_.file;
    }
    ArrivedDatagram record;
    uint64_t size = 0;
    if (read_fd_ >= 0 && ReadRecord(read_fd_, read_.offset, &record, &size)) {
      before_last_ = read_;
      read_.offset += size;
      ++read_records_;
      return record;
    }
    const bool writing = write_fd_ >= 0 && read_.file == write_seq_;
    if (writing || std::next(file) == files_.end()) return std::nullopt;
    if (read_.offset < std::filesystem::file_size(FilePath(read_.file))) {
      WriteLog("Trap spool: damaged record in " + FilePath(read_.file) + " at byte " +
               std::to_string(read_.offset) + "; the rest of the file is skipped");
    }
    read_ = {*std::next(file), 0};
  }
}

uint64_t TrapSpool::Commit(bool keep_last) {
  keep_last = keep_last && read_records_ > 0;
  const uint64_t passed = read_records_ - (keep_last ? 1 : 0);
  if (passed == 0) return 0;
  records_ -= std::min(records_, passed);
  read_records_ -= passed;
  committed_ = keep_last ? before_last_ : read_;
  if (records_ == 0 && buffer_.empty()) {
    // Everything is stored: no file is kept.
    CloseReadFile();
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
    DropFilesBefore(next_seq_);
    committed_ = read_ = {next_seq_, 0};
    return passed;
  }
  DropFilesBefore(committed_.file);
  WritePosition();
  return passed;
}

void TrapSpool::Rewind() {
  read_ = committed_;
  read_records_ = 0;
  CloseReadFile();
}

void TrapSpool::WritePosition() {
  journal_record::WritePosition(dir_ + "/" + kPositionFile, {committed_.file, committed_.offset});
}

void TrapSpool::DropFilesBefore(uint64_t seq) {
  std::error_code ec;
  while (!files_.empty() && files_.front() < seq) {
    if (read_fd_ >= 0 && read_fd_seq_ == files_.front()) CloseReadFile();
    const std::string path = FilePath(files_.front());
    disk_bytes_ -= std::min<uint64_t>(disk_bytes_, std::filesystem::file_size(path, ec));
    std::filesystem::remove(path, ec);
    files_.erase(files_.begin());
  }
  if (files_.empty()) {
    std::filesystem::remove(dir_ + "/" + kPositionFile, ec);
    disk_bytes_ = 0;
  }
}

}  // namespace vd
