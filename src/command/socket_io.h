#pragma once

#include <string_view>

namespace vd {

// Writes all of `bytes` to a blocking socket; never raises SIGPIPE. False
// when the peer is gone or the send time-out passed.
bool SendAll(int fd, std::string_view bytes);

}  // namespace vd
