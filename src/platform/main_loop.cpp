#include "platform/main_loop.h"

#include <asio/executor_work_guard.hpp>

#include <cstdio>

namespace vd {

MainLoop::MainLoop() : main_thread_(std::this_thread::get_id()) {}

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

void MainLoop::Run() {
  main_thread_ = std::this_thread::get_id();
  auto guard = asio::make_work_guard(context_);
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

void MainLoop::Stop() { context_.stop(); }

void MainLoop::Poll() {
  main_thread_ = std::this_thread::get_id();
  if (context_.stopped()) context_.restart();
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

void MainLoop::Post(std::function<void()> job) { asio::post(context_, std::move(job)); }

}  // namespace vd
