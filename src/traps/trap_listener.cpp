#include "traps/trap_listener.h"

#include <exception>

#include "base/log.h"
#include "db/db_session.h"
#include "platform/process.h"
#include "snmp/snmp_message.h"
#include "snmp/usm_message.h"
#include "traps/trap_decode.h"
#include "traps/vendor.h"

namespace vd {
namespace {

// Datagrams of the queue counted into the journal per turn while the
// database is away, so timers and other work go on.
constexpr int kDrainPerTurn = 4096;
// A repeat of an inform within this time of the first is not stored again.
constexpr int64_t kInformRepeatUs = 60'000'000;
// Informs remembered for that, at most.
constexpr size_t kInformsSeen = 65536;
// How often answers waiting for the journal's sync look again.
constexpr auto kDiskPoll = std::chrono::milliseconds(10);

// The key of an inform among those seen: sender address and port, engine
// ID and request-id.
std::string InformKey(const ArrivedDatagram& datagram, const InformAnswer& answer) {
  std::string key(reinterpret_cast<const char*>(&datagram.address), sizeof datagram.address);
  key.append(reinterpret_cast<const char*>(&datagram.port), sizeof datagram.port);
  key.append(reinterpret_cast<const char*>(&answer.request_id), sizeof answer.request_id);
  key += answer.engine_id;
  return key;
}

// Whether a datagram can be an inform at all, before any decryption:
// SNMPv1/v2c by its PDU tag, SNMPv3 by the reportable flag.
bool MayBeInform(std::string_view bytes) {
  if (const auto h = ParseUsmHeader(bytes)) return h->reportable();
  const auto pdu = PduOfCommunityMessage(bytes);
  return pdu && static_cast<uint8_t>((*pdu)[0]) == kPduInformRequest;
}

}  // namespace

TrapListener::TrapListener(MainLoop& loop, DbSession& db, const TrapTablesInUse& tables,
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
           settings.usm),
      disk_timer_(loop.executor()) {
  if (settings_.engine) usm_.SetOwnEngine(*settings_.engine);
  store_.SetOnInform([this](uint64_t ticket, InformOutcome outcome) {
    OnInformOutcome(ticket, outcome);
  });
}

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
  disk_timer_.cancel();
  receiver_.Close();
  // A datagram in work, and those queued, stay in the journal: the next
  // start handles them after the position the database holds.
  pass_.reset();
  store_.Close();
  counters_.queued = 0;
}

void TrapListener::OnDatabaseLost() {
  store_.OnLost();
  // The pump may have stopped with units in flight (the store was busy) and
  // datagrams queued: the receive thread wakes it only when the queue was
  // empty. It runs now and counts what the queue holds as kept in the
  // journal (DrainWhileDown), so memory does not hold the outage.
  SchedulePump();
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
      if (settings_.informs) AnswerWhileDown(datagram);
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
  current_inform_.reset();
  try {
    DecodedTrap trap;
    TrapDecodeDetail detail;
    // A message for another engine than the service's (discovery) gets
    // its Report (counted there) and ends here.
    if (settings_.informs && ReportUnknownEngine(current_, true)) {
      store_.Dropped(current_);
    } else {
      switch (DecodeTrapDatagram(current_.bytes, &trap, &usm_, current_.arrival_us, &detail)) {
        case TrapDecodeStatus::kNotDecodable:
          ++counters_.not_decodable;
          store_.Dropped(current_);
          break;
        case TrapDecodeStatus::kV3Dropped:
          counters_.CountV3Drop(detail.v3_drop);
          LogV3Drop(detail.v3_drop, detail.v3_user);
          if (settings_.informs && detail.v3_drop == V3DropReason::kNotInTimeWindow)
            ReportTimeWindow(current_);
          store_.Dropped(current_);
          break;
        case TrapDecodeStatus::kInform:
          ++counters_.decoded;
          if (!settings_.informs) {
            ++counters_.not_a_trap;
            store_.Dropped(current_);
            break;
          }
          if (!StartInform(std::move(*detail.inform))) {
            store_.Dropped(current_);
            break;
          }
          pass_ = std::make_unique<TrapPass>(tables_.Current(), TrapSenderHost(current_.HostText()),
                                             std::move(trap), steps_);
          ended = Drive(pass_->ClassifyTrap());
          break;
        case TrapDecodeStatus::kNotATrap:
          ++counters_.decoded;
          ++counters_.not_a_trap;
          store_.Dropped(current_);
          break;
        case TrapDecodeStatus::kTrap:
          ++counters_.decoded;
          pass_ = std::make_unique<TrapPass>(tables_.Current(), TrapSenderHost(current_.HostText()),
                                             std::move(trap), steps_);
          ended = Drive(pass_->ClassifyTrap());
          break;
      }
    }
  } catch (...) {
    // Nothing escapes to the loop: the datagram is lost and counted.
    ++counters_.pass_error;
    store_.Dropped(current_);
    pass_.reset();
    AnswerCurrentNow();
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
      AnswerCurrentNow();  // the pass stores nothing
      break;
    case PassStatus::kStore:
      if (current_inform_) {
        // Stored as an inform; answered once its row is committed.
        TrapRow row = pass_->row();
        row.pdu_type = 6;
        const uint64_t ticket = next_ticket_++;
        tickets_[ticket] = std::move(*current_inform_);
        current_inform_.reset();
        store_.Add(current_, row, Backlog(), ticket);
      } else {
        store_.Add(current_, pass_->row(), Backlog());
      }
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
      if (current_inform_) {
        seen_informs_.erase(current_inform_->key);  // the replay stores it
        SendOnceOnDisk(std::move(*current_inform_));
        current_inform_.reset();
      }
      store_.OnLost();
      SchedulePump();
      return;
    }
    bool ended = true;
    try {
      ended = Drive(
          pass_->ResumeLookup(outcome.ok() ? std::optional<std::string>(*read_com) : std::nullopt));
    } catch (...) {
      ++counters_.pass_error;
      store_.Dropped(current_);
      pass_.reset();
      AnswerCurrentNow();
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
    AnswerCurrentNow();
  }
  if (ended) EndDatagram();
}

void TrapListener::LogV3Drop(V3DropReason reason, const std::string& user) {
  if (!usm_.DropLogDue(current_.address, reason, current_.arrival_us)) return;
  WriteLog("SNMPv3 dropped from " + current_.HostText() + ": " + V3DropName(reason) + ", user \"" +
           ShownUserName(user) + "\"");
}

bool TrapListener::ReportUnknownEngine(const ArrivedDatagram& datagram, bool count) {
  const auto& own = usm_.own_engine();
  const auto h = ParseUsmHeader(datagram.bytes);
  if (!own || !h || !h->reportable() || h->security_model != kSecurityModelUsm ||
      h->engine_id == own->id) {
    return false;
  }
  if (count) {
    ++counters_.v3_unknown_engine_id;
    // Discovery (no engine ID at all) is the protocol's normal first step.
    if (!h->engine_id.empty()) LogV3Drop(V3DropReason::kUnknownEngineId, std::string(h->user_name));
  }
  UsmReport report;
  report.counter_oid = kUsmStatsUnknownEngineIds;
  report.count = counters_.v3_unknown_engine_id;
  report.msg_id = h->msg_id;
  report.user_name.assign(h->user_name);
  if (!h->encrypted()) {
    SnmpMessage pdu;
    pdu.DecodeScopedPdu(h->data);
    report.request_id = pdu.id;
  }
  SendReport(datagram, report);
  return true;
}

void TrapListener::ReportTimeWindow(const ArrivedDatagram& datagram) {
  const auto& own = usm_.own_engine();
  const auto h = ParseUsmHeader(datagram.bytes);
  if (!own || !h || !h->reportable() || h->engine_id != own->id) return;
  UsmReport report;
  report.counter_oid = kUsmStatsNotInTimeWindows;
  report.count = counters_.v3_not_in_time_window;
  report.msg_id = h->msg_id;
  report.user_name.assign(h->user_name);
  // Signed, so the sender may take the boots and time from it.
  report.keys = usm_.OwnEngineKeys(h->user_name, datagram.arrival_us);
  if (!report.keys) return;
  if (!h->encrypted()) {
    SnmpMessage pdu;
    pdu.DecodeScopedPdu(h->data);
    report.request_id = pdu.id;
  }
  SendReport(datagram, report);
}

void TrapListener::SendReport(const ArrivedDatagram& datagram, const UsmReport& report) {
  // A datagram answered while the database was away is not answered again
  // when it is replayed.
  if (answered_while_down_.erase(datagram.position) > 0) return;
  receiver_.SendTo(datagram.address, datagram.port,
                   EncodeUsmReport(report, *usm_.own_engine(), ArrivalClockMicros()));
}

bool TrapListener::StartInform(InformAnswer answer) {
  // Forget what is older than the repeat time (arrival times, so a replay
  // judges repeats as they arrived), and the oldest beyond the bound.
  while (!seen_order_.empty() &&
         (current_.arrival_us - seen_order_.front().first > kInformRepeatUs ||
          seen_order_.size() > kInformsSeen)) {
    const auto it = seen_informs_.find(seen_order_.front().second);
    if (it != seen_informs_.end() && it->second.arrival_us == seen_order_.front().first)
      seen_informs_.erase(it);
    seen_order_.pop_front();
  }
  Reply reply;
  reply.key = InformKey(current_, answer);
  reply.answer = std::move(answer);
  reply.address = current_.address;
  reply.port = current_.port;
  reply.position = current_.position;
  reply.end = current_.end;
  const bool answered_before = answered_while_down_.erase(current_.position) > 0;
  auto it = seen_informs_.find(reply.key);
  if (it != seen_informs_.end() &&
      current_.arrival_us - it->second.arrival_us <= kInformRepeatUs) {
    ++counters_.informs_duplicate;
    if (answered_before) return false;
    if (it->second.answered) {
      Send(reply);
    } else {
      it->second.waiting.push_back(std::move(reply));
    }
    return false;
  }
  seen_informs_[reply.key] = SeenInform{current_.arrival_us, answered_before, {}};
  seen_order_.emplace_back(current_.arrival_us, reply.key);
  if (answered_before) reply.port = 0;  // stored, not answered a second time
  current_inform_ = std::move(reply);
  return true;
}

void TrapListener::AnswerCurrentNow() {
  if (!current_inform_) return;
  Send(*current_inform_);
  auto it = seen_informs_.find(current_inform_->key);
  if (it != seen_informs_.end()) it->second.answered = true;
  current_inform_.reset();
}

void TrapListener::OnInformOutcome(uint64_t ticket, InformOutcome outcome) {
  auto node = tickets_.extract(ticket);
  if (node.empty()) return;
  Reply& reply = node.mapped();
  auto seen = seen_informs_.find(reply.key);
  std::vector<Reply> waiting;
  if (seen != seen_informs_.end()) waiting = std::move(seen->second.waiting);
  switch (outcome) {
    case InformOutcome::kStored:
      Send(reply);
      for (const Reply& repeat : waiting) Send(repeat);
      if (seen != seen_informs_.end()) seen->second.answered = true;
      break;
    case InformOutcome::kFailed:
      // Not stored: the sender's repeat is handled anew.
      if (seen != seen_informs_.end()) seen_informs_.erase(seen);
      break;
    case InformOutcome::kSpooled:
      // In the journal; stored once the database is back (the replay is
      // then no repeat).
      if (seen != seen_informs_.end()) seen_informs_.erase(seen);
      SendOnceOnDisk(std::move(reply));
      for (Reply& repeat : waiting) SendOnceOnDisk(std::move(repeat));
      break;
  }
}

void TrapListener::Send(const Reply& reply) {
  if (reply.port == 0) return;
  // (SNMPv3 informs reach this only with the service's engine set.)
  const std::string bytes = EncodeInformResponse(
      reply.answer, usm_.own_engine().value_or(UsmOwnEngine{}), ArrivalClockMicros(), salts_);
  if (!bytes.empty() && receiver_.SendTo(reply.address, reply.port, bytes)) ++counters_.informs_acked;
}

void TrapListener::SendOnceOnDisk(Reply reply) {
  // Without a journal record it is lost with the outage: no answer.
  if (reply.end.file == 0 || reply.port == 0) return;
  on_disk_waiting_.push_back(std::move(reply));
  SendWhatIsOnDisk();
}

void TrapListener::SendWhatIsOnDisk() {
  // What the database holds is never replayed: forget it.
  answered_while_down_.erase(answered_while_down_.begin(),
                             answered_while_down_.lower_bound(store_.committed()));
  const JournalPosition synced = journal_.synced();
  std::vector<Reply> later;
  for (Reply& reply : on_disk_waiting_) {
    if (reply.end <= synced) {
      Send(reply);
      // Answered: its replay stores it without a second answer.
      answered_while_down_.insert(reply.position);
    } else {
      later.push_back(std::move(reply));
    }
  }
  on_disk_waiting_ = std::move(later);
  if (on_disk_waiting_.empty() || disk_timer_armed_) return;
  disk_timer_armed_ = true;
  disk_timer_.expires_after(kDiskPoll);
  disk_timer_.async_wait([this, alive = alive_](const std::error_code& error) {
    if (!*alive) return;
    disk_timer_armed_ = false;
    if (!error) SendWhatIsOnDisk();
  });
}

void TrapListener::AnswerWhileDown(const ArrivedDatagram& datagram) {
  if (ReportUnknownEngine(datagram, false)) {
    answered_while_down_.insert(datagram.position);
    return;
  }
  if (!MayBeInform(datagram.bytes)) return;
  DecodedTrap trap;
  TrapDecodeDetail detail;
  const TrapDecodeStatus status =
      DecodeTrapDatagram(datagram.bytes, &trap, &usm_, datagram.arrival_us, &detail);
  if (status == TrapDecodeStatus::kV3Dropped && detail.v3_drop == V3DropReason::kNotInTimeWindow) {
    ReportTimeWindow(datagram);
    answered_while_down_.insert(datagram.position);
  }
  if (status != TrapDecodeStatus::kInform) return;
  Reply reply;
  reply.answer = std::move(*detail.inform);
  reply.address = datagram.address;
  reply.port = datagram.port;
  reply.position = datagram.position;
  reply.end = datagram.end;
  SendOnceOnDisk(std::move(reply));
}

void TrapListener::EndDatagram() {
  store_.EndDatagram(Backlog());
  SchedulePump();
}

}  // namespace vd
