#pragma once

#include <asio/local/stream_protocol.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/main_loop.h"

namespace vd {

// Operator control over a Unix domain socket (mode 0600): the client writes
// one item name, optionally followed by " --json", and a line feed; the
// server answers
//
//   OK LF <text>          the item ran; <text> is for the operator, or its
//                         JSON object when " --json" was asked for
//   ERR LF <text>         the item failed or is unknown
//
// and closes the connection. Items run on the main loop.
struct ControlReply {
  bool ok = true;
  std::string text;
  // Runs after the reply has been written (used by "exit").
  std::function<void()> after;
  // The same values as `text`, as one JSON object (for " --json").
  std::string json;
};

inline constexpr char kControlJsonOption[] = "--json";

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
  // The names of the registered items, sorted.
  std::vector<std::string> items() const;

 private:
  void Accept();
  // `request` is the line without its line feed.
  void Dispatch(const std::string& request, Reply reply);

  MainLoop& loop_;
  std::string path_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::map<std::string, AsyncHandler> handlers_;
};

// Client side of `vadara_dezeva ctl ITEM [--json]`: prints the text (or the
// JSON object) to stdout, or the error text to stderr on ERR, and returns
// the process exit status: 0 OK, 1 ERR, 2 no service answering.
int RunControlClient(const std::string& socket_path, const std::string& item, bool json = false);

}  // namespace vd
