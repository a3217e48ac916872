#pragma once

#include <cstdint>

namespace vd {

// The device monitor's settings ([Ping-service] of the configuration file).
struct MonitorSettings {
  int32_t PING_BATCH = 50;        // devices read and started per batch
  int32_t MAX_THREAD_NUM = 400;   // worker slots per cycle
  int32_t PING_RELAX_TIME = 250;  // ms of each wait step between batches
  int32_t MAX_PING_RESEND = 3;    // echo attempts per device
  int32_t PING_TIMEOUT = 2000;    // ms of one echo request
  uint16_t SNMP_port = 161;       // UDP port of the SNMP check
};

}  // namespace vd
