#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace vd {

// A legacy value that cannot go into its statement (a non-number in a
// numeric column); the text names the table, the row and the column.
class LegacyImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<home>/DB/snmp.s3db" and "<home>/DB/trap.s3db".
std::string LegacyDevicesFile(const std::string& home_dir);
std::string LegacyTrapFile(const std::string& home_dir);

// True when both legacy files exist; only then does the fresh build import.
bool LegacyFilesPresent(const std::string& home_dir);

// Copies devices, the settings row and users from the legacy SQLite file
// into the current MySQL database, in SQLite's row order. Texts are
// converted from UTF-8 to cp1251 and escaped; numeric columns must hold
// numbers (NULL is written as NULL). Raises SqliteException, DbError or
// LegacyImportError; what was inserted before the error stays.
void ImportLegacyData(Connection& db, const std::string& home_dir);

}  // namespace vd
