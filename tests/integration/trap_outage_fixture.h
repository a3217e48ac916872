#pragma once

// The fixture of the trap tests that stop the private MariaDB of the test
// run or kill the service: trap senders on 127.0.1.x shaped like the ports
// of a few switches, the server's script, and the checks of the rows and
// counters.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "trap_service_fixture.h"

namespace vd {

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

class TrapOutageTest : public TrapServiceTest {
 protected:
  void SetUp() override {
    TrapServiceTest::SetUp();
    Family(70, "1.3.6.1.6.3.1.1.5");
    Define(kLinkDown, "", 70, -1);
    Define(kLinkUp, kLinkDown, 70, 0);
    Device(kLoopback, 1, 0);
  }
  void TearDown() override {
    TrapServiceTest::TearDown();
    if (stopped_) Database("start");
  }

  // Stops or starts the private server through its script; false when the
  // server of this run was not started by the script (it cannot be stopped).
  bool Database(const std::string& verb) {
    ChildProcess script({(test::SourceDir() / "scripts" / "mariadb.sh").string(), verb,
                         std::to_string(test::TestDbSettings().port)},
                        out_.path(), "mariadb");
    if (script.WaitExit(60s) != 0) return false;
    stopped_ = verb == "stop";
    if (stopped_) return !Answers();
    db_.EnsureConnected();
    return true;
  }
  bool Answers() {
    Connection probe(test::TestDbSettings());
    try {
      probe.Connect();
      return true;
    } catch (const DbError&) {
      return false;
    }
  }

  // received = every drop + stored + what waits in the queue or on the spool.
  void ExpectCountersAddUp(std::map<std::string, uint64_t> s) {
    int64_t accounted = 0;
    for (const char* name :
         {"too_long", "ignored_off", "queue_full", "spool_full", "dropped_not_decodable",
          "dropped_not_a_trap", "dropped_device_gate", "dropped_slot_gate", "dropped_pass_error",
          "stored", "store_failed", "queued", "spooled"}) {
      accounted += static_cast<int64_t>(s[name]);
    }
    accounted -= static_cast<int64_t>(s["replayed"]);
    EXPECT_EQ(static_cast<int64_t>(s["received"]), accounted);
  }

  // Waits (at most 60 s) until this run of the service has stored `count`
  // rows; `stats` holds its counters then.
  testing::AssertionResult WaitStored(uint64_t count, std::map<std::string, uint64_t>* stats) {
    if (test::WaitFor(
            [&] {
              *stats = Stats();
              return (*stats)["stored"] >= count;
            },
            60s)) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << (*stats)["stored"] << " of " << count << " stored, "
                                       << (*stats)["replayed"] << " replayed";
  }

  // The request ids of the rows in row order.
  std::vector<int> StoredNumbers() {
    std::vector<int> numbers;
    for (const auto& row : db_.Query("SELECT trapid FROM traphistory_buf ORDER BY n"))
      numbers.push_back(std::stoi(row[0]));
    return numbers;
  }
  static std::vector<int> Numbers(int count) {
    std::vector<int> numbers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) numbers[static_cast<size_t>(i)] = i;
    return numbers;
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  bool stopped_ = false;
};

}  // namespace vd
