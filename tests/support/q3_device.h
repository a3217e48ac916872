#pragma once

// A Q3 device stand-in for tests: a TCP server on 127.0.0.1 that reads
// request frames of a known size and answers each as the test says.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vd::test {

class Q3TestDevice {
 public:
  // `reply(k, frame)` gives the bytes sent back for the k-th frame (0-based,
  // counted over all connections); empty: stay silent.
  using Reply = std::function<std::string(int k, const std::string& frame)>;

  Q3TestDevice(size_t frame_size, Reply reply) : frame_size_(frame_size), reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("Q3 stand-in: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Q3TestDevice() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  int accepted() const { return accepted_; }
  // Connections the client has closed (end of stream seen).
  int closed_by_client() const { return closed_; }

 private:
  void Run() {
    std::vector<int> conns;
    std::vector<std::string> partial;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      const size_t polled = conns.size();
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c >= 0) {
          conns.push_back(c);
          partial.emplace_back();
          ++accepted_;
        }
      }
      for (size_t i = 0; i < polled; ++i) {
        if (conns[i] < 0 || !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::recv(conns[i], buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(conns[i]);
          conns[i] = -1;
          ++closed_;
          continue;
        }
        partial[i].append(buf, static_cast<size_t>(n));
        while (partial[i].size() >= frame_size_) {
          const std::string frame = partial[i].substr(0, frame_size_);
          partial[i].erase(0, frame_size_);
          int k;
          {
            std::lock_guard lock(mutex_);
            k = static_cast<int>(frames_.size());
            frames_.push_back(frame);
          }
          const std::string answer = reply_(k, frame);
          if (!answer.empty()) ::send(conns[i], answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
    }
    for (int c : conns)
      if (c >= 0) ::close(c);
  }

  size_t frame_size_;
  Reply reply_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

// An 18-byte reply header announcing `body_length`, then `body`.
inline std::string Q3Reply(size_t body_length, const std::string& body) {
  std::string reply(18, '\x55');
  reply[16] = static_cast<char>(body_length >> 8);
  reply[17] = static_cast<char>(body_length & 0xFF);
  return reply + body;
}

}  // namespace vd::test
