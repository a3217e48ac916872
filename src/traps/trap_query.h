#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vd {


// The working record of one trap, created empty for every datagram.
struct TrapQuery {
  bool is_oid = false;   // the trap OID is settled; later snmpTrapOID bindings are skipped
  bool is_upt = false;   // an uptime binding was seen
  bool is_loc = false;   // the location is settled; optional location rules skip it
  bool is_flag = false;  // the raise/clear decision is settled
  std::string loc;       // location within the device (port, slot)
  std::string flag;      // "1" raises an alarm, "0" does not, empty: not decided
  std::string oid;       // trap OID stored with the row
  std::string upt;       // uptime value text
  std::string devn;      // device code as decimal text
  std::string sloc;      // slot digits taken from a slot text
  int32_t qsloc = 0;     // slot number of the trap's source, for the slot gate
};

// A trap definition of the trap table, and the working record of the pass.
struct TrapRecord {
  int32_t index = 0;  // trap index of devcode and oid
  std::string oid;    // at most 50 characters
  std::string oid2;   // at most 50 characters; non-empty: a clearing trap
  int32_t devcode = 0;
  int32_t level = 0;
  int32_t level2 = 0;     // negative: a raising trap
  int32_t param = 0;      // positive: index of the binding whose value decides
  int32_t qslots = 0;     // not loaded; always 0
  std::string qslot_dis;  // slot mask text of the sending device
  int32_t ena = 0;        // the sending device's trap_en, during the pass
};

// Why the handling of a datagram ended without a stored row.
enum class DropReason {
  kNotDecodable,
  kNotATrap,
  kDeviceGate,
  kSlotGate,
  kPassError,  // a binding or number the pass needs is not there
};

// What a vendor step sees: the trap's bindings, the binding in work and the
// working records.
struct VendorContext {
  const std::string& host;
  const std::vector<std::string>& oids;
  const std::vector<std::string>& values;
  size_t i;  // the binding in work
  TrapQuery& q;
  TrapRecord& rec;
};

// An SNMPv1 GetRequest a vendor step needs answered before the pass goes
// on: one binding `oid` with a NULL value, sent to `host` with `community`.
struct DeviceQuery {
  std::string host;
  std::string community;
  std::string oid;
};

enum class VendorResult {
  kContinue,   // the step is done; the pass goes on with this binding's rules
  kDrop,       // the handling of the datagram ends (nothing stored)
  kAskDevice,  // the pass waits for the answer to `DeviceQuery`, then calls
               // CompleteVendorStep and goes on
  kAskDatabase,  // the pass waits for the read community of `DeviceQuery`'s
                 // host from the database, then calls CompleteVendorLookup
};

}  // namespace vd
