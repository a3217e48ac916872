#include "traps/trap_listener.h"

#include <exception>

#include "base/log.h"
#include "db/connection.h"
#include "platform/process.h"
#include "traps/trap_decode.h"

namespace vd {

TrapListener::TrapListener(MainLoop& loop, Connection& db, const TrapReferenceTables& tables,
                           const std::atomic<int32_t>& ena_snmp_trap_db, TrapCounters& counters,
                           TrapListenerSettings settings, VendorSteps& steps)
    : loop_(loop),
      db_(db),
      tables_(tables),
      counters_(counters),
      settings_(settings),
      steps_(steps),
      receiver_(TrapReceiverSettings{settings.port, settings.receive_buffer,
                                     settings.queue_datagrams, settings.queue_bytes},
                counters, ena_snmp_trap_db),
      store_(loop, db, counters, settings.store),
      asker_(loop.executor(), settings.snmp_port, settings.ask_timeout) {}

TrapListener::~TrapListener() {
  Close();
  *alive_ = false;
}

void TrapListener::Open() {
  store_.Open([this] { SchedulePump(); });
  receiver_.Open([this, alive = alive_] {
    // From the receive thread: the queue is no longer empty.
    loop_.Post([this, alive] {
      if (*alive) SchedulePump();
    });
  });
  WriteLog("Trap port receive buffer: " + std::to_string(receiver_.receive_buffer_size()) +
           " bytes");
  SchedulePump();  // a spool left by an earlier run goes first
}

void TrapListener::Close() {
  if (!receiver_.is_open()) return;
  asker_.Cancel();
  receiver_.Close();
  std::vector<ArrivedDatagram> queued;
  if (pass_ && !current_from_spool_) queued.push_back(std::move(current_));
  pass_.reset();
  for (auto& datagram : receiver_.TakeAll()) queued.push_back(std::move(datagram));
  store_.Close(queued);
  counters_.queued = 0;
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
  return store_.replaying() ? store_.more_spooled() : receiver_.queued() > 0;
}

void TrapListener::Pump() {
  // One datagram per turn of the loop, so timers and other work go on
  // during a backlog; none while a pass waits for a device.
  if (pass_ || !receiver_.is_open()) return;
  ArrivedDatagram datagram;
  bool from_spool = false;
  if (store_.replaying()) {
    if (auto next = store_.NextSpooled()) {
      datagram = std::move(*next);
      from_spool = true;
    } else if (store_.replaying()) {
      SchedulePump();
      return;
    }
  }
  if (!from_spool && !receiver_.Pop(&datagram)) {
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
  Handle(std::move(datagram), from_spool);
}

void TrapListener::Handle(ArrivedDatagram datagram, bool from_spool) {
  bool ended = true;
  try {
    if (!store_.BeginDatagram(datagram, from_spool)) {
      // Spooled (or left on the spool) until the database is back.
      SchedulePump();
      return;
    }
    DecodedTrap trap;
    switch (DecodeTrapDatagram(datagram.bytes, &trap)) {
      case TrapDecodeStatus::kNotDecodable:
        ++counters_.not_decodable;
        break;
      case TrapDecodeStatus::kNotATrap:
        ++counters_.decoded;
        ++counters_.not_a_trap;
        break;
      case TrapDecodeStatus::kTrap:
        ++counters_.decoded;
        current_ = std::move(datagram);
        current_from_spool_ = from_spool;
        pass_ = std::make_unique<TrapPass>(tables_, TrapSenderHost(current_.HostText()),
                                           std::move(trap), steps_, &db_);
        ended = Drive(pass_->ClassifyTrap());
        break;
    }
  } catch (...) {
    // Nothing escapes to the loop: the datagram is lost and counted.
    ++counters_.pass_error;
    pass_.reset();
    ended = true;
  }
  if (ended) EndDatagram();
}

bool TrapListener::Drive(PassStatus status) {
  switch (status) {
    case PassStatus::kAskDevice:
      // The database is not in use while the device is asked.
      store_.Commit();
      ++counters_.device_questions;
      asker_.Ask(pass_->device_query(), [this](bool answered, std::string value) {
        OnDeviceAnswer(answered, std::move(value));
      });
      return false;
    case PassStatus::kDrop:
      counters_.CountDrop(pass_->drop_reason());
      if (!pass_->drop_line().empty()) {
        store_.FlushPending();  // the log keeps the order of the traps
        WriteLog(pass_->drop_line());
      }
      break;
    case PassStatus::kStore:
      store_.Add(std::move(current_), pass_->row(), Backlog());
      break;
  }
  pass_.reset();
  return true;
}

void TrapListener::OnDeviceAnswer(bool answered, std::string value) {
  if (!pass_) return;
  if (!answered) ++counters_.device_no_answer;
  bool ended = true;
  try {
    ended = Drive(pass_->Resume(value));
  } catch (...) {
    ++counters_.pass_error;
    pass_.reset();
  }
  if (ended) EndDatagram();
}

void TrapListener::EndDatagram() {
  store_.EndDatagram(Backlog());
  current_from_spool_ = false;
  SchedulePump();
}

}  // namespace vd
