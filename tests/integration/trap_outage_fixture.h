#pragma once

// The fixture of the trap tests that stop the private MariaDB of the test
// run or kill the service: trap senders on 127.0.1.x shaped like the ports
// of a few switches, the server's script, and the checks of the rows and
// counters.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "trap_senders.h"
#include "trap_service_fixture.h"

namespace vd {

// The senders of the shared header, by their short name here.
using Senders = test::TrapSenders;
using test::kLinkDown;
using test::kLinkUp;

class TrapOutageTest : public TrapServiceTest {
 protected:
  void SetUp() override {
    TrapServiceTest::SetUp();
    Family(70, test::kLinkFamily);
    Define(kLinkDown, "", 70, -1);
    Define(kLinkUp, kLinkDown, 70, 0);
    Device(kLoopback, 1, 0);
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

};

}  // namespace vd
