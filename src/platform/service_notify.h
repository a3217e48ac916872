#pragma once

namespace vd {

// Tells the service manager (systemd, Type=notify) about the service's
// state through the socket named by NOTIFY_SOCKET; does nothing when the
// service was not started by it.
void NotifyReady();
void NotifyStopping();

}  // namespace vd
