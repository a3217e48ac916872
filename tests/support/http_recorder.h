#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_env.h"

namespace vd::test {

// tests/integration/http_recorder.py on a free loopback port: the web
// application's stand-in, recording the paths it is asked for.
class HttpRecorder {
 public:
  explicit HttpRecorder(std::vector<std::string> options = {}, const std::string& tag = "http")
      : out_(tag) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (SourceDir() / "tests/integration/http_recorder.py").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_.emplace(argv, out_.path(), tag);
    WaitFor([this] { return !Lines().empty() || !process_->running(); }, std::chrono::seconds(20));
    const auto lines = Lines();
    if (lines.empty() || lines[0].rfind("port ", 0) != 0) {
      throw std::runtime_error("http recorder did not start: " + process_->Stderr());
    }
    port_ = std::stoi(lines[0].substr(5));
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request paths received so far, in arrival order.
  std::vector<std::string> Paths() const {
    auto lines = Lines();
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

 private:
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(process_->Stdout());
    std::string line;
    // Only whole lines: the last one may still be on its way.
    while (std::getline(in, line)) {
      if (in.eof()) break;
      lines.push_back(line);
    }
    return lines;
  }

  TempDir out_;
  std::optional<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace vd::test
