#pragma once

namespace vd {

// Tells the service manager (systemd, Type=notify) about the service's
// state through the socket named by NOTIFY_SOCKET; does nothing when the
// service was not started by it. A reload is "RELOADING=1" when it begins
// and "READY=1" when it has ended, whether it succeeded or not.
void NotifyReady();
void NotifyReloading();
void NotifyStopping();

}  // namespace vd
