#include "platform/metrics_http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

namespace vd {
namespace {

constexpr char kMetricsPath[] = "/metrics";
// The text format's media type (exposition format 0.0.4).
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
// Scrapers are few: a handful of connections, none idle for long.
constexpr unsigned kConnectionLimit = 16;
constexpr unsigned kConnectionTimeoutS = 10;
constexpr int kListenBacklog = 16;

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* type) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// Every request is answered on its first call, before any body is read: the
// one resource has none, and a body sent with anything else is not wanted.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 || std::strcmp(url, kMetricsPath) != 0) {
    return Send(connection, MHD_HTTP_NOT_FOUND, "404 page not found\n",
                "text/plain; charset=utf-8");
  }
  const auto& render = *static_cast<std::function<std::string()>*>(cls);
  try {
    return Send(connection, MHD_HTTP_OK, render(), kMetricsType);
  } catch (const std::exception& e) {
    return Send(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, std::string(e.what()) + "\n",
                "text/plain; charset=utf-8");
  }
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string* error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    *error = "not address:port";
    return std::nullopt;
  }
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    *error = "the port is not a number from 0 to 65535";
    return std::nullopt;
  }
  ListenAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1) {
      out.length = sizeof(sockaddr_in6);
      return out;
    }
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      out.length = sizeof(sockaddr_in);
      return out;
    }
  }
  *error = "not a numeric IPv4 address or an IPv6 address in brackets";
  return std::nullopt;
}

std::string ListenAddressText(const ListenAddress& address) {
  char host[INET6_ADDRSTRLEN] = "";
  if (address.address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.address);
  ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

MetricsHttpServer::MetricsHttpServer(std::function<std::string()> render)
    : render_(std::move(render)) {}

MetricsHttpServer::~MetricsHttpServer() {
  Close();
}

std::string MetricsHttpServer::Open(const ListenAddress& address) {
  if (daemon_) return "already open";
  const int family = address.address.ss_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("socket");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // An IPv6 address means that address only, not the IPv4 ones beside it.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  ListenAddress bound;
  bound.length = sizeof bound.address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(fd, kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.address), &bound.length) != 0) {
    const std::string error = std::strerror(errno);
    ::close(fd);
    return error;
  }
  // From here the daemon owns the socket and closes it when it stops.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | (family == AF_INET6 ? MHD_USE_IPv6 : 0), 0,
      nullptr, nullptr, &Answer, &render_, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeoutS, MHD_OPTION_END);
  if (!daemon_) {
    ::close(fd);
    return "the HTTP server did not start";
  }
  bound_ = bound;
  return "";
}

void MetricsHttpServer::Close() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace vd
