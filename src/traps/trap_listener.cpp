#include "traps/trap_listener.h"

#include <exception>

#include "base/log.h"
#include "db/db_session.h"
#include "platform/process.h"
#include "traps/trap_decode.h"
#include "traps/vendor.h"

namespace vd {
namespace {

// Datagrams of the queue counted into the journal per turn while the
// database is away, so timers and other work go on.
constexpr int kDrainPerTurn = 4096;

}  // namespace

TrapListener::TrapListener(MainLoop& loop, DbSession& db, const TrapReferenceTables& tables,
                           const std::atomic<int32_t>& ena_snmp_trap_db, TrapCounters& counters,
                           TrapListenerSettings settings, VendorSteps& steps)
    : loop_(loop),
      db_(db),
      tables_(tables),
      counters_(counters),
      settings_(settings),
      steps_(steps),
      journal_(settings.spool_dir, settings.spool_max_bytes),
      receiver_(TrapReceiverSettings{settings.port, settings.receive_buffer,
                                     settings.queue_datagrams, settings.queue_bytes},
                counters, ena_snmp_trap_db, &journal_),
      store_(loop, db, journal_, counters, settings.store),
      asker_(loop.executor(), settings.snmp_port, settings.ask_timeout),
      usm_(settings.users_file.empty() ? std::vector<SnmpUser>() : LoadSnmpUsers(settings.users_file),
           settings.usm) {}

TrapListener::~TrapListener() {
  Close();
  *alive_ = false;
}

JournalPosition TrapListener::OpenJournal() {
  return journal_.Open();
}

void TrapListener::Open(JournalPosition committed) {
  next_ = committed;
  store_.Open(committed, [this](JournalPosition resume) {
    // After an outage: from the position the database holds on.
    next_ = resume;
    SchedulePump();
  });
  store_.SetOnIdle([this] { SchedulePump(); });
  if (journal_.enabled()) {
    const uint64_t left = journal_.CountFrom(committed);
    if (left) WriteLog("Trap spool: " + std::to_string(left) + " traps to replay");
  }
  receiver_.Open([this, alive = alive_] {
    // From the receive thread: the queue is no longer empty.
    loop_.Post([this, alive] {
      if (*alive) SchedulePump();
    });
  });
  WriteLog("Trap port receive buffer: " + std::to_string(receiver_.receive_buffer_size()) +
           " bytes");
  SchedulePump();  // what an earlier run left goes first
}

void TrapListener::Close() {
  if (!receiver_.is_open()) return;
  asker_.Cancel();
  receiver_.Close();
  // A datagram in work, and those queued, stay in the journal: the next
  // start handles them after the position the database holds.
  pass_.reset();
  store_.Close();
  counters_.queued = 0;
}

void TrapListener::OnDatabaseLost() {
  store_.OnLost();
}

void TrapListener::OnDatabaseRestored() {
  store_.OnRestored();
}

void TrapListener::SchedulePump() {
  if (pump_scheduled_) return;
  pump_scheduled_ = true;
  loop_.Post([this, alive = alive_] {
    if (!*alive) return;
    pump_scheduled_ = false;
    Pump();
  });
}

bool TrapListener::Backlog() const {
  JournalPosition head, published;
  receiver_.Peek(&head, &published);
  return head.file != 0 || receiver_.queued() > 0 || (next_.file != 0 && next_ < published);
}

bool TrapListener::Next(ArrivedDatagram* out) {
  // Bounded: skipped records give the loop back now and then.
  for (int round = 0; round < 1024; ++round) {
    JournalPosition head, published;
    receiver_.Peek(&head, &published);
    // Records before the queue's first (or before the published end when
    // the queue is empty) were never queued or were handled before an
    // outage: they are read from the journal.
    const JournalPosition limit = head.file != 0 ? head : published;
    if (journal_.enabled() && next_.file != 0 && next_ < limit) {
      auto record = journal_.ReadAt(next_);
      if (!record || !(record->position < limit)) {
        next_ = limit;  // nothing readable before it (a damaged tail)
        continue;
      }
      next_ = record->end;
      if (store_.SkipReplayed(record->position)) continue;
      ++counters_.replayed;
      *out = std::move(*record);
      return true;
    }
    if (!receiver_.Pop(out)) return false;
    if (out->position.file != 0) {
      // Read from the journal already.
      if (out->position < next_) continue;
      next_ = out->end;
    }
    return true;
  }
  SchedulePump();
  return false;
}

void TrapListener::DrainWhileDown() {
  // What the queue holds is in the journal already: counted as kept there
  // and dropped from memory; the replay reads it back.
  ArrivedDatagram datagram;
  for (int i = 0; i < kDrainPerTurn; ++i) {
    if (!receiver_.Pop(&datagram)) {
      counters_.queued = 0;
      return;
    }
    if (datagram.position.file != 0) {
      ++counters_.spooled;
      store_.AddSpooledWaiting(1);
    } else {
      ++counters_.spool_full;
    }
  }
  counters_.queued = receiver_.queued();
  SchedulePump();
}

void TrapListener::Pump() {
  // One datagram per turn of the loop, so timers and other work go on
  // during a backlog; none while a pass waits for a device or the database.
  if (pass_ || !receiver_.is_open()) return;
  if (store_.down()) {
    DrainWhileDown();
    return;
  }
  if (store_.busy()) return;  // a unit's answer pumps again
  ArrivedDatagram datagram;
  if (!Next(&datagram)) {
    // Nothing waits after all: what is pending goes out and commits.
    store_.EndDatagram(false);
    counters_.queued = 0;
    if (!idle_) {
      // The queue ran empty: give memory back once.
      TrimWorkingSet();
      last_trim_ = std::chrono::steady_clock::now();
      idle_ = true;
    }
    return;
  }
  idle_ = false;
  counters_.queued = receiver_.queued();
  // The working-set trim: at most once a second while busy.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_trim_ >= std::chrono::seconds(1)) {
    TrimWorkingSet();
    last_trim_ = now;
  }
  Handle(std::move(datagram));
}

void TrapListener::Handle(ArrivedDatagram datagram) {
  bool ended = true;
  current_ = std::move(datagram);
  try {
    DecodedTrap trap;
    TrapDecodeDetail detail;
    switch (DecodeTrapDatagram(current_.bytes, &trap, &usm_, current_.arrival_us, &detail)) {
      case TrapDecodeStatus::kNotDecodable:
        ++counters_.not_decodable;
        store_.Dropped(current_);
        break;
      case TrapDecodeStatus::kV3Dropped:
        counters_.CountV3Drop(detail.v3_drop);
        LogV3Drop(detail.v3_drop, detail.v3_user);
        store_.Dropped(current_);
        break;
      case TrapDecodeStatus::kInform:
      case TrapDecodeStatus::kNotATrap:
        ++counters_.decoded;
        ++counters_.not_a_trap;
        store_.Dropped(current_);
        break;
      case TrapDecodeStatus::kTrap:
        ++counters_.decoded;
        pass_ = std::make_unique<TrapPass>(tables_, TrapSenderHost(current_.HostText()),
                                           std::move(trap), steps_);
        ended = Drive(pass_->ClassifyTrap());
        break;
    }
  } catch (...) {
    // Nothing escapes to the loop: the datagram is lost and counted.
    ++counters_.pass_error;
    store_.Dropped(current_);
    pass_.reset();
    ended = true;
  }
  if (ended) EndDatagram();
}

bool TrapListener::Drive(PassStatus status) {
  switch (status) {
    case PassStatus::kAskDevice:
      // The rows before it are not held back while the device is asked.
      store_.Flush(true);
      ++counters_.device_questions;
      asker_.Ask(pass_->device_query(), [this](bool answered, std::string value) {
        OnDeviceAnswer(answered, std::move(value));
      });
      return false;
    case PassStatus::kAskDatabase:
      AskDatabase();
      return false;
    case PassStatus::kDrop:
      counters_.CountDrop(pass_->drop_reason());
      store_.Dropped(current_);
      if (!pass_->drop_line().empty()) WriteLog(pass_->drop_line());
      break;
    case PassStatus::kStore:
      store_.Add(current_, pass_->row(), Backlog());
      break;
  }
  pass_.reset();
  return true;
}

void TrapListener::AskDatabase() {
  // The rows of the traps before it go first, in order.
  store_.Flush(true);
  auto read_com = std::make_shared<std::string>();
  DbUnit unit;
  unit.run = [read_com, host = pass_->device_query().host](Connection& db) {
    const std::string sql =
        Code28CommunityStatement(host, [&db](std::string_view text) { return db.Escape(text); });
    WriteLog(sql);
    read_com->clear();
    const auto rows = db.Query(sql);
    if (!rows.empty() && !rows.front().empty()) *read_com = rows.front().front();
  };
  unit.done = [this, alive = alive_, read_com](const DbOutcome& outcome) {
    if (!*alive || !pass_) return;
    if (outcome.status == DbStatus::kDown) {
      // The database went away: the datagram stays in the journal and is
      // handled again once it is back.
      pass_.reset();
      if (current_.position.file != 0) {
        ++counters_.spooled;
        store_.AddSpooledWaiting(1);
      } else {
        ++counters_.spool_full;
      }
      store_.OnLost();
      SchedulePump();
      return;
    }
    bool ended = true;
    try {
      ended = Drive(pass_->ResumeLookup(outcome.ok() ? std::optional<std::string>(*read_com)
                                                     : std::nullopt));
    } catch (...) {
      ++counters_.pass_error;
      store_.Dropped(current_);
      pass_.reset();
    }
    if (ended) EndDatagram();
  };
  db_.Submit(std::move(unit));
}

void TrapListener::OnDeviceAnswer(bool answered, std::string value) {
  if (!pass_) return;
  if (!answered) ++counters_.device_no_answer;
  bool ended = true;
  try {
    ended = Drive(pass_->Resume(value));
  } catch (...) {
    ++counters_.pass_error;
    store_.Dropped(current_);
    pass_.reset();
  }
  if (ended) EndDatagram();
}

void TrapListener::LogV3Drop(V3DropReason reason, const std::string& user) {
  if (!usm_.DropLogDue(current_.address, reason, current_.arrival_us)) return;
  WriteLog("SNMPv3 dropped from " + current_.HostText() + ": " + V3DropName(reason) + ", user \"" +
           ShownUserName(user) + "\"");
}

void TrapListener::EndDatagram() {
  store_.EndDatagram(Backlog());
  SchedulePump();
}

}  // namespace vd
