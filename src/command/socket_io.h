#pragma once

#include <string>
#include <string_view>

namespace vd {

// Writes all of `bytes` to a blocking socket; never raises SIGPIPE. False
// when the peer is gone or the send time-out passed.
bool SendAll(int fd, std::string_view bytes);

// Reads exactly `n` bytes into `out`; false when the peer closes or no byte
// arrives for `timeout_ms`.
bool ReadExactly(int fd, size_t n, int timeout_ms, std::string* out);

}  // namespace vd
