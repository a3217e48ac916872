#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace vd {
namespace {

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstReleases) {
  const auto dir = std::filesystem::temp_directory_path() / ("vd_lock_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto first = InstanceLock::Acquire(dir.string(), "VOVUVO NMS Assistant");
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "VOVUVO_NMS_Assistant.lock"));
    // flock is per open file description, so a second open in this process
    // is refused just as another process would be.
    EXPECT_FALSE(InstanceLock::Acquire(dir.string(), "VOVUVO NMS Assistant").has_value());
    pid_t child = ::fork();
    if (child == 0) _exit(InstanceLock::Acquire(dir.string(), "VOVUVO NMS Assistant") ? 1 : 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(InstanceLock::Acquire(dir.string(), "VOVUVO NMS Assistant").has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vd
