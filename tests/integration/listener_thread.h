#pragma once

// A trap listener for in-process tests: a database session of its own on
// the test server's "tarvix", run by the test's main loop on a thread of its
// own. Stop() closes the listener on the loop and joins the thread; the
// connection is used on the loop's thread only (db() there too).

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "../support/test_env.h"
#include "db/connection.h"
#include "platform/main_loop.h"
#include "traps/trap_listener.h"

namespace vd::test {

class ListenerThread {
 public:
  ListenerThread(MainLoop& loop, const TrapReferenceTables& tables, const std::atomic<int32_t>& ena,
                 TrapCounters& counters, TrapListenerSettings settings,
                 VendorSteps& steps = DispatchTableSteps())
      : loop_(loop) {
    if (settings.store.spool_dir.empty())
      settings.store.spool_dir = (spool_.path() / "spool").string();
    // The connection belongs to the thread that runs the loop: it is made
    // there, before the loop runs.
    auto opened = std::make_shared<std::promise<void>>();
    auto ready = opened->get_future();
    runner_ = std::thread([&, settings, opened] {
      try {
        DbSettings db_settings = TestDbSettings();
        db_settings.database = "tarvix";
        db_ = std::make_unique<Connection>(db_settings);
        db_->Connect();
        listener_ =
            std::make_unique<TrapListener>(loop_, *db_, tables, ena, counters, settings, steps);
        listener_->Open();
      } catch (...) {
        listener_.reset();
        db_.reset();
        opened->set_exception(std::current_exception());
        return;
      }
      // Ready once the loop runs here: this thread is then its main one.
      loop_.Post([opened] { opened->set_value(); });
      loop_.Run();
    });
    try {
      ready.get();
    } catch (...) {
      runner_.join();
      throw;
    }
  }
  ~ListenerThread() { Stop(); }
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  void Stop() {
    if (!runner_.joinable()) return;
    loop_.Post([this] {
      listener_->Close();
      loop_.Stop();
    });
    runner_.join();
  }

  TrapListener& listener() { return *listener_; }
  Connection& db() { return *db_; }

 private:
  MainLoop& loop_;
  TempDir spool_{"vd_listener_spool"};
  std::unique_ptr<Connection> db_;
  std::unique_ptr<TrapListener> listener_;
  std::thread runner_;
};

}  // namespace vd::test
