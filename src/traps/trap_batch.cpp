#include "traps/trap_batch.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "db/connection.h"
#include "db/db_session.h"

namespace vd {
namespace {

// A segment's multi-row insert stays below this many bytes of values (the
// server's max_allowed_packet bounds the whole query).
constexpr size_t kMaxInsertBytes = 1 << 20;

// The flag a row is stored with, when the program can tell: the texts that
// go into the statement as bare numbers within the column's 32 bits (an
// empty flag is written as 0). Any other text is converted by the server.
std::optional<int64_t> KnownFlag(std::string_view text) {
  if (text.empty()) return 0;
  const size_t sign = text[0] == '-' ? 1 : 0;
  if (text.size() == sign || text.size() - sign > 18) return std::nullopt;
  int64_t value = 0;
  for (size_t i = sign; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  if (sign) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return value;
}

// A key text as the server may compare it, made coarser: texts the server
// takes as equal always give the same result. It compares a column's stored
// value (cut to the column's width) without regard to ASCII case or trailing
// blanks; a text with any byte beyond ASCII (folded letters, the '?' that
// byte 0x98 becomes) or a '?' falls into one class of its own.
void AppendLoose(std::string& out, std::string_view text, size_t width) {
  text = text.substr(0, width);
  std::string part;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '?') {
      part = "\x80";
      break;
    }
    part += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  while (!part.empty() && part.back() == ' ') part.pop_back();
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

std::string LooseKey(const AlarmKey& key) {
  std::string loose;
  AppendLoose(loose, key.host, kAlarmHostWidth);
  AppendLoose(loose, key.location, kAlarmLocationWidth);
  AppendLoose(loose, key.oid, kAlarmOidWidth);
  return loose;
}

std::string ExactKey(const AlarmKey& key) {
  std::string exact;
  for (const std::string* part : {&key.host, &key.location, &key.oid}) {
    exact += std::to_string(part->size());
    exact += ':';
    exact += *part;
  }
  return exact;
}

// A clear or raise whose key the server cannot convert to the column's
// character set fails (byte 0x98 is undefined in cp1251: "Illegal mix of
// collations"); stored, the byte becomes '?'.
bool Comparable(const AlarmKey& key) {
  for (const std::string* part : {&key.host, &key.location, &key.oid}) {
    if (part->find('\x98') != std::string::npos) return false;
  }
  return true;
}

// Stored whole: not longer than its column.
bool FitsColumns(const AlarmKey& key) {
  return key.host.size() <= kAlarmHostWidth && key.location.size() <= kAlarmLocationWidth &&
         key.oid.size() <= kAlarmOidWidth;
}

// What the segment's statements of one alarm do to the rows that existed
// before it.
enum class Composite { kRaise, kClear, kRaiseThenClear };

Composite Then(std::optional<Composite> before, bool clear) {
  if (!before) return clear ? Composite::kClear : Composite::kRaise;
  // After a clear no active row is left for a raise or a clear to change.
  if (*before == Composite::kRaise && clear) return Composite::kRaiseThenClear;
  return *before;
}

// One clear or raise of a trap.
struct Op {
  AlarmKey key;
  bool clear;
};

std::vector<Op> OpsOf(const TrapRow& row) {
  std::vector<Op> ops;
  if (row.flag == "0") {
    ops.push_back({{row.host, row.location, row.oid}, true});
    if (!row.oid2.empty()) ops.push_back({{row.host, row.location, row.oid2}, true});
  }
  if (row.flag == "1") ops.push_back({{row.host, row.location, row.oid}, false});
  return ops;
}

class Segment {
 public:
  bool empty() const { return rows_.empty(); }

  // Whether the trap's statements and row can be computed within the
  // segment.
  bool Admits(const std::vector<Op>& ops, const AlarmKey& insert, size_t bytes) const {
    if (!rows_.empty() && insert_bytes_ + bytes > kMaxInsertBytes) return false;
    for (const Op& op : ops) {
      if (!Agrees(op.key, true)) return false;
    }
    return Agrees(insert, false);
  }

  void Add(const TimedTrapRow& trap, const std::vector<Op>& ops, const AlarmKey& insert,
           size_t bytes) {
    for (const Op& op : ops) {
      Slot& slot = SlotOf(op.key);
      const std::string exact = ExactKey(op.key);
      const auto [it, added] = pre_index_.emplace(exact, pre_.size());
      if (added) {
        pre_.push_back({op.key, Then(std::nullopt, op.clear)});
      } else {
        pre_[it->second].second = Then(pre_[it->second].second, op.clear);
      }
      for (const size_t r : slot.rows) {
        Row& row = rows_[r];
        const int64_t flag = op.clear ? ClearedFlag(*row.flag) : RaisedFlag(*row.flag);
        row.changed = row.changed || flag != *row.flag;
        row.flag = flag;
      }
    }
    Slot& slot = SlotOf(insert);
    Row row{&trap, KnownFlag(trap.row.flag), false};
    if (!row.flag || !FitsColumns(insert)) slot.blind = true;
    slot.rows.push_back(rows_.size());
    rows_.push_back(row);
    insert_bytes_ += bytes;
  }

  void Emit(std::vector<std::string>& out, const SqlEscaper& escape) const {
    // The rows that existed before: one statement per kind and group of
    // alarms. The alarms are distinct rows, so the order does not matter.
    for (const Composite kind :
         {Composite::kRaise, Composite::kRaiseThenClear, Composite::kClear}) {
      const size_t per_statement =
          kind == Composite::kRaise ? kRaiseKeysPerStatement : kClearKeysPerStatement;
      std::vector<AlarmKey> keys;
      const auto flush = [&] {
        if (keys.empty()) return;
        out.push_back(kind == Composite::kRaise   ? RaiseStatement(keys, escape)
                      : kind == Composite::kClear ? ClearStatement(keys, escape)
                                                  : RaiseThenClearStatement(keys, escape));
        keys.clear();
      };
      for (const auto& [key, composite] : pre_) {
        if (composite != kind) continue;
        keys.push_back(key);
        if (keys.size() == per_statement) flush();
      }
      flush();
    }
    std::string insert = kTrapInsertHead;
    for (size_t i = 0; i < rows_.size(); ++i) {
      const Row& row = rows_[i];
      if (i) insert += ", ";
      const std::string flag = row.changed ? std::to_string(*row.flag) : std::string();
      insert +=
          TrapInsertValues(row.trap->row, row.trap->dt, escape, row.changed ? &flag : nullptr);
    }
    insert += ';';
    out.push_back(std::move(insert));
  }

 private:
  struct Slot {
    std::string exact;         // the key's text; a second text for one slot makes it mixed
    bool mixed = false;        // two texts the server may take as one: no later trap touches it
    bool blind = false;        // a row whose stored flag or key is unknown: no later clear or raise
    std::vector<size_t> rows;  // the segment's rows of this key
  };
  struct Row {
    const TimedTrapRow* trap;
    std::optional<int64_t> flag;
    bool changed;
  };

  bool Agrees(const AlarmKey& key, bool changes_rows) const {
    const auto it = slots_.find(LooseKey(key));
    if (it == slots_.end()) return true;
    const Slot& slot = it->second;
    if (slot.mixed || slot.exact != ExactKey(key)) return false;
    return !(changes_rows && slot.blind);
  }

  Slot& SlotOf(const AlarmKey& key) {
    const std::string exact = ExactKey(key);
    const auto [it, added] = slots_.try_emplace(LooseKey(key));
    if (added) {
      it->second.exact = exact;
    } else if (it->second.exact != exact) {
      // Only within one trap (its clears of oid and oid2, its row): it
      // opened the segment, and no later trap may touch the key.
      it->second.mixed = true;
    }
    return it->second;
  }

  std::unordered_map<std::string, Slot> slots_;
  std::vector<std::pair<AlarmKey, Composite>> pre_;  // in the order first met
  std::unordered_map<std::string, size_t> pre_index_;
  std::vector<Row> rows_;
  size_t insert_bytes_ = 0;
};

}  // namespace

std::vector<TrapBatchSegment> BatchTrapStatements(const std::vector<TimedTrapRow>& traps,
                                                  const SqlEscaper& escape) {
  std::vector<TrapBatchSegment> out;
  Segment segment;
  size_t first = 0;  // the segment's first trap
  const auto emit = [&](size_t end) {
    if (segment.empty()) return;
    out.push_back(TrapBatchSegment{first, end - first, {}});
    segment.Emit(out.back().statements, escape);
    segment = Segment();
    first = end;
  };
  for (size_t t = 0; t < traps.size(); ++t) {
    const TimedTrapRow& trap = traps[t];
    const std::vector<Op> ops = OpsOf(trap.row);
    const AlarmKey insert{trap.row.host, trap.row.location, trap.row.oid};
    // The size of its values as sent, near enough for the bound.
    const size_t bytes =
        2 * (trap.row.host.size() + trap.row.location.size() + trap.row.oid.size() +
             trap.row.uptime.size() + trap.row.params.size() + trap.row.device.size() +
             trap.row.flag.size() + trap.dt.size()) +
        64;
    bool alone = false;
    for (const Op& op : ops) alone = alone || !Comparable(op.key);
    if (alone || !segment.Admits(ops, insert, bytes)) emit(t);
    segment.Add(trap, ops, insert, bytes);
    // Its clear or raise fails as it always did (and the trap takes the
    // repair path): in a segment of its own, nothing else is undone.
    if (alone) emit(t + 1);
  }
  emit(traps.size());
  return out;
}

namespace {

void StoreRangeSingly(Connection& db, const TimedTrapRow* begin, const TimedTrapRow* end,
                      const std::function<void(StoreResult)>& on_result, const std::string& after,
                      bool ends_unit) {
  std::vector<TrapStatements> statements;
  statements.reserve(static_cast<size_t>(end - begin));
  const auto escape = [&db](std::string_view text) { return db.Escape(text); };
  for (const TimedTrapRow* trap = begin; trap != end; ++trap)
    statements.push_back(BuildTrapStatements(trap->row, trap->dt, escape));
  StoreTraps(db, statements, on_result, after, ends_unit);
}

constexpr char kSavepoint[] = "SAVEPOINT vd_trap_rows;";

}  // namespace

void StoreTrapsSingly(Connection& db, const std::vector<TimedTrapRow>& traps,
                      const std::function<void(StoreResult)>& on_result, const std::string& after,
                      bool ends_unit) {
  StoreRangeSingly(db, traps.data(), traps.data() + traps.size(), on_result, after, ends_unit);
}

void StoreTrapBatch(Connection& db, const std::vector<TimedTrapRow>& traps,
                    const std::function<void(StoreResult)>& on_result, const std::string& after,
                    bool ends_unit) {
  const std::vector<TrapBatchSegment> segments =
      BatchTrapStatements(traps, [&db](std::string_view text) { return db.Escape(text); });
  // REPAIR TABLE commits the transaction: the caller's goes on in a new one,
  // so the segments after it can again be undone.
  bool repaired = false;
  const auto reopen = [&] {
    if (repaired) db.Execute("START TRANSACTION;");
    repaired = false;
  };
  size_t next = 0;  // the first segment not decided yet
  // Every round ends, throws, or decides a segment.
  while (next < segments.size() || !after.empty()) {
    // Each segment behind a savepoint of its own; the caller's statement last.
    std::vector<std::string> statements;
    std::vector<size_t> owner;  // the segment of each statement; segments.size() for `after`
    std::vector<bool> savepoint;
    for (size_t s = next; s < segments.size(); ++s) {
      statements.push_back(kSavepoint);
      owner.push_back(s);
      savepoint.push_back(true);
      for (const std::string& statement : segments[s].statements) {
        statements.push_back(statement);
        owner.push_back(s);
        savepoint.push_back(false);
      }
    }
    if (!after.empty()) {
      statements.push_back(after);
      owner.push_back(segments.size());
      savepoint.push_back(false);
    }
    // Every segment not decided yet and `after` are in it: when it all
    // succeeds, nothing more runs.
    const Connection::BatchOutcome outcome = db.ExecuteBatch(statements, ends_unit);
    const size_t k = std::min(outcome.succeeded, statements.size() - 1);
    const size_t failed = outcome.error ? owner[k] : segments.size();
    for (; next < failed; ++next) {
      for (size_t i = 0; i < segments[next].count; ++i) on_result(StoreResult::kStored);
    }
    if (!outcome.error) return;
    RethrowSessionError(*outcome.error);
    // The caller's statement failed: every row stands.
    if (failed == segments.size()) throw *outcome.error;
    // (A savepoint that failed would leave the one before it in place.)
    if (savepoint[k]) throw *outcome.error;
    // A statement of the segment failed: what the segment did is undone and
    // its traps go one by one, each failure taking its repair path. The
    // segments after it change only the rows that are there when they run,
    // and compute their own: they go on as planned.
    db.Execute(std::string("ROLLBACK TO ") + kSavepoint);
    const TimedTrapRow* begin = traps.data() + segments[failed].first;
    try {
      StoreRangeSingly(
          db, begin, begin + segments[failed].count,
          [&](StoreResult r) {
            repaired = repaired || r != StoreResult::kStored;
            on_result(r);
          },
          {}, false);
    } catch (const DbError& e) {
      RethrowSessionError(e);
      reopen();
      throw;
    }
    reopen();
    ++next;
  }
}

bool TrapBufferIsTransactional(Connection& db) {
  const auto rows = db.Query(
      "SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN information_schema.ENGINES e "
      "ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME = "
      "'traphistory_buf';");
  return !rows.empty() && !rows[0].empty() && rows[0][0] == "YES";
}

}  // namespace vd
