#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace vd {

void NotifyReady() {
  sd_notify(0, "READY=1");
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
