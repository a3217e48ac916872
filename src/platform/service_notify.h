#pragma once

#include <chrono>
#include <string_view>

namespace vd {

// Tells the service manager (systemd, Type=notify) about the service's
// state through the socket named by NOTIFY_SOCKET; does nothing when the
// service was not started by it. Callable from any thread. A reload is
// "RELOADING=1" when it begins and "READY=1" when it has ended, whether it
// succeeded or not.
void NotifyReady();
void NotifyReloading();
void NotifyStopping();
// "STATUS=<text>": the one line the manager shows for the service; an empty
// text clears it.
void NotifyStatus(std::string_view text);
// "EXTEND_TIMEOUT_USEC=<n>": the start (or stop) takes longer than the
// manager's time-out; the next message is due within `by`.
void NotifyExtendTimeout(std::chrono::microseconds by);

}  // namespace vd
