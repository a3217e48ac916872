// The command port: cutting requests out of a connection's bytes, and a
// request's round trip through the server (one thread per connection).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command/command_server.h"

namespace vd {
namespace {

// A web application's mix: status checks, SNMP reads, gate changes.
std::string RequestStream(int requests) {
  std::string stream;
  for (int i = 0; i < requests; ++i) {
    switch (i % 3) {
      case 0:
        stream += "TST";
        break;
      case 1:
        stream += "GTD0033127.0.0.1;public;1.3.6.1.2.1.1.5.0";
        break;
      case 2:
        stream += "ATE001310.0.0.5;1;0";
        break;
    }
  }
  return stream;
}

void BM_RequestReader(benchmark::State& state) {
  const std::string stream = RequestStream(1000);
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<CommandRequest> requests;
  for (auto _ : state) {
    RequestReader reader(FramingOf);
    requests.clear();
    for (size_t at = 0; at < stream.size(); at += piece)
      reader.Feed(std::string_view(stream).substr(at, piece), &requests);
    benchmark::DoNotOptimize(requests.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_RequestReader)->Arg(1)->Arg(64)->Arg(1460);

class IdleHost : public CommandHost {
 public:
  void SetDeviceGate(std::string_view, int32_t, int32_t) override {}
  void SetMonitorPeriod(int64_t) override {}
  void SetTrapJobPeriod(int64_t) override {}
  void SetMaxRowsTraps(int32_t) override {}
  void SetEnaSnmpTrapDb(int32_t) override {}
  bool StartTftp() override { return true; }
  bool StopTftp() override { return true; }
};

// "TST" and its answer on one connection, as the web application polls.
void BM_TstRoundTrip(benchmark::State& state) {
  IdleHost host;
  CommandServerSettings settings;
  settings.port = 0;
  CommandServer server(host, settings);
  server.Open();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char answer[7];
  for (auto _ : state) {
    ::send(fd, "TST", 3, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < sizeof answer) {
      const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  server.Stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TstRoundTrip)->UseRealTime();

}  // namespace
}  // namespace vd

BENCHMARK_MAIN();
