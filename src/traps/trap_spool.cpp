#include "traps/trap_spool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/log.h"

namespace vd {
namespace {

constexpr uint32_t kMagic = 0x31544456;  // "VDT1" little-endian
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kMaxRecordBytes = 65535;
// A new file is begun past this size, so stored files can be deleted early.
constexpr uint64_t kFileRollBytes = 8u << 20;
constexpr char kPositionFile[] = "replay.pos";

uint32_t Fnv1a(uint32_t hash, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

uint32_t Check(int64_t arrival_us, uint32_t address, std::string_view bytes) {
  uint32_t hash = 2166136261u;
  hash = Fnv1a(hash, &arrival_us, sizeof arrival_us);
  hash = Fnv1a(hash, &address, sizeof address);
  return Fnv1a(hash, bytes.data(), bytes.size());
}

template <typename T>
void Put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T Get(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAt(int fd, char* data, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// "traps-0000000042.spool" → 42; 0 for any other name.
uint64_t SequenceOf(const std::string& name) {
  if (name.size() != 22 || name.compare(0, 6, "traps-") != 0 || name.compare(16, 6, ".spool") != 0)
    return 0;
  uint64_t seq = 0;
  for (size_t i = 6; i < 16; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    seq = seq * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return seq;
}

}  // namespace

std::string ArrivedDatagram::HostText() const {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

TrapSpool::TrapSpool(std::string dir, uint64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes) {}

TrapSpool::~TrapSpool() {
  Flush(true);
  CloseReadFile();
  if (write_fd_ >= 0) ::close(write_fd_);
}

std::string TrapSpool::FilePath(uint64_t seq) const {
  char name[32];
  std::snprintf(name, sizeof name, "traps-%010llu.spool", static_cast<unsigned long long>(seq));
  return dir_ + "/" + name;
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
  std::ifstream position(dir_ + "/" + kPositionFile);
  Position saved;
  if (position >> saved.file >> saved.offset &&
      std::find(files_.begin(), files_.end(), saved.file) != files_.end()) {
    committed_ = saved;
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
  char header[kHeaderSize];
  if (!ReadAt(fd, header, kHeaderSize, at)) return false;
  const uint32_t length = Get<uint32_t>(header + 4);
  if (Get<uint32_t>(header) != kMagic || length > kMaxRecordBytes) return false;
  out->bytes.resize(length);
  if (!ReadAt(fd, out->bytes.data(), length, at + kHeaderSize)) return false;
  out->arrival_us = Get<int64_t>(header + 8);
  out->address = Get<uint32_t>(header + 16);
  if (Get<uint32_t>(header + 20) != Check(out->arrival_us, out->address, out->bytes)) return false;
  *size = kHeaderSize + length;
  return true;
}

bool TrapSpool::Append(const ArrivedDatagram& datagram) {
  if (dir_.empty() || datagram.bytes.size() > kMaxRecordBytes ||
      bytes_on_disk() + kHeaderSize + datagram.bytes.size() > max_bytes_) {
    return false;
  }
  Put(buffer_, kMagic);
  Put(buffer_, static_cast<uint32_t>(datagram.bytes.size()));
  Put(buffer_, datagram.arrival_us);
  Put(buffer_, datagram.address);
  Put(buffer_, Check(datagram.arrival_us, datagram.address, datagram.bytes));
  buffer_ += datagram.bytes;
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
  const std::string path = dir_ + "/" + kPositionFile;
  const std::string text =
      std::to_string(committed_.file) + " " + std::to_string(committed_.offset) + "\n";
  const int fd = ::open((path + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = WriteAll(fd, text.data(), text.size());
  ::close(fd);
  if (written) ::rename((path + ".new").c_str(), path.c_str());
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
