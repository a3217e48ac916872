#include "traps/trap_listener.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <exception>

#include "db/connection.h"
#include "platform/process.h"
#include "base/log.h"
#include "traps/trap_decode.h"
#include "traps/trap_store.h"

namespace vd {
namespace {

// Asks for `bytes` of receive buffer: past the system's rmem_max where the
// process may (SO_RCVBUFFORCE), else as much as rmem_max allows. Returns
// what the kernel reports.
int SetReceiveBuffer(asio::ip::udp::socket& socket, int bytes) {
  const int fd = socket.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  int obtained = 0;
  socklen_t length = sizeof obtained;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &obtained, &length);
  return obtained;
}

}  // namespace

TrapListener::TrapListener(MainLoop& loop, Connection& db, const TrapReferenceTables& tables,
                           const std::atomic<int32_t>& ena_snmp_trap_db, TrapCounters& counters,
                           TrapListenerSettings settings, VendorSteps& steps)
    : loop_(loop),
      db_(db),
      tables_(tables),
      ena_snmp_trap_db_(ena_snmp_trap_db),
      counters_(counters),
      settings_(settings),
      steps_(steps),
      socket_(loop.executor()),
      asker_(loop.executor(), settings.snmp_port, settings.ask_timeout) {}

TrapListener::~TrapListener() {
  *alive_ = false;
  Close();
}

void TrapListener::Open() {
  const asio::ip::udp::endpoint endpoint(asio::ip::address_v4::any(), settings_.port);
  socket_.open(endpoint.protocol());
  try {
    // No SO_REUSEADDR: another program must not share the port unnoticed.
    socket_.set_option(asio::socket_base::broadcast(true));
    socket_.bind(endpoint);
  } catch (...) {
    std::error_code ignored;
    socket_.close(ignored);
    throw;
  }
  receive_buffer_size_ = SetReceiveBuffer(socket_, settings_.receive_buffer);
  WriteLog("Trap port receive buffer: " + std::to_string(receive_buffer_size_) + " bytes");
  Receive();
}

void TrapListener::Close() {
  asker_.Cancel();
  pass_.reset();
  std::error_code ignored;
  socket_.close(ignored);
  CommitSharedTransaction();
}

uint16_t TrapListener::local_port() const {
  std::error_code ec;
  const auto endpoint = socket_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void TrapListener::Receive() {
  if (!socket_.is_open()) return;
  socket_.async_receive_from(asio::buffer(buffer_), peer_,
                             [this, alive = alive_](const std::error_code& ec, size_t length) {
                               if (!*alive) return;
                               OnReceive(ec, length);
                             });
}

void TrapListener::OnReceive(const std::error_code& ec, size_t length) {
  if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
  bool ended = true;
  if (!ec) {
    ++counters_.received;
    if (length > kMaxTrapDatagram) {
      ++counters_.too_long;
    } else {
      try {
        ended = UDPTrapServerUDPRead(std::string_view(buffer_.data(), length), peer_);
      } catch (...) {
        // Nothing escapes to the loop: the datagram is lost, counted, and
        // the receive is armed again.
        ++counters_.pass_error;
        pass_.reset();
        ended = true;
      }
    }
  }
  if (ended) EndDatagram();
}

bool TrapListener::UDPTrapServerUDPRead(std::string_view datagram,
                                        const asio::ip::udp::endpoint& peer) {
  TrimWorkingSet();
  if (ena_snmp_trap_db_.load() != 0) {
    ++counters_.ignored_off;
    return true;
  }
  // The connection check. Inside a shared transaction the statements of the
  // datagram before have just shown the connection alive; a failing
  // statement ends the transaction, and the next datagram checks again.
  if (!in_transaction_) {
    try {
      db_.EnsureConnected();
    } catch (const std::exception&) {
      ++counters_.no_database;
      return true;
    }
  }
  std::string host = TrapSenderHost(peer.address().to_string());

  DecodedTrap trap;
  switch (DecodeTrapDatagram(datagram, &trap)) {
    case TrapDecodeStatus::kNotDecodable:
      ++counters_.not_decodable;
      return true;
    case TrapDecodeStatus::kNotATrap:
      ++counters_.decoded;
      ++counters_.not_a_trap;
      return true;
    case TrapDecodeStatus::kTrap:
      ++counters_.decoded;
      break;
  }
  pass_ = std::make_unique<TrapPass>(tables_, std::move(host), std::move(trap), steps_, &db_);
  return Drive(pass_->ClassifyTrap());
}

bool TrapListener::Drive(PassStatus status) {
  switch (status) {
    case PassStatus::kAskDevice:
      // The database is not in use while the device is asked.
      CommitSharedTransaction();
      ++counters_.device_questions;
      asker_.Ask(pass_->device_query(), [this](bool answered, std::string value) {
        OnDeviceAnswer(answered, std::move(value));
      });
      return false;
    case PassStatus::kDrop:
      counters_.CountDrop(pass_->drop_reason());
      if (!pass_->drop_line().empty()) {
        FlushPending();  // the log keeps the order of the traps
        WriteLog(pass_->drop_line());
      }
      break;
    case PassStatus::kStore:
      if (!in_transaction_ && SocketHasWaitingDatagram()) BeginSharedTransaction();
      try {
        // Sent by EndDatagram: at once for a lone trap, with the traps
        // queued after it inside a shared transaction.
        pending_.push_back(
            BuildTrapStatements(pass_->row(), LocalTimestamp(),
                                [this](std::string_view text) { return db_.Escape(text); }));
      } catch (const std::exception&) {
        FlushPending();
        ++counters_.store_failed;
        LoseSharedTransaction();
      }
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
  const bool waiting = in_transaction_ && SocketHasWaitingDatagram();
  const bool due = in_transaction_ && std::chrono::steady_clock::now() - transaction_start_ >=
                                          settings_.commit_interval;
  if (!waiting || due || pending_.size() >= kMaxPendingTraps) FlushPending();
  if (in_transaction_ && (!waiting || due)) CommitSharedTransaction();
  Receive();
}

void TrapListener::FlushPending() {
  if (pending_.empty()) return;
  std::vector<TrapStatements> traps;
  traps.swap(pending_);
  size_t decided = 0;
  try {
    StoreTraps(db_, traps, [this, &decided](StoreResult result) {
      ++decided;
      CountStore(result);
    });
  } catch (const std::exception&) {
    // The repair after a failed statement failed too: that trap and the
    // open transaction are lost.
    ++counters_.store_failed;
    LoseSharedTransaction();
    // The traps after it never ran; each is stored alone, after the
    // connection check, as the next datagram would be.
    for (size_t t = decided + 1; t < traps.size(); ++t) StoreAlone(traps[t]);
  }
}

void TrapListener::StoreAlone(const TrapStatements& trap) {
  try {
    db_.EnsureConnected();
  } catch (const std::exception&) {
    ++counters_.no_database;
    return;
  }
  try {
    StoreTraps(db_, {trap}, [this](StoreResult result) { CountStore(result); });
  } catch (const std::exception&) {
    ++counters_.store_failed;
  }
}

void TrapListener::CountStore(StoreResult result) {
  if (result == StoreResult::kStored) {
    ++counters_.stored;
    if (in_transaction_) ++uncommitted_rows_;
  } else {
    ++counters_.store_failed;
    // REPAIR TABLE committed what the transaction held.
    EndSharedTransaction();
  }
}

bool TrapListener::SocketHasWaitingDatagram() {
  if (!socket_.is_open()) return false;
  int bytes = 0;
  // FIONREAD on a UDP socket: the size of the next datagram, 0 when none.
  // An empty datagram reads as 0 too; it is then handled without sharing.
  if (::ioctl(socket_.native_handle(), FIONREAD, &bytes) != 0) return false;
  return bytes > 0;
}

void TrapListener::BeginSharedTransaction() {
  if (!settings_.share_transactions) return;
  try {
    // The statements of the traps pending then go to the server in one query.
    db_.SetMultiStatements(true);
    db_.Execute("START TRANSACTION;");
    in_transaction_ = true;
    uncommitted_rows_ = 0;
    transaction_start_ = std::chrono::steady_clock::now();
  } catch (const std::exception&) {
    EndSharedTransaction();
  }
}

void TrapListener::EndSharedTransaction() {
  in_transaction_ = false;
  uncommitted_rows_ = 0;
  try {
    db_.SetMultiStatements(false);
  } catch (const std::exception&) {
    // The connection is gone; a reconnect starts with one statement per
    // query anyway.
  }
}

void TrapListener::CommitSharedTransaction() {
  FlushPending();
  if (!in_transaction_) return;
  try {
    db_.Execute("COMMIT;");
    EndSharedTransaction();
  } catch (const std::exception& e) {
    WriteLog(std::string("Trap rows not committed: ") + e.what());
    LoseSharedTransaction();
  }
}

void TrapListener::LoseSharedTransaction() {
  if (!in_transaction_) return;
  // The rows counted as stored since the transaction began are not there.
  counters_.stored -= uncommitted_rows_;
  counters_.store_failed += uncommitted_rows_;
  EndSharedTransaction();
}

}  // namespace vd
