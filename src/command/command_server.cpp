#include "command/command_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "command/socket_io.h"
#include "platform/tcp_keepalive.h"

namespace vd {
namespace {

// Keep-alive timings: a peer that vanished without a FIN or RST frees its
// slot after about two minutes instead of the kernel's two hours.
constexpr int kKeepIdleS = 60;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 6;
constexpr size_t kReadChunk = 16384;

[[noreturn]] void ThrowErrno() {
  throw std::system_error(errno, std::generic_category());
}

std::string PeerAddress(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

// State shared by the server and its connection threads; a thread keeps it
// alive for as long as it runs.
struct CommandServer::Core final : CommandHost {
  Core(CommandHost& h, const CommandServerSettings& s)
      : host(&h), q3(s.q3), snmp_port(s.snmp_port) {}

  // The host is reached only through these, so that Stop() can cut it off
  // for threads that outlive the wait.
  void SetDeviceGate(std::string_view ip, int32_t trap_en, int32_t slots) override {
    std::shared_lock lock(host_mutex);
    if (host) host->SetDeviceGate(ip, trap_en, slots);
  }
  void SetMonitorPeriod(int64_t ms) override {
    std::shared_lock lock(host_mutex);
    if (host) host->SetMonitorPeriod(ms);
  }
  void SetTrapJobPeriod(int64_t ms) override {
    std::shared_lock lock(host_mutex);
    if (host) host->SetTrapJobPeriod(ms);
  }
  void SetMaxRowsTraps(int32_t value) override {
    std::shared_lock lock(host_mutex);
    if (host) host->SetMaxRowsTraps(value);
  }
  void SetEnaSnmpTrapDb(int32_t value) override {
    std::shared_lock lock(host_mutex);
    if (host) host->SetEnaSnmpTrapDb(value);
  }
  bool StartTftp() override {
    std::shared_lock lock(host_mutex);
    return host && host->StartTftp();
  }
  bool StopTftp() override {
    std::shared_lock lock(host_mutex);
    return host && host->StopTftp();
  }

  void Serve(int fd);

  std::shared_mutex host_mutex;
  CommandHost* host;
  Q3Connection q3;
  uint16_t snmp_port;

  std::mutex mutex;
  std::condition_variable ended;
  std::set<int> open_fds;  // guarded by mutex
  int active = 0;          // guarded by mutex
  bool stopping = false;   // guarded by mutex
};

void CommandServer::Core::Serve(int fd) {
  CommandContext context{*this, q3, snmp_port};
  RequestReader reader(FramingOf);
  std::vector<CommandRequest> requests;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed or broken: a request in the middle is dropped
    requests.clear();
    reader.Feed(std::string_view(chunk.data(), static_cast<size_t>(n)), &requests);
    for (const CommandRequest& request : requests) {
      const CommandRow* row = FindCommand(request.code);
      if (!row) continue;
      const CommandAnswer answer = row->handler(context, request.body);
      if (answer.close) return;
      if (answer.none()) continue;
      if (!SendAll(fd, answer.status)) return;
      if (!answer.data.empty() && !SendAll(fd, answer.data)) return;
    }
  }
}

CommandServer::CommandServer(CommandHost& host, CommandServerSettings settings)
    : core_(std::make_shared<Core>(host, settings)), settings_(std::move(settings)) {}

CommandServer::~CommandServer() {
  Stop();
}

Q3Connection& CommandServer::q3() {
  return core_->q3;
}

int CommandServer::connections() const {
  std::lock_guard lock(core_->mutex);
  return core_->active;
}

void CommandServer::Open() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings_.port);
  if (::inet_pton(AF_INET, settings_.bind_address.c_str(), &address.sin_addr) != 1)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "bad address \"" + settings_.bind_address + "\"");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno();
  // A restart is not refused by connections of the previous run in
  // TIME_WAIT; a port another program listens on still fails the bind.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, settings_.backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category());
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(fd);
    ThrowErrno();
  }
  listen_fd_ = fd;
  bound_port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void CommandServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the pending connection stays queued; wait a
      // little instead of spinning on it. A peer that gave up: go on.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    {
      std::lock_guard lock(core_->mutex);
      if (core_->stopping || core_->active >= settings_.max_connections) {
        ::close(fd);  // over the limit: closed at once
        continue;
      }
      ++core_->active;
      core_->open_fds.insert(fd);
    }
    SetTcpKeepAlive(fd, kKeepIdleS, kKeepIntervalS, kKeepCount);
    const int on = 1;
    // An answer with data goes out as two writes; without this the second
    // would wait for the peer's delayed acknowledgement of the first.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // Gives the slot back on every way the thread ends.
    auto finish = [](const std::shared_ptr<Core>& core, int conn) {
      {
        std::lock_guard lock(core->mutex);
        core->open_fds.erase(conn);
        ::close(conn);
        --core->active;
      }
      core->ended.notify_all();
    };
    const std::string address = PeerAddress(peer);
    try {
      std::thread([core = core_, fd, address, finish] {
        WriteLog("TCP: connected host " + address);
        try {
          core->Serve(fd);
        } catch (const std::exception& e) {
          WriteLog(std::string("TCP: connection error: ") + e.what());
        }
        WriteLog("TCP: disconnected host " + address);
        finish(core, fd);
      }).detach();
    } catch (const std::system_error&) {
      finish(core_, fd);  // no thread to be had: the connection is closed
    }
  }
}

void CommandServer::Stop() {
  if (acceptor_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;

  std::unique_lock lock(core_->mutex);
  core_->stopping = true;
  for (int fd : core_->open_fds) ::shutdown(fd, SHUT_RDWR);  // their reads return
  core_->ended.wait_for(lock, std::chrono::milliseconds(settings_.stop_wait_ms),
                        [&] { return core_->active == 0; });
  lock.unlock();
  {
    // A thread still busy (a Q3 or SNMP wait) finishes on its own but no
    // longer reaches the host.
    std::unique_lock host_lock(core_->host_mutex);
    core_->host = nullptr;
  }
  core_->q3.Close();
}

}  // namespace vd
