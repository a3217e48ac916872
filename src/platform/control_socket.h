#pragma once

#include <asio/local/stream_protocol.hpp>
#include <functional>
#include <map>
#include <string>

#include "platform/main_loop.h"

namespace vd {

// Operator control over a Unix domain socket (mode 0600): the client writes
// one item name and a line feed; the server answers
//
//   OK LF <text>          the item ran; <text> is for the operator
//   ERR LF <text>         the item failed or is unknown
//
// and closes the connection. Items run on the main loop.
struct ControlReply {
  bool ok = true;
  std::string text;
  // Runs after the reply has been written (used by "exit").
  std::function<void()> after;
};

class ControlServer {
 public:
  using Handler = std::function<ControlReply()>;
  // An item whose answer comes later (from the database): it calls `reply`
  // once, on the main loop.
  using Reply = std::function<void(ControlReply)>;
  using AsyncHandler = std::function<void(Reply reply)>;

  ControlServer(MainLoop& loop, std::string socket_path);
  ~ControlServer();

  void Register(const std::string& item, Handler handler);
  void RegisterAsync(const std::string& item, AsyncHandler handler) {
    handlers_[item] = std::move(handler);
  }

  // Binds and starts accepting; throws std::system_error on failure. A stale
  // socket file left by a killed process is replaced.
  void Open();
  void Close();
  const std::string& path() const { return path_; }

 private:
  void Accept();
  void Dispatch(const std::string& item, Reply reply);

  MainLoop& loop_;
  std::string path_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::map<std::string, AsyncHandler> handlers_;
};

// Client side of `vadara_dezeva ctl ITEM`: prints the text to stdout (or to
// stderr on ERR) and returns the process exit status: 0 OK, 1 ERR, 2 no
// service answering.
int RunControlClient(const std::string& socket_path, const std::string& item);

}  // namespace vd
