#pragma once

#include <optional>
#include <string>

namespace vd {

// One running instance per lock name: an exclusive flock on
// `<run folder>/<name>.lock`, held for the life of the process (the kernel
// drops it when the process ends, however it ends).
class InstanceLock {
 public:
  // Returns nothing when another process holds the lock or the file cannot
  // be opened. Blanks in the name become '_'.
  static std::optional<InstanceLock> Acquire(const std::string& run_folder, const std::string& name);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vd
