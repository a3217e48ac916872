#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "command/command_table.h"

namespace vd {

struct CommandServerSettings {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 7100;  // 0: any free port (tests)
  int backlog = 50;
  int max_connections = 50;
  int stop_wait_ms = 10000;
  uint16_t snmp_port = 161;
  Q3Settings q3;
};

// The command port: a listening TCP socket, one thread that accepts, and one
// thread per connection (at most `max_connections`; a further connection is
// closed at once). Connection threads never touch the database; what they
// change goes through the host.
class CommandServer {
 public:
  CommandServer(CommandHost& host, CommandServerSettings settings);
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Binds, listens and starts accepting. Throws std::system_error when the
  // address cannot be bound.
  void Open();

  // Stops accepting, shuts the open connections down so their reads return,
  // waits for their threads up to `stop_wait_ms`, and closes the Q3
  // connection. After it returns no connection thread calls the host.
  // Safe to call more than once.
  void Stop();

  uint16_t port() const { return bound_port_; }
  int connections() const;
  Q3Connection& q3();

 private:
  struct Core;
  void AcceptLoop();

  std::shared_ptr<Core> core_;
  CommandServerSettings settings_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t bound_port_ = 0;
  std::thread acceptor_;
};

}  // namespace vd
