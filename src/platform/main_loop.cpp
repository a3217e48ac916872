/*
 * Wraps an asio io_context with a job queue under a mutex. Post appends a job and, unless a turn
 * is already pending, posts a single RunQueuedJobs onto the context, which drains the jobs queued
 * when it begins. Workers live in a map keyed by id. Each marks itself done under the mutex and
 * notifies changed_. JoinWorker and Close wait on that condition while running queued jobs
 * themselves, so a worker blocked on a main-thread result can still finish. Every escaping
 * exception goes through Report.
 */
#include "platform/main_loop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>

namespace vd {

MainLoop::MainLoop() : main_thread_(std::this_thread::get_id()) {}

MainLoop::~MainLoop() {
  // Whoever destroys the loop is the only thread left that can run it.
  main_thread_ = std::this_thread::get_id();
  Close();
}

void MainLoop::Report(const std::string& text) {
  try {
    if (reporter_) {
      reporter_(text);
    } else {
      std::fprintf(stderr, "unhandled error in the main loop: %s\n", text.c_str());
    }
  } catch (...) {
    // A reporter that fails must not take the loop down with it.
  }
}

void MainLoop::RequireMainThread(const char* what) const {
  if (IsMainThread()) return;
  std::fprintf(stderr, "MainLoop::%s called off the main thread\n", what);
  std::abort();
}

bool MainLoop::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

size_t MainLoop::pending_jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void MainLoop::Run() {
  main_thread_ = std::this_thread::get_id();
  if (closing()) return;
  // A previous Stop leaves the context stopped, and run would return at once without restart.
  if (context_.stopped()) context_.restart();
  // The work guard keeps run from returning when no handlers remain, so only Stop or Close end
  // Run.
  auto guard = asio::make_work_guard(context_);
  // run returns when a handler throws; the loop enters it again until the context is really
  // stopped.
  while (!context_.stopped()) {
    try {
      context_.run();
    } catch (const std::exception& e) {
      Report(e.what());
    } catch (...) {
      Report("unknown exception");
    }
  }
}

void MainLoop::Stop() {
  context_.stop();
}

void MainLoop::Poll() {
  RequireMainThread("Poll");
  if (context_.stopped()) context_.restart();
  // poll also returns at the first escaping exception; it is retried until a pass ends without
  // one.
  for (;;) {
    try {
      context_.poll();
      return;
    } catch (const std::exception& e) {
      Report(e.what());
    } catch (...) {
      Report("unknown exception");
    }
  }
}

bool MainLoop::Post(std::function<void()> job) {
  bool post_turn = false;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    jobs_.push_back(std::move(job));
    // Only the first job after a turn has started posts a new turn: three Posts before the context
    // runs share one RunQueuedJobs.
    post_turn = !turn_posted_;
    turn_posted_ = true;
  }
  // Wakes RunJobsUntil, which waits on the queue rather than on the context.
  changed_.notify_all();
  if (post_turn) asio::post(context_, [this] { RunQueuedJobs(); });
  return true;
}

void MainLoop::RunJob(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    Report(e.what());
  } catch (...) {
    Report("unknown exception");
  }
}

void MainLoop::RunQueuedJobs() {
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    count = jobs_.size();
    // Cleared under the same lock as the count, so a job posted after this point posts a turn of
    // its own.
    turn_posted_ = false;
  }
  // One at a time from the queue, so that a job that closes the loop finds
  // the rest still queued, in order. Jobs queued meanwhile have posted a
  // turn of their own.
  for (size_t i = 0; i < count; ++i) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      // RunJobsUntil may have taken jobs in the meantime, so the queue can hold fewer than count.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    RunJob(job);
  }
}

void MainLoop::RunJobsUntil(const std::function<bool()>& finished) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // The mutex is released while the job runs, because the job may Post and a worker needs the
      // mutex to mark itself done.
      lock.unlock();
      RunJob(job);
      lock.lock();
      continue;
    }
    // finished runs with mutex_ held, so it can read workers_ directly.
    if (finished()) return;
    changed_.wait(lock);
  }
}

MainLoop::WorkerId MainLoop::StartWorker(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (closing_) throw LoopClosedError();
  const WorkerId id = next_worker_++;
  Worker& worker = workers_[id];
  // done is set only after RunJob returns, so a body that throws still counts as finished.
  worker.thread = std::thread([this, id, body = std::move(body)]() mutable {
    RunJob(body);
    {
      std::lock_guard done_lock(mutex_);
      workers_[id].done = true;
    }
    changed_.notify_all();
  });
  return id;
}

void MainLoop::JoinWorker(WorkerId id) {
  RequireMainThread("JoinWorker");
  std::thread finished_thread;
  RunJobsUntil([&] {
    auto found = workers_.find(id);
    if (found == workers_.end()) return true;
    if (!found->second.done) return false;
    // The thread is moved out under the lock and joined after RunJobsUntil returns, so mutex_ is
    // not held while the thread exits.
    finished_thread = std::move(found->second.thread);
    workers_.erase(found);
    return true;
  });
  // Not joinable when the id was unknown.
  if (finished_thread.joinable()) finished_thread.join();
}

void MainLoop::Close() {
  RequireMainThread("Close");
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  for (;;) {
    // StartWorker refuses once closing_ is set, so the map only shrinks and this loop ends when it
    // is empty.
    WorkerId next = 0;
    {
      std::lock_guard lock(mutex_);
      if (workers_.empty()) break;
      next = workers_.begin()->first;
    }
    JoinWorker(next);
  }
  // Jobs queued before the close by threads that were not workers.
  RunJobsUntil([] { return true; });
  // Stopping the context ends Run; any turn still posted would find an empty queue.
  context_.stop();
}

}  // namespace vd
