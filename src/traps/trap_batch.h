#pragma once

// The rows of many traps in a few statements. Stored one trap at a time,
// each trap costs the server two or three statements (its clears or its
// raise, then its insert). A batch gives the same rows, with the same
// columns, in the same order, from a few:
//
// - the traps are cut into segments; within a segment the program knows
//   what every statement of the segment does to the rows the segment itself
//   inserts, and computes their final flags in memory;
// - the rows that existed before the segment get one update per alarm, the
//   composition of the segment's clears and raises of that alarm (a raise,
//   a clear, or a raise followed by a clear), several alarms per statement;
// - then the segment's rows go in one multi-row insert, with the flags
//   computed.
//
// A trap whose clear or raise the server refuses (its key holds byte 0x98,
// which cp1251 leaves undefined) gets a segment of its own.
//
// A segment ends where the program could not know the outcome: a later
// clear or raise of a row whose stored flag it cannot tell (a flag that is
// not a plain 32-bit number, a key longer than its column), or two keys that
// are different texts but may be equal to the server (its comparison
// ignores case and trailing blanks, folds letters beyond ASCII, and stores
// byte 0x98 of cp1251 as '?').

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/alarm_statements.h"
#include "traps/classify.h"
#include "traps/trap_store.h"

namespace vd {

class Connection;

// The statements of consecutive traps: `count` traps from `first`.
struct TrapBatchSegment {
  size_t first = 0;
  size_t count = 0;
  std::vector<std::string> statements;
};
// The segments of the batch, in the order to run them.
std::vector<TrapBatchSegment> BatchTrapStatements(const std::vector<TimedTrapRow>& traps,
                                                  const SqlEscaper& escape);

// Stores the traps with BatchTrapStatements, and `after` (when not empty)
// behind them, in one query; `on_result` hears each trap's result in order.
// Runs inside an open transaction, each segment behind a savepoint: when a
// statement of a segment fails (not a lost connection, deadlock or lock
// wait, which are thrown as they are), the segment is rolled back to its
// savepoint and its traps are stored one by one with StoreTraps, whose
// repair paths decide each trap's result as before (a repair commits the
// transaction; a new one is begun after it); the segments after it follow in
// the next query. When only `after` fails, every trap is stored and its
// error is thrown.
// `ends_unit` as for StoreTraps.
void StoreTrapBatch(Connection& db, const std::vector<TimedTrapRow>& traps,
                    const std::function<void(StoreResult)>& on_result,
                    const std::string& after = {}, bool ends_unit = false);

// The same traps the one-statement-at-a-time way (StoreTraps).
void StoreTrapsSingly(Connection& db, const std::vector<TimedTrapRow>& traps,
                      const std::function<void(StoreResult)>& on_result,
                      const std::string& after = {}, bool ends_unit = false);

// Whether traphistory_buf is in a transactional engine (a savepoint can undo
// a batch): the batch needs one.
bool TrapBufferIsTransactional(Connection& db);

}  // namespace vd
