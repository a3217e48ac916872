#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace vd {

// Thrown by RunOnMainAndWait (and StartWorker) once the loop is closing: the
// job was refused and will never run.
class LoopClosedError : public std::runtime_error {
 public:
  LoopClosedError() : std::runtime_error("the main loop is closing") {}
};

// The service's one event loop, run on the main thread. It owns the database
// connection's users, every timer and the trap socket.
//
// The threading contract:
// - Other threads reach the loop only through Post, RunOnMainAndWait and
//   PeriodicTimer::PostInterval. A job they queue runs on the main thread, in
//   the order queued, or is refused at once; it is never dropped silently.
// - Close() (main thread) refuses every later job, then waits for the worker
//   threads started with StartWorker while it keeps running the jobs queued
//   before, so a worker blocked in RunOnMainAndWait finishes instead of
//   deadlocking the close. After it no job is left and the loop is stopped.
// - The main thread is the one that constructed the loop, or the one that
//   last entered Run(); Poll() runs handlers without taking that role over.
class MainLoop {
 public:
  using ErrorReporter = std::function<void(const std::string&)>;
  using Executor = asio::io_context::executor_type;
  using WorkerId = uint64_t;

  MainLoop();
  // Closes the loop first if nobody did: queued jobs run, workers are joined.
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // For creating sockets, timers and signal sets bound to the loop; work
  // from other threads goes through Post, never through this executor.
  Executor executor() { return context_.get_executor(); }

  // Runs handlers until Stop() or Close(). An exception that escapes a
  // handler is reported and the loop goes on: outside input never ends the
  // process.
  void Run();
  // Leaves Run() without closing: queued jobs stay queued.
  void Stop();
  bool stopped() const { return context_.stopped(); }

  // Runs ready handlers without blocking, on the calling thread, which must
  // be the main thread; for tests and close-down.
  void Poll();

  // Called with the text of an exception that escaped a handler, a job or a
  // worker's body.
  void SetErrorReporter(ErrorReporter reporter) { reporter_ = std::move(reporter); }

  bool IsMainThread() const { return std::this_thread::get_id() == main_thread_.load(); }
  // True from the start of Close() on.
  bool closing() const;
  // Jobs queued by Post or RunOnMainAndWait that have not started yet.
  size_t pending_jobs() const;

  // Queues `job` on the loop; callable from any thread. False when the loop
  // is closing: the job is refused and destroyed without running.
  bool Post(std::function<void()> job);

  // Runs `job` on the main loop and waits for its result. On the main thread
  // the job runs at once. From another thread it throws LoopClosedError at
  // once when the loop is closing; a job accepted before the close still
  // runs. An exception thrown by the job is rethrown here.
  template <typename F>
  auto RunOnMainAndWait(F job) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (IsMainThread()) return job();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto result = task->get_future();
    if (!Post([task] { (*task)(); })) throw LoopClosedError();
    return result.get();
  }

  // Starts `body` on a thread of its own that Close() waits for. Throws
  // LoopClosedError when the loop is closing. The body should return soon
  // after closing() turns true (or after its owner tells it to stop).
  WorkerId StartWorker(std::function<void()> body);
  // Main thread: waits until the worker has returned and joins it, running
  // queued jobs meanwhile. An unknown or already joined id returns at once.
  void JoinWorker(WorkerId id);

  // Main thread: refuses later jobs and workers, waits for every worker while
  // running queued jobs, runs what is left, then stops the loop. Safe to call
  // more than once. Not from a job that a worker waits for in
  // RunOnMainAndWait: the close would wait for that worker, and it for the
  // job; close from a posted job or a handler instead.
  void Close();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void Report(const std::string& text);
  void RequireMainThread(const char* what) const;
  // Runs the jobs queued when it starts; jobs queued meanwhile get another
  // turn of the loop.
  void RunQueuedJobs();
  // Runs a job or a worker's body; an exception that escapes it is reported.
  void RunJob(std::function<void()>& job);
  // Main thread: waits until `finished()` holds (checked under mutex_),
  // running queued jobs meanwhile.
  void RunJobsUntil(const std::function<bool()>& finished);

  asio::io_context context_;
  std::atomic<std::thread::id> main_thread_;
  ErrorReporter reporter_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a job queued or a worker done
  std::deque<std::function<void()>> jobs_;
  bool turn_posted_ = false;  // a RunQueuedJobs is queued on the context
  bool closing_ = false;
  WorkerId next_worker_ = 1;
  std::map<WorkerId, Worker> workers_;
};

}  // namespace vd
