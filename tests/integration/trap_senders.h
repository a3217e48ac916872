#pragma once

// Trap senders shaped like the ports of a few switches, for the end-to-end
// trap tests: SNMPv2 traps from loopback addresses of their own.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"

namespace vd::test {

// linkDown and linkUp of SNMPv2-MIB, with the ifIndex binding.
constexpr char kLinkDown[] = "1.3.6.1.6.3.1.1.5.3";
constexpr char kLinkUp[] = "1.3.6.1.6.3.1.1.5.4";

// Senders like the ports of a few switches: 127.0.1.1 to 127.0.1.4, each
// sending linkDown or linkUp for one of 48 interfaces; the request id is
// the trap's number, so the rows show the arrival order.
class Senders {
 public:
  Senders() {
    for (int s = 1; s <= 4; ++s) {
      sockets_.emplace_back(
          io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.1." + std::to_string(s)), 0));
    }
  }
  void Send(uint16_t port, int number) {
    SnmpMessage trap;
    trap.version = kSnmpV2c;
    trap.pdu_type = kPduTrapV2;
    trap.id = number;
    const int interface = 1 + number % 48;
    trap.AddBinding("1.3.6.1.2.1.1.3.0", std::to_string(number), kBerTimeTicks);
    trap.AddBinding("1.3.6.1.6.3.1.1.4.1.0", (number / 48) % 2 ? kLinkUp : kLinkDown, kBerObjectId);
    trap.AddBinding("1.3.6.1.2.1.2.2.1.1." + std::to_string(interface), std::to_string(interface),
                    kBerInteger);
    sockets_[static_cast<size_t>(number) % sockets_.size()].send_to(
        asio::buffer(trap.EncodeMessage()),
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void SendRaw(uint16_t port, const std::string& bytes) {
    sockets_[0].send_to(asio::buffer(bytes),
                        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

 private:
  asio::io_context io_;
  std::vector<asio::ip::udp::socket> sockets_;
};

}  // namespace vd::test
