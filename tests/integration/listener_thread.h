#pragma once

// A trap listener for in-process tests: a database session of its own on
// the test server's "tarvix", run by the test's main loop on a thread of its
// own. Stop() closes the listener on the loop and joins the thread.

#include <atomic>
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
    DbSettings db_settings = TestDbSettings();
    db_settings.database = "tarvix";
    db_ = std::make_unique<Connection>(db_settings);
    db_->Connect();
    if (settings.store.spool_dir.empty())
      settings.store.spool_dir = (spool_.path() / "spool").string();
    listener_ = std::make_unique<TrapListener>(loop, *db_, tables, ena, counters, settings, steps);
    listener_->Open();
    runner_ = std::thread([this] { loop_.Run(); });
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
