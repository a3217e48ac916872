#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vd::test {

// The service manager's side of the notify protocol: a unix datagram socket
// in `folder`, named by NOTIFY_SOCKET while the object lives (children
// started meanwhile inherit it). A thread of its own reads every message at
// once, as the manager does (a full queue would block the sender), and
// keeps its lines ("READY=1", "STATUS=...", "EXTEND_TIMEOUT_USEC=...").
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& folder) : path_(folder / "notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.string().size() >= sizeof addr.sun_path) {
      throw std::runtime_error("notify socket");
    }
    std::strcpy(addr.sun_path, path_.c_str());
    std::filesystem::remove(path_);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("notify socket: bind " + path_.string());
    }
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Waits until `done` holds of the lines so far, or `timeout` passes.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done(lines())) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines received that start with `prefix`, without it.
  std::vector<std::string> Values(const std::string& prefix) const {
    std::vector<std::string> values;
    for (const std::string& line : lines()) {
      if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
    }
    return values;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void Read() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) continue;
      const std::string message(buffer, static_cast<size_t>(n));
      std::lock_guard lock(mutex_);
      for (size_t start = 0;;) {
        const size_t end = message.find('\n', start);
        lines_.push_back(message.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

}  // namespace vd::test
