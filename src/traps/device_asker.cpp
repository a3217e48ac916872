#include "traps/device_asker.h"

#include <asio/post.hpp>

#include "snmp/snmp_message.h"
#include "snmp/snmp_request.h"

namespace vd {

DeviceAsker::DeviceAsker(asio::io_context::executor_type executor, uint16_t snmp_port,
                         std::chrono::milliseconds timeout)
    : executor_(executor),
      snmp_port_(snmp_port),
      timeout_(timeout),
      socket_(executor),
      timer_(executor),
      random_(std::random_device{}()) {}

DeviceAsker::~DeviceAsker() {
  Cancel();
}

void DeviceAsker::Ask(const DeviceQuery& query, Done done) {
  Cancel();
  done_ = std::move(done);
  const uint64_t generation = *generation_;
  std::error_code ec;
  const auto address = asio::ip::make_address_v4(query.host, ec);
  if (!ec && !socket_.is_open()) socket_.open(asio::ip::udp::v4(), ec);
  if (ec) {
    // Nothing can be sent: the same as a device that does not answer.
    asio::post(executor_, [this, generation, alive = generation_] {
      if (*alive == generation) Finish(false, {});
    });
    return;
  }
  target_ = asio::ip::udp::endpoint(address, snmp_port_);
  SnmpMessage request;
  request.id = request_id_ = static_cast<int32_t>(random_() & 0x7FFFFFFF);
  PrepareGetRequest(&request, query.oid, query.community);
  const std::string datagram = request.EncodeMessage();
  socket_.send_to(asio::buffer(datagram), target_, 0, ec);  // a send error: no answer will come

  timer_.expires_after(timeout_);
  timer_.async_wait([this, generation, alive = generation_](const std::error_code& wait_ec) {
    if (wait_ec || *alive != generation) return;
    Finish(false, {});
  });
  Receive();
}

void DeviceAsker::Receive() {
  const uint64_t generation = *generation_;
  socket_.async_receive_from(
      asio::buffer(buffer_), sender_,
      [this, generation, alive = generation_](const std::error_code& ec, size_t length) {
        // On a socket error the timer ends the question.
        if (*alive != generation || ec) return;
        if (sender_ == target_) {
          SnmpMessage answer;
          if (answer.DecodeMessage(std::string_view(buffer_.data(), length)) &&
              answer.pdu_type == kPduResponse && answer.id == request_id_) {
            Finish(true, answer.bindings.empty() ? std::string() : answer.bindings.front().value);
            return;
          }
        }
        // Someone else's datagram or a stale answer: go on waiting.
        Receive();
      });
}

void DeviceAsker::Finish(bool answered, std::string value) {
  Done done = std::move(done_);
  done_ = nullptr;
  ++*generation_;
  timer_.cancel();
  std::error_code ignored;
  socket_.cancel(ignored);
  if (done) done(answered, std::move(value));
}

void DeviceAsker::Cancel() {
  if (!done_) return;
  done_ = nullptr;
  ++*generation_;
  timer_.cancel();
  std::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace vd
