#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

// Level 0: nothing is written; 1: plain lines; 2: lines and hex dumps.
void SetLogLevel(int level);
int GetLogLevel();

// The level given by the positional parameters "L0", "L1", "L2" (any letter
// case, the last one wins); 1 when none is given.
int LogLevelFromArgs(const std::vector<std::string>& args);

// Each creates `folder` (one level), creates or empties its file
// "<prefix><yymmdd_hhnn>.txt", writes the header and closes it. The service
// log's path is kept for WriteLog.
void OpenServiceLog(const std::string& folder, std::string_view title);
void OpenTrapLog(const std::string& folder, std::string_view title);
void OpenUpTrapLog(const std::string& folder, std::string_view title);
std::string ServiceLogPath();

// Appends "hh:nn:ss.zzz   <message>" CR LF to the service log, and the hex
// dump of `data` after it when `dump` is set and the level is 2. `message`
// is cp1251 text. Callable from any thread; never throws.
void WriteLog(std::string_view message, const uint8_t* data = nullptr, size_t length = 0,
              bool dump = false) noexcept;

// The release version, "1.6.3.822".
std::string GetFileVersion();

// Formatting, exposed for tests.
std::string FormatLogLine(std::string_view message, const std::tm& local, int milliseconds);
std::string FormatHexDump(const uint8_t* data, size_t length);
std::string FormatLogHeader(std::string_view title, const std::tm& local);

}  // namespace vd
