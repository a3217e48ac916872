#pragma once

#include <string>
#include <string_view>

namespace vd {

// Field `n` (1 = first) of `text` split on `separator`; empty fields count,
// a field past the last one is empty.
std::string FieldFromStart(std::string_view text, int n, char separator);

// Field `n` counted from the end (1 = after the last separator).
std::string FieldFromEnd(std::string_view text, int n, char separator);

// Plain text comparison, no OID component boundaries: true when `oid`
// starts with `prefix` (or equals it when the prefix is at least as long);
// `remainder` gets the rest of the OID behind the prefix.
bool OidPrefixMatch(std::string_view prefix, std::string_view oid,
                    std::string* remainder = nullptr);

// Creates (or empties) the file and writes `text` as it stands, no line end.
// Returns false when the file could not be written; callers that only need
// best effort ignore it.
bool WriteTextFile(const std::string& path, std::string_view text);

// Trims bytes <= 0x20 at both ends (cp1251-safe: bytes above 0x7F are kept).
std::string_view TrimBlanks(std::string_view text);

// ASCII-only case folding and comparison; other bytes compare as they are.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// cp1251 text for a terminal: UTF-8, with each control octet (below 0x20,
// and 0x7F) written as \xNN so that no octet is hidden or acts on the
// terminal. The diagnostic subcommands show every received text this way.
std::string TerminalText(std::string_view cp1251);

}  // namespace vd
