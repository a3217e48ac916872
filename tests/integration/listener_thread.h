#pragma once

// A trap listener for in-process tests: a database session of its own on
// the test server's "tarvix", run by the test's main loop on a thread of its
// own. Stop() closes the listener and the session on the loop and joins the
// thread.

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "../support/test_env.h"
#include "db/db_session.h"
#include "platform/main_loop.h"
#include "traps/trap_listener.h"

namespace vd::test {

class ListenerThread {
 public:
  ListenerThread(MainLoop& loop, const TrapTablesInUse& tables, const std::atomic<int32_t>& ena,
                 TrapCounters& counters, TrapListenerSettings settings,
                 VendorSteps& steps = DispatchTableSteps())
      : loop_(loop) {
    if (settings.spool_dir.empty()) settings.spool_dir = (spool_.path() / "spool").string();
    {
      // The journal's table, as the service's start creates it: a test that
      // built the schema afresh dropped the database with it, and the store
      // writes its position there with every transaction.
      Connection db(TestDbSettings());
      db.Connect();
      db.Execute("USE tarvix");
      db.Execute(kJournalPositionTable);
    }
    auto opened = std::make_shared<std::promise<void>>();
    auto ready = opened->get_future();
    runner_ = std::thread([&, settings, opened] {
      // The session connects on its own thread; the listener opens on the
      // loop's once it has, as the service starts it.
      DbSessionSettings session_settings;
      const DbSettings base = TestDbSettings();
      session_settings.hosts.push_back(DbHost{base.host, base.port});
      session_settings.connection.user = base.user;
      session_settings.connection.tcp_user_timeout_ms = 10000;
      session_ = std::make_unique<DbSession>(loop_, session_settings);
      session_->UseDatabase("tarvix");
      session_->Start([&, settings, opened](const DbOutcome& outcome) {
        try {
          if (!outcome.ok()) throw DbError(outcome.code, outcome.error);
          listener_ = std::make_unique<TrapListener>(loop_, *session_, tables, ena, counters,
                                                     settings, steps);
          const JournalPosition start = listener_->OpenJournal();
          session_->SetHandlers(
              DbSession::Handlers{[this] { listener_->OnDatabaseLost(); },
                                  [this]() -> uint64_t { return listener_->spooled_waiting(); },
                                  [this] { listener_->OnDatabaseRestored(); }});
          listener_->Open(start);
          opened->set_value();
        } catch (...) {
          listener_.reset();
          opened->set_exception(std::current_exception());
          loop_.Stop();
        }
      });
      loop_.Run();
    });
    try {
      ready.get();
    } catch (...) {
      runner_.join();
      session_.reset();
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
      // What the store sent is committed before the session ends.
      session_->Close(std::chrono::seconds(15));
      loop_.Stop();
    });
    runner_.join();
    // The answers the session posted meanwhile are no longer wanted.
    listener_.reset();
    session_.reset();
  }

  TrapListener& listener() { return *listener_; }
  DbSession& session() { return *session_; }

 private:
  MainLoop& loop_;
  TempDir spool_{"vd_listener_spool"};
  std::unique_ptr<DbSession> session_;
  std::unique_ptr<TrapListener> listener_;
  std::thread runner_;
};

}  // namespace vd::test
