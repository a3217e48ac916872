#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace vd {

struct Q3Settings {
  int connect_timeout_ms = 2000;
  int read_timeout_ms = 2000;  // a read fails when no byte arrives for this long
};

// The one Q3 connection of the service, shared by every command connection.
// Operations run one at a time under one lock, so an exchange's send, header
// and body never interleave with another command's. Each writes its own
// service-log lines and reports failure by its result.
class Q3Connection {
 public:
  explicit Q3Connection(Q3Settings settings = {}) : settings_(settings) {}
  ~Q3Connection();
  Q3Connection(const Q3Connection&) = delete;
  Q3Connection& operator=(const Q3Connection&) = delete;

  // Closes any earlier connection at once, binds `local_ip` (any port) and
  // connects to host:port. Both addresses are dotted IPv4 text.
  bool Q3Connect(const std::string& local_ip, const std::string& host, uint16_t port);

  // On entry `frame` is the request; on success it is the reply body.
  bool Q3Exchange(std::string* frame);

  bool Q3Disconnect();

  // Closes the connection without a log line (the service's close).
  void Close();

  bool connected();

 private:
  bool SendAndReadHeader(const std::string& frame, std::string* header);
  void CloseLocked();

  Q3Settings settings_;
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace vd
