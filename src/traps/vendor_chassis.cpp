// Chassis / shelf / slot / port families: device codes 1, 2, 3, 7, 9, 11.

#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "traps/vendor.h"
#include "traps/vendor_parsers.h"

namespace vd::vendor {

namespace {

constexpr std::string_view kIfIndexOid = "1.3.6.1.2.1.2.2.1.1";
constexpr std::string_view kSlotTextOid = "1.3.6.1.4.1.8886.15.1.3.1.6";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The digits right after the first " s." of a location text, 0 when none.
int32_t SlotNumberOf(std::string_view loc) {
  const size_t at = loc.find(" s.");
  if (at == std::string_view::npos) return 0;
  const std::string_view rest = loc.substr(at + 3);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return IntegerOf(rest.substr(0, digits));
}

// Rewrites a lower-case shelf/slot text such as "shelf-1slot-3 port-2-1"
// into "ch.1 s.3 if.port.2". `u` is the part remembered across the bindings
// of one walk: a port part without "-" is cut to its length.
std::string ShelfSlotText(std::string s, std::string& u, int32_t& qsloc) {
  if (StartsWith(s, "shelf-")) s = "ch." + s.substr(6);
  const size_t blank = s.find(' ');
  if (blank != std::string::npos) {
    std::string t = " if." + s.substr(blank + 1);
    bool cut = false;
    for (int round = 0; round < 3 && !cut; ++round) {
      const size_t dash = t.find('-');
      if (dash != std::string::npos) {
        t[dash] = '.';
        u = t.substr(0, dash);
      }
      if (t.find('-') == std::string::npos) {
        t = t.substr(0, u.size());
        cut = true;
      }
    }
    if (!cut) {
      const size_t fourth = t.find('-');
      t = t.substr(0, fourth != std::string::npos ? fourth : u.size());
    }
    s = s.substr(0, blank) + t;
  }
  if (Substr1(s, 5, 5) == "slot-") {
    s = s.substr(0, 4) + " s." + Substr1(s, 10);
    qsloc = SlotNumberOf(s);
  }
  return s;
}

// Location and slot from the OID of a code 1 binding under 1.3.6.1.4.1.8886.2.1.
void LocationFromCode1Oid(std::string_view t, TrapQuery& q) {
  const std::string f1 = LastField(t, 1), f2 = LastField(t, 2), f3 = LastField(t, 3),
                    f4 = LastField(t, 4);
  if (StartsWith(t, "2.") || StartsWith(t, "3.")) {
    q.loc = "ch." + f1;
  } else if (StartsWith(t, "5.2.") || StartsWith(t, "5.10.")) {
    q.loc = "ch." + f3 + " s." + f2 + " if." + f1;
    q.qsloc = IntegerOf(f2);
  } else if (StartsWith(t, "5.")) {
    q.loc = "ch." + f2 + " s." + f1;
    q.qsloc = IntegerOf(f1);
  } else if (StartsWith(t, "6.1.")) {
    q.loc = "ch." + f3 + " s." + f2;
    q.qsloc = IntegerOf(f2);
  } else if (StartsWith(t, "6.") || StartsWith(t, "7.")) {
    q.loc = "ch." + f4 + " s." + f2 + " if." + f1;
    q.qsloc = IntegerOf(f2);
  } else {
    q.loc = "ch." + f2 + " s." + f1;
    q.qsloc = IntegerOf(f2);
  }
}

// The named bindings of the code 2, 3 and 7 families; where two OIDs feed
// one part, either may fill it.
struct NamedParts {
  std::string_view prefix;
  std::string_view oid_a;
  std::string_view oid_b;  // empty: one OID only
  bool trailing_blank;
};

// Part 1 replaces the location; without it the other parts are appended to
// the location already there.
void ComposeLocation(VendorContext& ctx, const NamedParts (&parts)[4]) {
  TrapQuery& q = ctx.q;
  if (!q.is_loc) {
    std::string found[4];
    for (size_t b = 0; b < ctx.oids.size() && b < ctx.values.size(); ++b) {
      for (int p = 0; p < 4; ++p) {
        const NamedParts& part = parts[p];
        if (part.oid_a.empty()) continue;
        if (ctx.oids[b] == part.oid_a || (!part.oid_b.empty() && ctx.oids[b] == part.oid_b)) {
          found[p] = ctx.values[b];
        }
      }
    }
    std::string loc = q.loc;
    for (int p = 0; p < 4; ++p) {
      if (found[p].empty()) continue;
      std::string text = std::string(parts[p].prefix) + found[p];
      if (parts[p].trailing_blank) text += ' ';
      if (p == 0) {
        loc = text;
      } else {
        loc += text;
      }
    }
    q.loc = std::string(TrimBlanks(loc));
    q.is_loc = false;
  }
  if (!q.is_flag) q.flag = "1";
}

}  // namespace

void ParseCode1(VendorContext& ctx) {
  TrapQuery& q = ctx.q;
  q.loc.clear();
  if (!q.is_loc) {
    std::string t;
    if (ctx.i < ctx.oids.size() && OidPrefixMatch("1.3.6.1.4.1.8886.2.1.", ctx.oids[ctx.i], &t)) {
      LocationFromCode1Oid(t, q);
    }
    std::string u;  // lives for this walk
    for (size_t b = std::min(ctx.oids.size(), ctx.values.size()); b-- > 0;) {
      if (ctx.oids[b] == kIfIndexOid) {
        q.loc = InterfaceName(IntegerOf(ctx.values[b]));
        q.is_loc = true;
      } else if (ctx.oids[b] == kSlotTextOid) {
        q.loc = ShelfSlotText(LowerAscii(ctx.values[b]), u, q.qsloc);
        q.is_loc = true;
      }
    }
    q.is_loc = false;
  }
  if (!q.is_flag) {
    const bool raised = ctx.i < ctx.values.size() && ctx.values[ctx.i] == "2";
    q.flag = raised ? "1" : "0";
  }
}

void ParseCode2(VendorContext& ctx) {
  static constexpr NamedParts kParts[4] = {
      {"ch.", "1.3.6.1.4.1.8886.4.1.2.1.1.1", "", true},
      {"s.", "1.3.6.1.4.1.8886.4.1.5.1.1.1", "1.3.6.1.4.1.8886.4.1.8.1.1.1", true},
      {"", "", "", false},
      {"if.", "1.3.6.1.4.1.8886.4.1.5.4.1.3", "1.3.6.1.4.1.8886.4.1.9.2.1.3", false}};
  ComposeLocation(ctx, kParts);
}

void ParseCode3(VendorContext& ctx) {
  static constexpr NamedParts kParts[4] = {
      {"com", "1.3.6.1.4.1.8886.4.1.2.1.1.1", "", true},
      {"na.", "1.3.6.1.4.1.8886.3.1.5.1.1.1", "1.3.6.1.4.1.8886.3.1.10.1.1.1", true},
      {"", "", "", false},
      {"if.", "1.3.6.1.4.1.8886.3.1.6.2.1.3", "1.3.6.1.4.1.8886.3.1.11.2.1.3", false}};
  ComposeLocation(ctx, kParts);
}

void ParseCode7(VendorContext& ctx) {
  static constexpr NamedParts kParts[4] = {{"com", "1.3.6.1.4.1.8886.4.1.2.1.1.1", "", true},
                                           {"na.", "1.3.6.1.4.1.8886.10.1.1.1.1.1", "", true},
                                           {"s.", "1.3.6.1.4.1.8886.10.1.1.2.1.1", "", true},
                                           {"if.", "1.3.6.1.4.1.8886.10.1.1.3.1.1", "", false}};
  ComposeLocation(ctx, kParts);
}

namespace {

// Rewrites a lower-case slot text such as "slot-3 port-2 down" into
// "s.3 if.port" and takes the slot digits.
std::string SlotPortText(std::string s, TrapQuery& q) {
  if (StartsWith(s, "slot-")) {
    const bool two_digits = s.size() >= 7 && s[6] != ' ';
    q.sloc = Substr1(s, 6, two_digits ? 2 : 1);
    q.qsloc = IntegerOf(q.sloc);
    s = "s." + Substr1(s, 6);
  }
  const size_t blank = s.find(' ');
  if (blank != std::string::npos) {
    s.insert(blank + 1, "if.");
    const size_t next = s.find(' ', blank + 1);
    if (next != std::string::npos) s.resize(next);
  }
  // Cut before the second "-", or before the first when there is only one.
  const size_t first = s.find('-');
  if (first != std::string::npos) {
    const size_t second = s.find('-', first + 1);
    s.resize(second != std::string::npos ? second : first);
  }
  return s;
}

void SlotWalk(VendorContext& ctx, std::string_view interface_oid) {
  TrapQuery& q = ctx.q;
  for (size_t b = std::min(ctx.oids.size(), ctx.values.size()); b-- > 0;) {
    if (ctx.oids[b] == interface_oid) {
      q.loc = InterfaceName(IntegerOf(ctx.values[b]));
      q.is_loc = true;
    } else if (ctx.oids[b] == kSlotTextOid) {
      q.loc = SlotPortText(LowerAscii(ctx.values[b]), q);
      q.is_loc = true;
    }
  }
}

}  // namespace

void ParseCode9Slots(VendorContext& ctx) {
  if (!ctx.q.is_loc) SlotWalk(ctx, kIfIndexOid);
  if (!ctx.q.is_flag) ctx.q.flag = "1";
}

void ParseCode11Slots(VendorContext& ctx) {
  if (ctx.q.is_loc) return;
  SlotWalk(ctx, "1.3.6.1.4.1.8886.15.1.3.1.21");
}

}  // namespace vd::vendor
