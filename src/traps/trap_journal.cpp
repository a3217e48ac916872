#include "traps/trap_journal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/log.h"

namespace vd {
namespace journal_record {
namespace {

constexpr uint32_t kMagic = 0x32544456;     // "VDT2" little-endian
constexpr uint32_t kOldMagic = 0x31544456;  // "VDT1": records without the port

uint32_t Fnv1a(uint32_t hash, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

// The check of a record; "VDT1" records had no port in it.
uint32_t Check(int64_t arrival_us, uint32_t address, std::optional<uint16_t> port,
               std::string_view bytes) {
  uint32_t hash = 2166136261u;
  hash = Fnv1a(hash, &arrival_us, sizeof arrival_us);
  hash = Fnv1a(hash, &address, sizeof address);
  if (port) hash = Fnv1a(hash, &*port, sizeof *port);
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

bool PreadAll(int fd, char* data, size_t size, uint64_t at) {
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

}  // namespace

std::string FileName(uint64_t seq) {
  char name[32];
  std::snprintf(name, sizeof name, "traps-%010llu.spool", static_cast<unsigned long long>(seq));
  return name;
}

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

void Encode(const ArrivedDatagram& datagram, std::string& out) {
  Put(out, kMagic);
  Put(out, static_cast<uint32_t>(datagram.bytes.size()));
  Put(out, datagram.arrival_us);
  Put(out, datagram.address);
  Put(out, datagram.port);
  Put(out, uint16_t{0});
  Put(out, Check(datagram.arrival_us, datagram.address, datagram.port, datagram.bytes));
  out += datagram.bytes;
}

namespace {

// The header at `at`, when it is sound and its record ends by `limit`: its
// size (0 when not).
size_t ReadHeader(int fd, uint64_t at, uint64_t limit, char (&header)[kHeaderSize]) {
  if (at > limit || limit - at < kOldHeaderSize) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kHeaderSize, limit - at));
  if (!PreadAll(fd, header, want, at)) return 0;
  const uint32_t magic = Get<uint32_t>(header);
  const size_t size = magic == kMagic ? kHeaderSize : magic == kOldMagic ? kOldHeaderSize : 0;
  const uint32_t length = Get<uint32_t>(header + 4);
  if (size == 0 || size > want || length > kMaxBytes || limit - at - size < length) return 0;
  return size;
}

}  // namespace

uint64_t RecordSize(int fd, uint64_t at, uint64_t limit) {
  char header[kHeaderSize];
  const size_t header_size = ReadHeader(fd, at, limit, header);
  return header_size ? header_size + Get<uint32_t>(header + 4) : 0;
}

bool Read(int fd, uint64_t at, uint64_t limit, ArrivedDatagram* out, uint64_t* size) {
  char header[kHeaderSize];
  const size_t header_size = ReadHeader(fd, at, limit, header);
  if (header_size == 0) return false;
  const uint32_t length = Get<uint32_t>(header + 4);
  out->bytes.resize(length);
  if (!PreadAll(fd, out->bytes.data(), length, at + header_size)) return false;
  out->arrival_us = Get<int64_t>(header + 8);
  out->address = Get<uint32_t>(header + 16);
  const bool old = header_size == kOldHeaderSize;
  out->port = old ? 0 : Get<uint16_t>(header + 20);
  const uint32_t check = Get<uint32_t>(header + header_size - 4);
  if (check != Check(out->arrival_us, out->address,
                     old ? std::nullopt : std::optional<uint16_t>(out->port), out->bytes))
    return false;
  *size = header_size + length;
  return true;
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

void WritePosition(const std::string& path, JournalPosition position) {
  const std::string text =
      std::to_string(position.file) + " " + std::to_string(position.offset) + "\n";
  const int fd = ::open((path + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = WriteAll(fd, text.data(), text.size());
  ::close(fd);
  if (written) ::rename((path + ".new").c_str(), path.c_str());
}

std::optional<JournalPosition> ReadPosition(const std::string& path) {
  std::ifstream in(path);
  JournalPosition position;
  if (in >> position.file >> position.offset) return position;
  return std::nullopt;
}

}  // namespace journal_record

using namespace journal_record;

namespace {

constexpr uint64_t kRollBytes = 4u << 20;
constexpr char kIdFile[] = "journal.id";

void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool IsId(const std::string& text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string NewId() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    std::random_device random;
    value = (uint64_t{random()} << 32) ^ random();
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::string ArrivedDatagram::HostText() const {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

TrapJournal::TrapJournal(std::string dir, uint64_t max_bytes)
    : dir_(std::move(dir)),
      max_bytes_(max_bytes),
      roll_bytes_(std::clamp<uint64_t>(max_bytes / 4, 1, kRollBytes)) {}

TrapJournal::~TrapJournal() {
  Reset();
}

void TrapJournal::Reset() {
  syncer_.Drain();  // no sync of an earlier Open marks this one's position
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
  unsynced_ = false;
  for (const auto& [seq, fd] : read_fds_) ::close(fd);
  read_fds_.clear();
  if (position_fd_ >= 0) ::close(position_fd_);
  position_fd_ = -1;
  position_size_ = SIZE_MAX;
}

std::string TrapJournal::PathOf(uint64_t seq) const {
  return dir_ + "/" + FileName(seq);
}

JournalPosition TrapJournal::Open() {
  Reset();
  std::error_code ec;
  std::vector<File> found;
  if (enabled()) std::filesystem::create_directories(dir_, ec);
  if (!dir_.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      const uint64_t seq = SequenceOf(entry.path().filename().string());
      const uint64_t size = seq ? std::filesystem::file_size(entry.path(), ec) : 0;
      if (seq && !ec) found.push_back({seq, size});
    }
  }
  std::sort(found.begin(), found.end(), [](const File& a, const File& b) { return a.seq < b.seq; });
  const auto kept = dir_.empty() ? std::nullopt : ReadPosition(dir_ + "/" + kPositionFile);
  // Sequence numbers never go back, so a position kept anywhere stays
  // behind everything written later.
  next_seq_ = std::max(found.empty() ? 0 : found.back().seq, kept ? kept->file : 0) + 1;
  {
    std::lock_guard lock(mutex_);
    files_ = found;
    bytes_ = 0;
    for (const File& file : files_) bytes_ += file.size;
    end_ = files_.empty() ? JournalPosition{next_seq_, 0}
                          : JournalPosition{files_.back().seq, files_.back().size};
    synced_ = end_;  // what an earlier run left is read from the files
  }
  if (!dir_.empty()) ReadOrCreateId();
  if (enabled()) BeginFile();
  // What is wholly before the kept position is stored; empty files hold
  // nothing.
  DropFiles(kept.value_or(JournalPosition{}), /*empty_too=*/true);
  const bool kept_there = kept && Listed(kept->file);
  std::lock_guard lock(mutex_);
  committed_ = kept_there       ? *kept
               : files_.empty() ? JournalPosition{next_seq_, 0}
                                : JournalPosition{files_.front().seq, 0};
  return committed_;
}

void TrapJournal::ReadOrCreateId() {
  const std::string path = dir_ + "/" + kIdFile;
  {
    std::ifstream in(path);
    std::string text;
    if (in >> text && IsId(text)) {
      id_ = text;
      return;
    }
    if (!enabled()) return;  // a disabled journal makes nothing
    if (in.is_open()) WriteLog("Trap journal: " + path + " is damaged; a new journal id is made");
  }
  id_ = NewId();
  const std::string text = id_ + "\n";
  const int fd = ::open((path + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  written = written && ::rename((path + ".new").c_str(), path.c_str()) == 0;
  if (!written) {
    WriteLog("Trap journal: cannot write " + path + ": " + std::strerror(errno));
    return;
  }
  SyncFolder(dir_);
}

void TrapJournal::BeginFile() {
  LeaveWriteFile();
  const uint64_t seq = next_seq_++;
  const int fd =
      ::open(PathOf(seq).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (!write_error_logged_)
      WriteLog("Trap journal: cannot create " + PathOf(seq) + ": " + std::strerror(errno));
    write_error_logged_ = true;
    return;
  }
  // The new name survives a power cut along with the records synced later.
  SyncFolder(dir_);
  write_fd_ = fd;
  write_seq_ = seq;
  write_size_ = 0;
  std::lock_guard lock(mutex_);
  files_.push_back({seq, 0});
  end_ = {seq, 0};
}

size_t TrapJournal::Append(std::vector<ArrivedDatagram>& batch) {
  if (!enabled() || batch.empty()) return 0;
  if (write_fd_ < 0 || write_size_ >= roll_bytes_) {
    BeginFile();
    // The file just closed may be stored already; without this a journal
    // full of stored records would wait for a Commit that nothing brings.
    DropFiles(committed(), /*empty_too=*/false);
  }
  // Reserve the room first; Commit may free more meanwhile, never less.
  size_t count = 0;
  uint64_t reserved = 0;
  {
    std::lock_guard lock(mutex_);
    const uint64_t room = max_bytes_ > bytes_ ? max_bytes_ - bytes_ : 0;
    for (const ArrivedDatagram& datagram : batch) {
      const uint64_t size = EncodedSize(datagram);
      if (datagram.bytes.size() > kMaxBytes || reserved + size > room) break;
      reserved += size;
      ++count;
    }
    bytes_ += reserved;
  }
  if (count == 0) return 0;

  buffer_.clear();
  for (size_t i = 0; i < count; ++i) Encode(batch[i], buffer_);
  ssize_t n = -1;
  int error = EBADF;
  if (write_fd_ >= 0) {
    do n = ::write(write_fd_, buffer_.data(), buffer_.size());
    while (n < 0 && errno == EINTR);
    error = errno;
  }
  // The records wholly written; a short write (a full disk) leaves the rest.
  size_t written = 0;
  uint64_t good = 0;
  const uint64_t done = n > 0 ? static_cast<uint64_t>(n) : 0;
  while (written < count && good + EncodedSize(batch[written]) <= done) {
    ArrivedDatagram& datagram = batch[written++];
    datagram.position = {write_seq_, write_size_ + good};
    good += EncodedSize(datagram);
    datagram.end = {write_seq_, write_size_ + good};
  }
  if (done != buffer_.size()) {
    if (!write_error_logged_) {
      WriteLog("Trap journal: cannot write " + PathOf(write_seq_) + ": " +
               (n < 0 ? std::strerror(error) : "short write"));
    }
    write_error_logged_ = true;
  }
  // A part of a record must not stay where the next one is appended: cut
  // it off, or else go on in a new file.
  const bool part_left = write_fd_ >= 0 && done > good &&
                         ::ftruncate(write_fd_, static_cast<off_t>(write_size_ + good)) != 0;
  write_size_ += good;
  if (good > 0) unsynced_ = true;
  if (part_left) LeaveWriteFile();
  std::lock_guard lock(mutex_);
  bytes_ -= reserved - good;
  if (good > 0) {
    files_.back().size = write_size_;
    end_ = {write_seq_, write_size_};
  }
  return written;
}

void TrapJournal::SyncSoon() {
  if (write_fd_ < 0 || !unsynced_) return;
  const JournalPosition upto{write_seq_, write_size_};
  // A second descriptor of the file: the receive thread may close its own
  // (a new file) while the sync runs.
  const int fd = ::fcntl(write_fd_, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) {
    syncer_.Hand(fd, upto);
  } else if (::fdatasync(write_fd_) == 0) {
    MarkSynced(upto);
  } else {
    return;  // not on disk: tried again at the next
  }
  unsynced_ = false;
}

void TrapJournal::Sync() {
  syncer_.Drain();
  if (write_fd_ >= 0 && unsynced_) {
    if (::fdatasync(write_fd_) != 0) return;  // not on disk
    MarkSynced({write_seq_, write_size_});
  }
  unsynced_ = false;
}

void TrapJournal::LeaveWriteFile() {
  if (write_fd_ < 0) return;
  if (unsynced_) {
    syncer_.Hand(write_fd_, {write_seq_, write_size_});  // synced and closed there
  } else {
    ::close(write_fd_);
  }
  write_fd_ = -1;
  unsynced_ = false;
}

void TrapJournal::MarkSynced(JournalPosition upto) {
  std::lock_guard lock(mutex_);
  synced_ = std::max(synced_, upto);
}

JournalPosition TrapJournal::synced() const {
  std::lock_guard lock(mutex_);
  return synced_;
}

TrapJournal::Syncer::~Syncer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TrapJournal::Syncer::Hand(int fd, JournalPosition upto) {
  {
    std::lock_guard lock(mutex_);
    handed_.push_back({fd, upto});
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  changed_.notify_all();
}

void TrapJournal::Syncer::Drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return handed_.empty() && !busy_; });
}

void TrapJournal::Syncer::Run() {
  ::pthread_setname_np(::pthread_self(), "vd-trap-sync");  // for top -H, ps -L, perf
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !handed_.empty(); });
    if (handed_.empty()) return;  // stopping, everything synced
    std::vector<Handed> handed;
    handed.swap(handed_);
    busy_ = true;
    lock.unlock();
    // In the order handed, so the positions marked only go forward; a
    // failed sync marks nothing, and what it held waits for a later one.
    for (const Handed& one : handed) {
      if (::fdatasync(one.fd) == 0) journal_.MarkSynced(one.upto);
      ::close(one.fd);
    }
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

bool TrapJournal::Listed(uint64_t seq) const {
  std::lock_guard lock(mutex_);
  return std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.seq == seq; });
}

int TrapJournal::ReadFd(uint64_t seq) {
  auto it = read_fds_.find(seq);
  if (it != read_fds_.end()) return it->second;
  const int fd = ::open(PathOf(seq).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) read_fds_[seq] = fd;
  return fd;
}

std::optional<ArrivedDatagram> TrapJournal::ReadAt(JournalPosition from) {
  JournalPosition at = from;
  for (;;) {
    uint64_t limit = 0;
    std::optional<uint64_t> next;
    {
      std::lock_guard lock(mutex_);
      auto file = std::find_if(files_.begin(), files_.end(),
                               [&](const File& f) { return f.seq >= at.file; });
      if (file == files_.end()) return std::nullopt;
      if (file->seq != at.file) at = {file->seq, 0};
      limit = file->size;
      if (std::next(file) != files_.end()) next = std::next(file)->seq;
    }
    if (at.offset < limit) {
      ArrivedDatagram datagram;
      uint64_t size = 0;
      const int fd = ReadFd(at.file);
      if (fd >= 0 && Read(fd, at.offset, limit, &datagram, &size)) {
        datagram.position = at;
        datagram.end = {at.file, at.offset + size};
        return datagram;
      }
      if (fd < 0 && !Listed(at.file)) continue;  // deleted meanwhile: the next file
      if (damage_logged_.insert(at.file).second) {
        WriteLog("Trap journal: damaged record in " + PathOf(at.file) + " at byte " +
                 std::to_string(at.offset) + "; the rest of the file is skipped");
      }
    }
    if (!next) return std::nullopt;
    at = {*next, 0};
  }
}

uint64_t TrapJournal::CountFrom(JournalPosition from) {
  std::vector<File> files;
  {
    std::lock_guard lock(mutex_);
    files = files_;
  }
  uint64_t count = 0;
  for (const File& file : files) {
    if (file.seq < from.file) continue;
    const int fd = ReadFd(file.seq);
    uint64_t at = file.seq == from.file ? from.offset : 0;
    for (uint64_t size; fd >= 0 && (size = RecordSize(fd, at, file.size)) > 0; at += size) ++count;
  }
  return count;
}

JournalPosition TrapJournal::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

uint64_t TrapJournal::bytes_on_disk() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

JournalPosition TrapJournal::committed() const {
  std::lock_guard lock(mutex_);
  return committed_;
}

void TrapJournal::Commit(JournalPosition upto) {
  if (dir_.empty() || upto <= committed()) return;
  // The position first: a crash between the two leaves files, never a
  // position behind the files left.
  KeepPosition(upto);
  {
    std::lock_guard lock(mutex_);
    committed_ = upto;
  }
  DropFiles(upto, /*empty_too=*/false);
  // Close what was read of the files gone (the receive thread deletes
  // files too, when it begins a new one).
  uint64_t first = UINT64_MAX;
  {
    std::lock_guard lock(mutex_);
    if (!files_.empty()) first = files_.front().seq;
  }
  while (!read_fds_.empty() && read_fds_.begin()->first < first) {
    ::close(read_fds_.begin()->second);
    read_fds_.erase(read_fds_.begin());
  }
}

void TrapJournal::KeepPosition(JournalPosition upto) {
  // Written over the old text in place, one write per commit. A new file
  // renamed over the old one costs an inode and, on ext4, a forced
  // write-back of the new file at every rename; on a busy disk that held the
  // main thread for milliseconds per commit. The text ends with its newline,
  // so what a shorter text leaves behind it (if the cut below never
  // happens) is not read.
  const std::string text = std::to_string(upto.file) + " " + std::to_string(upto.offset) + "\n";
  if (position_fd_ < 0) {
    position_fd_ =
        ::open((dir_ + "/" + kPositionFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    position_size_ = SIZE_MAX;
    if (position_fd_ < 0) return;  // tried again at the next commit
  }
  ssize_t n;
  do n = ::pwrite(position_fd_, text.data(), text.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size())) return;
  if (text.size() < position_size_ &&
      ::ftruncate(position_fd_, static_cast<off_t>(text.size())) != 0)
    return;
  position_size_ = text.size();
}

void TrapJournal::DropFiles(JournalPosition upto, bool empty_too) {
  std::vector<uint64_t> gone;
  {
    std::lock_guard lock(mutex_);
    // The last file stays: it is being written, and it keeps the sequence
    // numbers going up across runs.
    for (auto file = files_.begin(); file + 1 < files_.end();) {
      if (JournalPosition{file->seq, file->size} <= upto || (empty_too && file->size == 0)) {
        gone.push_back(file->seq);
        bytes_ -= file->size;
        file = files_.erase(file);
      } else {
        ++file;
      }
    }
  }
  // An open reader keeps reading a deleted file until it closes it.
  std::error_code ec;
  for (uint64_t seq : gone) std::filesystem::remove(PathOf(seq), ec);
}

}  // namespace vd
