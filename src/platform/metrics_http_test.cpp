#include "platform/metrics_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

namespace vd {
namespace {

TEST(ListenAddressTest, NumericAddressesAndPortsOnly) {
  const struct {
    const char* text;
    const char* shown;  // null: refused
  } cases[] = {
      {"127.0.0.1:9716", "127.0.0.1:9716"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9716", "[::1]:9716"},
      {"[::]:80", "[::]:80"},
      {"localhost:9716", nullptr},  // no name is looked up
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:97x", nullptr},
      {"::1:9716", nullptr},
      {"[127.0.0.1]:9716", nullptr},
      {":9716", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto address = ParseListenAddress(c.text, &error);
    if (c.shown) {
      ASSERT_TRUE(address) << error;
      EXPECT_EQ(ListenAddressText(*address), c.shown);
    } else {
      EXPECT_FALSE(address);
      EXPECT_FALSE(error.empty());
    }
  }
}

// One request on a fresh connection; the whole answer.
std::string Exchange(const ListenAddress& to, const std::string& request) {
  const int fd = ::socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
    if (fd >= 0) ::close(fd);
    return "no connection";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(MetricsHttpServerTest, GetMetricsOnlyEverythingElseNotFound) {
  std::atomic<int> renders{0};
  MetricsHttpServer server([&] {
    ++renders;
    return std::string("# HELP up_total x\n# TYPE up_total counter\nup_total 1\n");
  });
  std::string error;
  ASSERT_EQ(server.Open(*ParseListenAddress("127.0.0.1:0", &error)), "");
  const ListenAddress bound = server.bound();
  ASSERT_NE(ListenAddressText(bound), "127.0.0.1:0");

  const std::string ok =
      Exchange(bound, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_NE(ok.find("\r\n\r\n# HELP up_total x\n"), std::string::npos) << ok;
  // A query string names the same resource.
  EXPECT_EQ(Exchange(bound, "GET /metrics?x=1 HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);

  const char* others[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /metrics/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /metricsx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde",
      "DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  for (const char* request : others) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Exchange(bound, request).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  }
  EXPECT_EQ(renders, 2);

  // A port in use is an error; after the close the port is free again.
  MetricsHttpServer second([] { return std::string(); });
  EXPECT_EQ(second.Open(bound), "Address already in use");
  server.Close();
  EXPECT_EQ(second.Open(bound), "");
  EXPECT_EQ(Exchange(bound, "GET /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(MetricsHttpServerTest, ServesIpv6Loopback) {
  std::string error;
  MetricsHttpServer server([] { return std::string("a 1\n"); });
  const std::string opened = server.Open(*ParseListenAddress("[::1]:0", &error));
  if (opened == "Cannot assign requested address") GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(opened, "");
  const std::string answer = Exchange(server.bound(), "GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 4), "a 1\n");
}

}  // namespace
}  // namespace vd
