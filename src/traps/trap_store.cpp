#include "traps/trap_store.h"

#include <algorithm>
#include <ctime>

#include "base/log.h"
#include "db/connection.h"

namespace vd {
namespace {

// A text that is a plain decimal integer goes into the statement bare, as
// the program's own number; anything else is quoted and escaped, so it can
// never change what the statement does.
std::string NumberOrQuoted(std::string_view text, const SqlEscaper& escape) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  bool plain = i < text.size() && text.size() - i <= 18;
  for (size_t k = i; plain && k < text.size(); ++k) plain = text[k] >= '0' && text[k] <= '9';
  if (plain) return std::string(text);
  std::string quoted(1, '"');
  quoted += escape(text);
  quoted += '"';
  return quoted;
}

}  // namespace

const std::string& ActiveFlagCondition() {
  static const std::string condition = [] {
    // Within 0..255 the test holds for exactly the values of bits 1 and 7
    // (1 or 1|2|4) with any of the bits 151 leaves free (8, 32, 64): a list
    // an index on flag can serve. Outside that range the original test
    // decides, as before.
    std::string list;
    for (int base : {1, 7}) {
      for (int free_bits = 0; free_bits < 8; ++free_bits) {
        const int value = base | ((free_bits & 1) ? 8 : 0) | ((free_bits & 2) ? 32 : 0) |
                          ((free_bits & 4) ? 64 : 0);
        if (!list.empty()) list += ",";
        list += std::to_string(value);
      }
    }
    return "(flag IN (" + list +
           ") or ((flag < 0 or flag > 255) and ((flag & 151)=1 or (flag & 151)=7)))";
  }();
  return condition;
}

std::string ClearStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape) {
  return "update traphistory_buf set flag=((flag & 8) | 5) where host=\"" + escape(host) +
         "\" and location=\"" + escape(location) + "\" and oid=\"" + escape(oid) + "\" and " +
         ActiveFlagCondition() + ";";
}

std::string RaiseStatement(std::string_view host, std::string_view location, std::string_view oid,
                           const SqlEscaper& escape) {
  return "update traphistory_buf set flag=7 where host=\"" + escape(host) + "\" and location=\"" +
         escape(location) + "\" and oid=\"" + escape(oid) + "\" and (flag=1 or flag=9);";
}

TrapStatements BuildTrapStatements(const TrapRow& row, std::string_view dt,
                                   const SqlEscaper& escape) {
  TrapStatements s;
  if (row.flag == "0") {
    s.updates.push_back(ClearStatement(row.host, row.location, row.oid, escape));
    if (!row.oid2.empty())
      s.updates.push_back(ClearStatement(row.host, row.location, row.oid2, escape));
  }
  if (row.flag == "1") s.updates.push_back(RaiseStatement(row.host, row.location, row.oid, escape));
  const std::string flag = row.flag.empty() ? "0" : row.flag;
  s.insert =
      "insert into traphistory_buf (dt, host, pdutype, trapid, device, oid, uptime, location, "
      "params, flag, "
      "ndevice) values (\"" +
      escape(dt) + "\", \"" + escape(row.host) + "\", " + std::to_string(row.pdu_type) + ", " +
      std::to_string(row.request_id) + ", " + NumberOrQuoted(row.device, escape) + ", \"" +
      escape(row.oid) + "\", \"" + escape(row.uptime) + "\", \"" + escape(row.location) + "\", \"" +
      escape(row.params) + "\", " + NumberOrQuoted(flag, escape) + ", -1);";
  return s;
}

void EnsureTrapBufferIndex(Connection& db) {
  try {
    db.Execute(kTrapBufferIndexStatement);
    db.Execute(kOldTrapBufferIndexDrop);
  } catch (const DbError& e) {
    WriteLog(std::string("Trap buffer index not created: ") + e.what());
  }
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

namespace {

// The repair after a failed statement of one trap.
StoreResult Repair(Connection& db, bool insert_failed) {
  if (insert_failed) {
    WriteLog("REPAIR TABLE traphistory_buf INSERT");
    try {
      db.Execute(kRepairStatement);
      return StoreResult::kInsertFailed;
    } catch (const DbError&) {
      // Repaired the other way below.
    }
  }
  WriteLog("REPAIR TABLE traphistory_buf HYst");
  db.Execute(kRepairStatement);
  WriteLog("HySt!");
  return StoreResult::kUpdateFailed;
}

}  // namespace

void StoreTraps(Connection& db, const std::vector<TrapStatements>& traps,
                const std::function<void(StoreResult)>& on_result) {
  size_t next = 0;  // the first trap not decided yet
  while (next < traps.size()) {
    std::vector<std::string> statements;
    std::vector<size_t> owner;  // the trap of each statement
    for (size_t t = next; t < traps.size(); ++t) {
      for (const auto& update : traps[t].updates) {
        statements.push_back(update);
        owner.push_back(t);
      }
      statements.push_back(traps[t].insert);
      owner.push_back(t);
    }
    // One round trip while the connection takes several statements per
    // query (a shared transaction), else one statement after the other; the
    // server stops at the first that fails either way.
    const Connection::BatchOutcome outcome = db.ExecuteBatch(statements);
    // (An error reported past the last statement is charged to the last.)
    const size_t k = std::min(outcome.succeeded, statements.size() - 1);
    const size_t failed = outcome.error ? owner[k] : traps.size();
    for (; next < failed; ++next) on_result(StoreResult::kStored);
    if (!outcome.error) return;
    // The insert is a trap's last statement; what follows the failed trap
    // did not run and goes in the next round.
    const bool insert_failed = k + 1 == statements.size() || owner[k + 1] != failed;
    ++next;
    on_result(Repair(db, insert_failed));
  }
}

StoreResult StoreTrap(Connection& db, const TrapRow& row) {
  const TrapStatements statements = BuildTrapStatements(
      row, LocalTimestamp(), [&db](std::string_view text) { return db.Escape(text); });
  StoreResult result = StoreResult::kStored;
  StoreTraps(db, {statements}, [&result](StoreResult r) { result = r; });
  return result;
}

}  // namespace vd
