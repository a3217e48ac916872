/*
 * Acquire opens or creates the lock file and takes a non-blocking exclusive flock on it. The
 * returned object owns the descriptor; closing it in the destructor releases the lock.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vd {

std::optional<InstanceLock> InstanceLock::Acquire(const std::string& run_folder, const std::string& name) {
  std::string file_name = name;
  std::replace(file_name.begin(), file_name.end(), ' ', '_');
  ::mkdir(run_folder.c_str(), 0700);
  const std::string path = run_folder + "/" + file_name + ".lock";
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, and with it the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vd
