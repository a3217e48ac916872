#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/main_loop.h"
#include "traps/classify.h"
#include "traps/device_asker.h"
#include "traps/inform_answers.h"
#include "traps/trap_decode.h"
#include "traps/trap_counters.h"
#include "traps/trap_journal.h"
#include "traps/trap_receiver.h"
#include "traps/trap_store.h"
#include "traps/usm_security.h"

namespace vd {

class DbSession;

struct TrapListenerSettings {
  uint16_t port = 162;
  uint16_t snmp_port = 161;  // where vendor steps ask devices
  std::chrono::milliseconds ask_timeout{5000};
  // Asked of the kernel so bursts wait in the socket instead of being lost.
  int receive_buffer = 8 * 1024 * 1024;
  // The read-ahead queue (Trap_queue datagrams, at most queue_bytes).
  size_t queue_datagrams = 200000;
  size_t queue_bytes = 32u << 20;
  // The journal: <home>/spool, at most Spool_max_mb.
  std::string spool_dir;
  uint64_t spool_max_bytes = 256ull << 20;
  // The store: shared transactions.
  TrapStoreSettings store;
  // The SNMPv3 users (<home>/snmp_users.conf, read when the listener is
  // made); empty: none, every authenticated SNMPv3 message is dropped.
  std::string users_file;
  UsmSecuritySettings usm;
  // Informs are handled and answered (and the SNMPv3 discovery of the
  // service's engine); otherwise they are dropped unanswered.
  bool informs = false;
  // The service's own engine (<home>/snmp_engine); informs over SNMPv3
  // need it.
  std::optional<UsmOwnEngine> engine;
};

// The trap port. A thread reads the socket, appends every datagram to the
// journal on disk and queues it; the main loop takes one datagram at a time
// in arrival order (from the journal while datagrams there come before the
// queue's first: a replay after an outage, a crash or a full queue), runs the
// pass and hands the row to the trap store. A vendor step that asks the
// device or the database suspends the handling (the loop keeps running its
// timers and other work) until the answer or the time-out.
//
// Informs (settings.informs): an inform runs the pass as the SNMPv2-Trap it
// carries and its row is stored with pdutype 6; it is answered from the
// trap port once that row is committed, at once when the pass stores
// nothing, and once its journal record is on disk while the database is
// away (it is stored when the database is back). A repeat (same sender
// address and port, engine ID and request-id within 60 s of arrival) is
// answered again, never stored again. SNMPv3 messages that expect the
// service's engine get its Reports: discovery (usmStatsUnknownEngineIDs)
// and a message outside its time window (usmStatsNotInTimeWindows).
class TrapListener {
 public:
  TrapListener(MainLoop& loop, DbSession& db, const TrapTablesInUse& tables,
               const std::atomic<int32_t>& ena_snmp_trap_db, TrapCounters& counters,
               TrapListenerSettings settings, VendorSteps& steps = DispatchTableSteps());
  ~TrapListener();
  TrapListener(const TrapListener&) = delete;
  TrapListener& operator=(const TrapListener&) = delete;

  // Opens the journal: what an earlier run left, and the position kept on
  // disk. Before Open.
  JournalPosition OpenJournal();
  const std::string& journal_id() const { return journal_.id(); }
  // Binds the port (no address reuse) and starts receiving; datagrams are
  // handled from `committed` on (what the journal holds after it first).
  // Throws std::system_error when the port cannot be bound.
  void Open(JournalPosition committed);
  // Stops receiving and sends what is pending with a commit; the datagrams
  // still queued are in the journal for the next start.
  void Close();

  // The SNMPv3 users of a reload (the users file read again).
  void ReplaceUsers(std::vector<SnmpUser> users) { usm_.ReplaceUsers(std::move(users)); }

  // The database session's outage and its end.
  void OnDatabaseLost();
  void OnDatabaseRestored();
  // Traps kept in the journal for the database (the restore's log line).
  uint64_t spooled_waiting() const { return store_.spooled_waiting(); }
  // The journal's files on disk and their bound (Spool_max_mb); any thread.
  uint64_t spool_bytes() const { return journal_.bytes_on_disk(); }
  uint64_t spool_limit_bytes() const { return settings_.spool_max_bytes; }

  bool is_open() const { return receiver_.is_open(); }
  uint16_t local_port() const { return receiver_.local_port(); }
  // SO_RCVBUF as the kernel reports it after Open.
  int receive_buffer_size() const { return receiver_.receive_buffer_size(); }

 private:
  void SchedulePump();
  void Pump();
  // The next datagram in arrival order; false when none waits.
  bool Next(ArrivedDatagram* out);
  // The database is away: queued datagrams are already in the journal.
  void DrainWhileDown();
  void Handle(ArrivedDatagram datagram);
  bool Drive(PassStatus status);
  void AskDatabase();
  void OnDeviceAnswer(bool answered, std::string value);
  void EndDatagram();
  // The drop log line of an SNMPv3 message, rate limited per sender.
  void LogV3Drop(V3DropReason reason, const std::string& user);

  // An inform's answer on its way.
  struct Reply {
    InformAnswer answer;
    uint32_t address = 0;
    uint16_t port = 0;
    JournalPosition position;  // of its datagram
    JournalPosition end;       // answered once the journal is on disk up to here
    std::string key;      // its entry among the informs seen
  };
  struct SeenInform {
    int64_t arrival_us = 0;
    bool answered = false;
    std::vector<Reply> waiting;  // repeats that came before the answer
  };
  // A Report when the current datagram asks the service's engine for one
  // (discovery, or outside its time window); true when it was a discovery
  // or an unknown engine (the datagram is then done). `count`: counted and
  // logged (not while the database is away: the replay counts it).
  bool ReportUnknownEngine(const ArrivedDatagram& datagram, bool count);
  void ReportTimeWindow(const ArrivedDatagram& datagram);
  void SendReport(const ArrivedDatagram& datagram, const UsmReport& report);
  // The current inform: false when it repeats one seen within 60 s (it is
  // answered as that one is, not stored).
  bool StartInform(InformAnswer answer);
  void AnswerCurrentNow();
  void OnInformOutcome(uint64_t ticket, InformOutcome outcome);
  void Send(const Reply& reply);
  void SendOnceOnDisk(Reply reply);
  void SendWhatIsOnDisk();
  // While the database is away: reports at once, informs once on disk.
  void AnswerWhileDown(const ArrivedDatagram& datagram);
  // More datagrams wait behind the one in work.
  bool Backlog() const;

  MainLoop& loop_;
  DbSession& db_;
  const TrapTablesInUse& tables_;  // each pass keeps the tables of its start
  TrapCounters& counters_;
  TrapListenerSettings settings_;
  VendorSteps& steps_;

  TrapJournal journal_;
  TrapReceiver receiver_;
  TrapStore store_;
  JournalPosition next_;            // the next journal record to handle
  std::unique_ptr<TrapPass> pass_;  // the pass waiting for a device
  ArrivedDatagram current_;         // the datagram of the pass
  DeviceAsker asker_;
  UsmSecurity usm_;

  std::optional<Reply> current_inform_;  // the inform of the pass
  std::unordered_map<std::string, SeenInform> seen_informs_;
  std::deque<std::pair<int64_t, std::string>> seen_order_;  // arrival order, for expiry
  std::unordered_map<uint64_t, Reply> tickets_;             // rows the store holds
  uint64_t next_ticket_ = 1;
  std::vector<Reply> on_disk_waiting_;
  asio::steady_timer disk_timer_;
  bool disk_timer_armed_ = false;
  // Datagrams answered while the database was away: not answered again
  // when they are replayed.
  std::set<JournalPosition> answered_while_down_;
  SaltCounter salts_;

  bool pump_scheduled_ = false;
  bool idle_ = true;
  std::chrono::steady_clock::time_point last_trim_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vd
