#include "tftp/tftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "tftp/tftp_name.h"
#include "tftp/tftp_netascii.h"
#include "tftp/tftp_packet.h"

namespace vd {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void SendTo(int fd, std::string_view packet, const sockaddr_in& to) {
  // A lost datagram is what retransmission is for: send errors are not fatal.
  (void)::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to `want` bytes, fewer only at the end of the file; -1 on error.
ssize_t ReadUpTo(int fd, char* buffer, size_t want) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// What a transfer that sends DATA receives: ACKs, and ERRORs whose longer
// message arrives cut (the parse takes the text up to the end).
constexpr size_t kReplySize = 4 + kDefaultBlockSize;

constexpr char kMsgNotFound[] = "File not found";
constexpr char kMsgAccess[] = "Access violation";
constexpr char kMsgInUse[] = "File is in use";
constexpr char kMsgIllegal[] = "Illegal TFTP operation";
constexpr char kMsgUnknownTid[] = "Unknown transfer ID";
constexpr char kMsgTimedOut[] = "Transfer timed out";
constexpr char kMsgShutdown[] = "Server shutting down";
constexpr char kMsgBusy[] = "Too many transfers, try again later";
constexpr char kMsgBusyClient[] = "Too many transfers from your address, try again later";
constexpr char kMsgDiskFull[] = "Disk full or allocation exceeded";
constexpr char kMsgReadError[] = "File read error";
constexpr char kMsgWriteError[] = "File write error";

const char* RequestErrorText(RequestError error) {
  switch (error) {
    case RequestError::kUnterminatedName:
      return "File name not terminated";
    case RequestError::kUnterminatedMode:
      return "Mode not terminated";
    case RequestError::kNameTooLong:
      return "File name too long";
    case RequestError::kUnknownMode:
      return "Unknown transfer mode";
    default:
      return kMsgIllegal;
  }
}

}  // namespace

StatFields TftpStats::Fields() const {
  return {{"running", uint64_t{running ? 1u : 0u}},
          {"port", uint64_t{port}},
          {"transfers", int64_t{transfers}},
          {"sent", sent},
          {"received", received},
          {"refused", refused},
          {"failed", failed},
          {"duplicates", duplicates},
          {"abandoned", abandoned},
          {"refused_per_client", refused_per_client}};
}

// One transfer: a read (the client fetches a file) or a write (the client
// stores one), in DATA/ACK lock-step on a socket of its own.
class TftpServer::Transfer {
 public:
  // kAbandoned: failed because the client stayed silent.
  enum class Outcome { kSent, kReceived, kRefused, kFailed, kAbandoned, kCounted };
  using CountFn = std::function<void(Outcome)>;

  // `closing` is set before the server wakes the transfer's socket (shut
  // for reading) to end it.
  Transfer(TftpRequest request, sockaddr_in peer, UniqueFd socket, const TftpSettings& settings,
           const std::atomic<bool>& closing, CountFn count)
      : count_(std::move(count)),
        request_(std::move(request)),
        peer_(peer),
        socket_(std::move(socket)),
        settings_(settings),
        closing_(closing),
        timeout_(std::chrono::milliseconds(settings.timeout_ms)),
        give_up_(std::chrono::milliseconds(settings.give_up_ms)) {
    SizeReceiveBuffer(kReplySize);
  }

  // Counts the transfer's outcome exactly once: here, or where it is decided
  // (Refuse, Fail, the end of a write) before the last packet goes out.
  void Run() {
    Outcome outcome = Outcome::kFailed;
    try {
      outcome = request_.opcode == TftpOpcode::kRrq ? RunRead() : RunWrite();
    } catch (...) {
      // Out of memory: the transfer is lost, the server goes on.
    }
    if (outcome != Outcome::kCounted) count_(outcome);
  }

 private:
  enum class Wait { kPacket, kTimeout, kShutdown };

  // Counted before the ERROR goes out, so the client's next request finds
  // this transfer settled.
  Outcome Refuse(TftpErrorCode code, const char* message) {
    count_(Outcome::kRefused);
    SendTo(socket_.get(), EncodeTftpError(code, message), peer_);
    return Outcome::kCounted;
  }
  Outcome Fail(TftpErrorCode code, const char* message, Outcome why = Outcome::kFailed) {
    count_(why);
    SendTo(socket_.get(), EncodeTftpError(code, message), peer_);
    return Outcome::kCounted;
  }

  // The refusal for a file that could not be opened.
  Outcome RefuseOpen(int error) {
    if (error == ENOENT) return Refuse(TftpErrorCode::kFileNotFound, kMsgNotFound);
    if (error == ENOSPC || error == EDQUOT) return Refuse(TftpErrorCode::kDiskFull, kMsgDiskFull);
    return Refuse(TftpErrorCode::kAccessViolation, kMsgAccess);
  }

  // Opens the named file of the root: only a regular file, never through a
  // symbolic link, and not blocking on a FIFO or device.
  int OpenInRoot(const std::string& name, int flags, int& error) {
    UniqueFd root(::open(settings_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
      error = errno;
      return -1;
    }
    const mode_t mode = settings_.group ? 0660 : 0644;
    const int fd =
        ::openat(root.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) error = errno;
    return fd;
  }

  // The receive buffer: one byte more than the largest packet the transfer
  // takes, so that a longer one shows (it arrives cut to the buffer).
  void SizeReceiveBuffer(size_t largest) {
    if (largest + 1 == buffer_size_) return;
    buffer_size_ = largest + 1;
    buffer_.reset(new char[buffer_size_]);
  }

  // The socket's receive time-out, so that a blocking receive ends by
  // `left`. Kept while it is within kTimeoutSlack of what is needed: each
  // wait of the lock-step begins a time-out before its deadline, so the
  // socket option is set when the transfer starts and again only after a
  // packet that moved nothing on (or a new time-out).
  void ReceiveTimeout(Clock::duration left) {
    constexpr Clock::duration kTimeoutSlack = std::chrono::milliseconds(2);
    if (left <= receive_timeout_ && receive_timeout_ - left <= kTimeoutSlack) return;
    const auto us =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) {
      receive_timeout_ = left;
    }
  }

  // Waits for a packet from the peer until `deadline`, in one blocking
  // receive (no poll before it). A packet from any other address or port
  // is answered with ERROR 5 and the wait goes on. The server's close
  // shuts the socket for reading, which ends the receive at once.
  Wait WaitPacket(Clock::time_point now, Clock::time_point deadline, std::string_view& packet) {
    for (;; now = Clock::now()) {
      if (closing_) return Wait::kShutdown;
      if (now >= deadline) return Wait::kTimeout;
      ReceiveTimeout(deadline - now);
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), buffer_.get(), buffer_size_, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      // The time-out (EAGAIN), a signal, or a socket error: the deadline
      // decides.
      if (n < 0) continue;
      // An empty datagram, or the socket shut by the close.
      if (n == 0 && closing_) return Wait::kShutdown;
      const std::string_view received(buffer_.get(), static_cast<size_t>(n));
      if (!SameEndpoint(from, peer_)) {
        const auto parsed = ParseTftpPacket(received);
        // Never answer an ERROR: two servers could bounce errors for ever.
        if (!parsed || parsed->opcode != TftpOpcode::kError) {
          SendTo(socket_.get(), EncodeTftpError(TftpErrorCode::kUnknownTransferId, kMsgUnknownTid),
                 from);
        }
        continue;
      }
      packet = received;
      return Wait::kPacket;
    }
  }

  void ApplyOptions(const NegotiatedOptions& negotiated) {
    if (negotiated.blksize) block_size_ = *negotiated.blksize;
    if (negotiated.timeout_s) timeout_ = std::chrono::seconds(*negotiated.timeout_s);
  }

  // Sends `packet` and waits for the answer that `accept` takes; a time-out
  // sends it again, up to max_retransmits times and while the give-up time
  // has not passed since the first send. Packets `accept` declines are
  // ignored (a duplicate ACK gets no second DATA) and buy no time.
  // `meanwhile` runs once after the first send, before the wait: the next
  // block is read while the client answers, so that the answer is met by
  // one send.
  template <typename Accept, typename Meanwhile>
  Outcome Exchange(const std::string& packet, Accept accept, Meanwhile meanwhile) {
    SendTo(socket_.get(), packet, peer_);
    int retransmits = 0;
    const auto now = Clock::now();
    const auto give_up = now + give_up_;
    auto deadline = std::min(now + timeout_, give_up);
    meanwhile();
    for (;;) {
      std::string_view reply;
      switch (WaitPacket(Clock::now(), deadline, reply)) {
        case Wait::kShutdown:
          return Fail(TftpErrorCode::kNotDefined, kMsgShutdown);
        case Wait::kTimeout:
          if (retransmits >= settings_.max_retransmits || Clock::now() >= give_up) {
            return Fail(TftpErrorCode::kNotDefined, kMsgTimedOut, Outcome::kAbandoned);
          }
          ++retransmits;
          SendTo(socket_.get(), packet, peer_);
          deadline = std::min(Clock::now() + timeout_, give_up);
          continue;
        case Wait::kPacket:
          break;
      }
      const auto parsed = ParseTftpPacket(reply);
      if (!parsed) continue;
      // The client gave up (or refused the options): the transfer ends.
      if (parsed->opcode == TftpOpcode::kError) return Outcome::kFailed;
      if (auto done = accept(*parsed)) return *done;
    }
  }
  template <typename Accept>
  Outcome Exchange(const std::string& packet, Accept accept) {
    return Exchange(packet, accept, [] {});
  }
  // Fills `packet` with the DATA packet of the next block, read straight
  // into it in octet mode; the payload size, or nothing on a read error.
  std::optional<size_t> NextDataPacket(int fd, uint16_t block, std::string& packet) {
    const std::string header = EncodeTftpData(block, {});
    packet.assign(header);  // a copy into the buffer of the last block, no new one
    if (request_.mode == TftpMode::kOctet) {
      packet.resize(4 + block_size_);
      const ssize_t n = ReadUpTo(fd, packet.data() + 4, block_size_);
      if (n < 0) return std::nullopt;
      packet.resize(4 + static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    std::string raw(block_size_, '\0');
    while (pending_.size() - pending_at_ < block_size_ && !eof_) {
      const ssize_t n = ReadUpTo(fd, raw.data(), raw.size());
      if (n < 0) return std::nullopt;
      if (static_cast<size_t>(n) < raw.size()) eof_ = true;
      AppendNetascii(std::string_view(raw.data(), static_cast<size_t>(n)), pending_);
    }
    const size_t take = std::min(block_size_, pending_.size() - pending_at_);
    packet.append(pending_, pending_at_, take);
    pending_at_ += take;
    if (pending_at_ > block_size_) {
      pending_.erase(0, pending_at_);
      pending_at_ = 0;
    }
    return take;
  }

  // The size the client will receive: the file's bytes, plus one for each
  // CR and LF that netascii doubles.
  std::optional<uint64_t> TransferSize(int fd, const struct stat& st) {
    if (request_.mode == TftpMode::kOctet) return static_cast<uint64_t>(st.st_size);
    uint64_t size = 0;
    std::vector<char> chunk(65536);
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      at += n;
      for (ssize_t i = 0; i < n; ++i) size += (chunk[i] == '\n' || chunk[i] == '\r') ? 2 : 1;
    }
    return size;
  }

  // Opens the requested file of the root and takes its lock without
  // waiting; the refusal when the file cannot be had.
  std::optional<Outcome> OpenLocked(int flags, int lock, UniqueFd& file, struct stat& st) {
    const auto name = TftpRootFileName(request_.filename);
    if (!name) return Refuse(TftpErrorCode::kAccessViolation, kMsgAccess);
    int error = 0;
    file = UniqueFd(OpenInRoot(*name, flags, error));
    if (!file.valid()) return RefuseOpen(error);
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Refuse(TftpErrorCode::kAccessViolation, kMsgAccess);
    }
    if (::flock(file.get(), lock | LOCK_NB) != 0) {
      return Refuse(TftpErrorCode::kAccessViolation, kMsgInUse);
    }
    return std::nullopt;
  }

  Outcome RunRead() {
    // Shared: other reads may run beside this one, a write is refused
    // meanwhile (and a write in progress refuses this read).
    UniqueFd file;
    struct stat st {};
    if (auto refused = OpenLocked(O_RDONLY, LOCK_SH, file, st)) return *refused;
    const NegotiatedOptions negotiated = NegotiateTftpOptions(request_.options);
    ApplyOptions(negotiated);
    std::optional<uint64_t> tsize;
    if (negotiated.tsize) tsize = TransferSize(file.get(), st);
    const TftpOptions oack = OackOptions(negotiated, tsize);
    // Each block is read while the client answers the packet before it
    // (a read error shows when the block is due); the two buffers take
    // turns, so no block allocates.
    uint16_t block = 1;
    std::string packet, next;
    std::optional<size_t> next_size;
    const auto read_next = [&] { next_size = NextDataPacket(file.get(), block, next); };
    if (!oack.empty()) {
      const auto answer = Exchange(
          EncodeTftpOack(oack),
          [](const TftpPacket& p) {
            return p.opcode == TftpOpcode::kAck && p.block == 0 ? std::optional(Outcome::kSent)
                                                                : std::nullopt;
          },
          read_next);
      if (answer != Outcome::kSent) return answer;
    } else {
      read_next();
    }
    for (;;) {
      if (!next_size) return Fail(TftpErrorCode::kNotDefined, kMsgReadError);
      packet.swap(next);
      const bool last = *next_size < block_size_;
      const uint16_t sent = block++;  // wraps from 65535 to 0
      const auto answer = Exchange(
          packet,
          [sent](const TftpPacket& p) {
            return p.opcode == TftpOpcode::kAck && p.block == sent ? std::optional(Outcome::kSent)
                                                                   : std::nullopt;
          },
          [&] {
            if (!last) read_next();
          });
      if (answer != Outcome::kSent) return answer;
      if (last) return Outcome::kSent;
    }
  }

  Outcome RunWrite() {
    // Exclusive, and not truncated at open: only once the lock is held, so
    // a reader of the old contents never sees them cut.
    UniqueFd file;
    struct stat st {};
    if (auto refused = OpenLocked(O_WRONLY | O_CREAT, LOCK_EX, file, st)) return *refused;
    if (::ftruncate(file.get(), 0) != 0) return RefuseOpen(errno);
    if (settings_.group) {
      // The umask may have taken the group's write bit. A file of another
      // owner (placed by the group's other user) keeps its own; the
      // set-group-ID root gave it the group already.
      (void)::fchown(file.get(), static_cast<uid_t>(-1), *settings_.group);
      (void)::fchmod(file.get(), 0660);
    }
    const NegotiatedOptions negotiated = NegotiateTftpOptions(request_.options);
    ApplyOptions(negotiated);
    const TftpOptions oack = OackOptions(negotiated, negotiated.tsize);
    std::string reply = oack.empty() ? EncodeTftpAck(0) : EncodeTftpOack(oack);
    SizeReceiveBuffer(4 + block_size_);

    NetasciiDecoder decoder;
    std::string local;
    uint16_t expected = 1;
    bool last = false;
    while (!last) {
      const uint16_t previous = static_cast<uint16_t>(expected - 1);
      const std::string sent = reply;
      const auto answer = Exchange(sent, [&](const TftpPacket& p) -> std::optional<Outcome> {
        if (p.opcode != TftpOpcode::kData) return std::nullopt;
        if (p.block == previous) {
          // Our ACK was lost and the client sent its block again.
          SendTo(socket_.get(), sent, peer_);
          return std::nullopt;
        }
        if (p.block != expected) return std::nullopt;
        if (p.payload.size() > block_size_) {
          return Fail(TftpErrorCode::kIllegalOperation, kMsgIllegal);
        }
        std::string_view bytes = p.payload;
        if (request_.mode == TftpMode::kNetascii) {
          local.clear();
          decoder.Decode(p.payload, local);
          if (p.payload.size() < block_size_) decoder.Finish(local);
          bytes = local;
        }
        if (!WriteAll(file.get(), bytes)) {
          const bool full = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
          return full ? Fail(TftpErrorCode::kDiskFull, kMsgDiskFull)
                      : Fail(TftpErrorCode::kNotDefined, kMsgWriteError);
        }
        last = p.payload.size() < block_size_;
        return Outcome::kReceived;
      });
      if (answer != Outcome::kReceived) return answer;
      reply = EncodeTftpAck(expected);
      ++expected;  // wraps from 65535 to 0
    }
    // Closed and counted before the last ACK lets the client finish.
    file.Reset();
    count_(Outcome::kReceived);
    SendTo(socket_.get(), reply, peer_);
    Dally(reply, static_cast<uint16_t>(expected - 1));
    return Outcome::kCounted;
  }

  // After the last ACK: should it be lost, the client sends its last block
  // again; answer that for one time-out period so the client ends cleanly.
  void Dally(const std::string& last_ack, uint16_t last_block) {
    const auto give_up = Clock::now() + give_up_;
    for (int i = 0; i <= settings_.max_retransmits; ++i) {
      std::string_view packet;
      const auto now = Clock::now();
      if (WaitPacket(now, std::min(now + timeout_, give_up), packet) != Wait::kPacket) return;
      const auto parsed = ParseTftpPacket(packet);
      if (parsed && parsed->opcode == TftpOpcode::kData && parsed->block == last_block) {
        SendTo(socket_.get(), last_ack, peer_);
      }
    }
  }

  CountFn count_;
  TftpRequest request_;
  sockaddr_in peer_;
  UniqueFd socket_;
  TftpSettings settings_;
  const std::atomic<bool>& closing_;
  Clock::duration timeout_;
  Clock::duration give_up_;
  Clock::duration receive_timeout_{};  // of the socket; none before the first wait
  size_t block_size_ = kDefaultBlockSize;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
  // Netascii reads: converted bytes not yet sent.
  std::string pending_;
  size_t pending_at_ = 0;
  bool eof_ = false;
};

std::string ShareRootWithGroup(const std::string& root, gid_t group) {
  auto failed = [&](const char* step) {
    return std::string(step) + " " + root + ": " + std::strerror(errno);
  };
  // Created as Start would (the umask rules) until it is shared.
  if (::mkdir(root.c_str(), 0777) != 0 && errno != EEXIST) return failed("mkdir");
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return failed("stat");
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return failed("stat");
  }
  if (st.st_gid != group) {
    // Read the mode again after: a change of group may drop the
    // set-group-ID bit.
    if (::chown(root.c_str(), static_cast<uid_t>(-1), group) != 0) return failed("chown");
    if (::lstat(root.c_str(), &st) != 0) return failed("stat");
  }
  if ((st.st_mode & 07777) != 02770 && ::chmod(root.c_str(), 02770) != 0) {
    return failed("chmod 2770");
  }
  return {};
}

TftpServer::~TftpServer() {
  Shutdown();
}

void TftpServer::TransferState::ForgetSocket() {
  std::lock_guard lock(socket_mutex);
  socket = -1;
}

void TftpServer::TransferState::WakeSocket() {
  std::lock_guard lock(socket_mutex);
  // Shut for reading, a UDP socket wakes its receivers and every receive
  // returns 0 at once from then on; sending still works (the ERROR that
  // tells the client). ENOTCONN for an unconnected socket, but the shut
  // is made.
  if (socket >= 0) (void)::shutdown(socket, SHUT_RD);
}

void TftpServer::Configure(const TftpSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
}

bool TftpServer::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return true;
  if (shut_down_) {
    last_error_ = "TFTP server closed";
    return false;
  }
  std::error_code ec;
  if (settings_.root.empty()) {
    last_error_ = "TFTP root not set";
    return false;
  }
  std::filesystem::create_directories(settings_.root, ec);
  if (!std::filesystem::is_directory(settings_.root, ec)) {
    last_error_ = "TFTP root " + settings_.root + ": cannot be created";
    return false;
  }
  // The service checked this at its start and reported a failure; here it
  // only restores a root removed or changed since.
  if (settings_.group) (void)ShareRootWithGroup(settings_.root, *settings_.group);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings_.port);
  if (::inet_pton(AF_INET, settings_.bind_address.c_str(), &address.sin_addr) != 1) {
    last_error_ = "TFTP address \"" + settings_.bind_address + "\" is not an IPv4 address";
    return false;
  }
  // No SO_REUSEADDR: another program on the port must make the start fail.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (!fd.valid() || ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    last_error_ = "TFTP port " + std::to_string(settings_.port) + ": " + std::strerror(errno);
    return false;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) {
    last_error_ = std::string("TFTP server: ") + std::strerror(errno);
    return false;
  }
  listen_fd_ = fd.Release();
  stop_fd_ = stop.Release();
  port_ = ntohs(address.sin_port);
  listener_ = std::thread(&TftpServer::Listen, this, listen_fd_, stop_fd_, settings_);
  running_ = true;
  last_error_.clear();
  return true;
}

void TftpServer::Stop() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  const uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  listener_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  running_ = false;
  port_ = 0;
  ReapFinishedTransfers();
}

void TftpServer::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  Stop();
  // No transfer starts any more (the request thread has ended); the flag
  // before the wake-up, so that a woken receive finds it.
  closing_ = true;
  std::list<TransferThread> threads;
  {
    std::lock_guard lock(transfers_mutex_);
    threads.swap(transfers_);
  }
  for (auto& t : threads) t.state->WakeSocket();
  for (auto& t : threads) t.thread.join();
}

TftpStats TftpServer::Stats() const {
  TftpStats s;
  // Each part before its whole, which is counted first: a part never
  // exceeds its whole in one reading.
  s.abandoned = abandoned_;
  s.refused_per_client = refused_per_client_;
  s.running = running_;
  s.port = port_;
  s.transfers = active_;
  s.sent = sent_;
  s.received = received_;
  s.refused = refused_;
  s.failed = failed_;
  s.duplicates = duplicates_;
  return s;
}

std::string TftpServer::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void TftpServer::ReapFinishedTransfers() {
  std::list<TransferThread> finished;
  {
    std::lock_guard lock(transfers_mutex_);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (it->state->done) {
        finished.splice(finished.end(), transfers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.thread.join();
}

void TftpServer::Listen(int listen_fd, int stop_fd, TftpSettings settings) {
  std::vector<char> buffer(65536);
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(listen_fd, &msg, MSG_DONTWAIT);
    if (n < 0) continue;
    // The transfer answers from the address the request was sent to, so
    // that a client of a host with several addresses sees its server.
    in_addr local{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        local = info.ipi_spec_dst;
      }
    }
    try {
      HandleRequest(listen_fd, settings, std::string_view(buffer.data(), static_cast<size_t>(n)),
                    peer, local);
    } catch (...) {
      // Out of memory or threads: this request is lost, the server goes on.
      ++refused_;
    }
  }
}

bool TftpServer::TransferRunsFor(const sockaddr_in& peer, std::string_view request) {
  std::lock_guard lock(transfers_mutex_);
  for (const auto& t : transfers_) {
    if (!t.state->settled && SameEndpoint(t.state->peer, peer) && t.state->request == request) {
      return true;
    }
  }
  return false;
}

int TftpServer::TransfersFrom(const in_addr& address) {
  std::lock_guard lock(transfers_mutex_);
  int count = 0;
  for (const auto& t : transfers_) {
    if (!t.state->done && t.state->peer.sin_addr.s_addr == address.s_addr) ++count;
  }
  return count;
}

void TftpServer::HandleRequest(int listen_fd, const TftpSettings& settings, std::string_view packet,
                               const sockaddr_in& peer, const in_addr& local) {
  RequestParse parse = ParseTftpRequest(packet);
  if (parse.error != RequestError::kNone) {
    const auto other = ParseTftpPacket(packet);
    if (other && other->opcode == TftpOpcode::kError) return;
    ++refused_;
    SendTo(listen_fd,
           EncodeTftpError(TftpErrorCode::kIllegalOperation, RequestErrorText(parse.error)), peer);
    return;
  }
  ReapFinishedTransfers();
  // A client repeats its request when the first answer is slow to come; the
  // transfer that answers it goes on, a second one would only collide.
  if (TransferRunsFor(peer, packet)) {
    ++duplicates_;
    return;
  }
  if (TransfersFrom(peer.sin_addr) >= settings.max_per_client) {
    ++refused_;
    ++refused_per_client_;
    SendTo(listen_fd, EncodeTftpError(TftpErrorCode::kNotDefined, kMsgBusyClient), peer);
    return;
  }
  if (active_ >= settings.max_transfers) {
    ++refused_;
    SendTo(listen_fd, EncodeTftpError(TftpErrorCode::kNotDefined, kMsgBusy), peer);
    return;
  }
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr = local;
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() ||
      ::bind(socket.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    ++refused_;
    SendTo(listen_fd, EncodeTftpError(TftpErrorCode::kNotDefined, std::strerror(errno)), peer);
    return;
  }
  auto state = std::make_shared<TransferState>();
  state->peer = peer;
  state->request = std::string(packet);
  state->socket = socket.get();
  auto transfer =
      std::make_shared<Transfer>(std::move(parse.request), peer, std::move(socket), settings,
                                 closing_, [this, state](Transfer::Outcome outcome) {
                                   state->settled = true;
                                   switch (outcome) {
                                     case Transfer::Outcome::kSent:
                                       ++sent_;
                                       break;
                                     case Transfer::Outcome::kReceived:
                                       ++received_;
                                       break;
                                     case Transfer::Outcome::kRefused:
                                       ++refused_;
                                       break;
                                     case Transfer::Outcome::kFailed:
                                       ++failed_;
                                       break;
                                     case Transfer::Outcome::kAbandoned:
                                       ++failed_;
                                       ++abandoned_;  // after: never more than failed
                                       break;
                                     case Transfer::Outcome::kCounted:
                                       break;
                                   }
                                 });
  std::lock_guard lock(transfers_mutex_);
  // The list entry first: once the thread runs, nothing here may throw.
  transfers_.push_back(TransferThread{{}, state});
  TransferThread& entry = transfers_.back();
  ++active_;
  try {
    entry.thread = std::thread([this, state, transfer = std::move(transfer)]() mutable {
      transfer->Run();
      state->ForgetSocket();
      transfer.reset();  // closes the socket and the file
      --active_;
      state->done = true;
    });
  } catch (const std::system_error&) {
    transfers_.pop_back();
    --active_;
    ++refused_;
    SendTo(listen_fd, EncodeTftpError(TftpErrorCode::kNotDefined, kMsgBusy), peer);
  }
}

}  // namespace vd
