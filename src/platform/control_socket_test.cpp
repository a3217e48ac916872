#include "platform/control_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

namespace vd {
namespace {

TEST(ControlSocket, ItemsAnswerAndUnknownItemsFail) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vd_ctl_" + std::to_string(::getpid()) + ".sock")).string();
  MainLoop loop;
  ControlServer server(loop, path);
  server.Register("uptime", [] { return ControlReply{true, "up 5", nullptr, R"({"up":5})"}; });
  server.Register("plain", [] { return ControlReply{true, "text only", nullptr}; });
  server.Register("broken", []() -> ControlReply { throw std::runtime_error("database gone"); });
  server.Open();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto results = std::async(std::launch::async, [&] {
    std::vector<int> codes;
    testing::internal::CaptureStdout();
    codes.push_back(RunControlClient(path, "uptime"));
    codes.push_back(RunControlClient(path, "uptime", true));
    codes.push_back(RunControlClient(path, "plain", true));
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    codes.push_back(RunControlClient(path, "nothing"));
    codes.push_back(RunControlClient(path, "broken"));
    codes.push_back(RunControlClient(path, "broken", true));
    codes.push_back(RunControlClient(path, "uptime --xml"));
    std::string err = testing::internal::GetCapturedStderr();
    loop.Post([&] { loop.Stop(); });
    // An item that brings no JSON form answers with its text as the message.
    EXPECT_EQ(out, "up 5\n{\"up\":5}\n{\"message\":\"text only\"}\n");
    EXPECT_EQ(err, "unknown item: nothing\ndatabase gone\ndatabase gone\nunknown option: --xml\n");
    return codes;
  });
  loop.Run();
  EXPECT_EQ(results.get(), (std::vector<int>{0, 0, 0, 1, 1, 1, 1}));
  server.Close();
  EXPECT_EQ(RunControlClient(path, "uptime"), 2);
}

}  // namespace
}  // namespace vd
