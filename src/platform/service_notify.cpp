#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdint>
#include <string>

#include <string>

namespace vd {

void NotifyReady() {
  sd_notify(0, "READY=1");
}

void NotifyReloading() {
  // The clock reading lets a manager that checks it (Type=notify-reload)
  // match this message to its reload request; older ones ignore it.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  sd_notify(0, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec)).c_str());
}

void NotifyStopping() {
  sd_notify(0, "STOPPING=1");
}

void NotifyStatus(std::string_view text) {
  // One line: the manager ends the field at a line feed.
  std::string message = "STATUS=";
  for (char c : text) message += (c == '\n' || c == '\r') ? ' ' : c;
  sd_notify(0, message.c_str());
}

void NotifyExtendTimeout(std::chrono::microseconds by) {
  sd_notify(0, ("EXTEND_TIMEOUT_USEC=" + std::to_string(by.count())).c_str());
}

}  // namespace vd
