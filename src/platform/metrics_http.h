#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct MHD_Daemon;

namespace vd {

// A listen address written "address:port": a numeric IPv4 address, or a
// numeric IPv6 address in brackets ("[::1]:9716"); port 0 takes a free one.
// No name is looked up.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string* error);
// "127.0.0.1:9716", "[::1]:9716".
std::string ListenAddressText(const ListenAddress& address);

// The metrics endpoint: an HTTP server (libmicrohttpd) on a thread of its
// own that answers GET /metrics with the text `render` makes there, in the
// Prometheus text format; anything else gets 404. `render` runs on the
// server's thread and must not wait for the main loop.
class MetricsHttpServer {
 public:
  explicit MetricsHttpServer(std::function<std::string()> render);
  ~MetricsHttpServer();
  MetricsHttpServer(const MetricsHttpServer&) = delete;
  MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

  // Binds `address` and starts serving; the error text, empty on success.
  std::string Open(const ListenAddress& address);
  // Stops serving and waits for the server's thread; safe more than once.
  void Close();
  // The address bound (its port when port 0 was asked), once open.
  const ListenAddress& bound() const { return bound_; }

 private:
  std::function<std::string()> render_;
  MHD_Daemon* daemon_ = nullptr;
  ListenAddress bound_;
};

}  // namespace vd
