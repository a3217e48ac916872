#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "traps/trap_query.h"

namespace vd {

// Asks a device one SNMPv1 GetRequest for a vendor step, without blocking
// the loop: the request goes out from a UDP socket of its own, and `done`
// runs on the loop with the first value of the answer, or with nothing
// when no answer came in time. The answer must come from the address and
// port asked and carry the request id sent. One question at a time.
class DeviceAsker {
 public:
  // answered: an answer came; value: the text of its first binding's value.
  using Done = std::function<void(bool answered, std::string value)>;

  DeviceAsker(asio::io_context::executor_type executor, uint16_t snmp_port,
              std::chrono::milliseconds timeout);
  ~DeviceAsker();
  DeviceAsker(const DeviceAsker&) = delete;
  DeviceAsker& operator=(const DeviceAsker&) = delete;

  void Ask(const DeviceQuery& query, Done done);
  // Drops the open question; its `done` is never called.
  void Cancel();
  bool busy() const { return static_cast<bool>(done_); }

 private:
  void Receive();
  void Finish(bool answered, std::string value);

  asio::io_context::executor_type executor_;
  uint16_t snmp_port_;
  std::chrono::milliseconds timeout_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  asio::ip::udp::endpoint target_;
  asio::ip::udp::endpoint sender_;
  std::array<char, 65536> buffer_{};
  int32_t request_id_ = 0;
  std::mt19937 random_;
  Done done_;
  // Bumped when a question ends, so late completions of it do nothing.
  std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
};

}  // namespace vd
