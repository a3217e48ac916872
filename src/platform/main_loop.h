#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

namespace vd {

// The service's one event loop, run on the main thread. It owns the database
// connection's users, every timer and the trap socket; other threads only
// post work to it.
class MainLoop {
 public:
  using ErrorReporter = std::function<void(const std::string&)>;

  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  asio::io_context& context() { return context_; }

  // Runs handlers until Stop(). An exception that escapes a handler is
  // reported and the loop goes on: outside input never ends the process.
  void Run();
  void Stop();
  bool stopped() const { return context_.stopped(); }

  // Runs queued handlers without blocking; for tests and close-down.
  void Poll();

  // Called with the text of an exception that escaped a handler.
  void SetErrorReporter(ErrorReporter reporter) { reporter_ = std::move(reporter); }

  bool IsMainThread() const { return std::this_thread::get_id() == main_thread_.load(); }

  // Queues `job` on the loop; callable from any thread.
  void Post(std::function<void()> job);

  // Runs `job` on the main loop and waits for its result; from any thread
  // but the main one. An exception thrown by the job is rethrown here.
  template <typename F>
  auto RunOnMainAndWait(F job) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (IsMainThread()) return job();
    std::packaged_task<R()> task(std::move(job));
    auto result = task.get_future();
    asio::post(context_, [&task] { task(); });
    return result.get();
  }

 private:
  void Report(const std::string& text);

  asio::io_context context_;
  std::atomic<std::thread::id> main_thread_;
  ErrorReporter reporter_;
};

}  // namespace vd
