/*
 * Writes the service log. The level gates output: 0 is off and 2 adds hex dumps. OpenServiceLog
 * creates a timestamped file with a header and remembers its path, and WriteLog reopens that path
 * for every line it appends. The trap and up-trap logs are only created with a header here; their
 * paths are not kept. Lines are formatted outside the lock; the open, write and close happen under
 * g_mutex.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/text.h"
#include "version.h"

namespace vd {
namespace {

// Defaults to 1 and is read without taking the lock.
std::atomic<int> g_level{1};
// One lock from opening the file to closing it: lines from different
// threads never interleave.
std::mutex g_mutex;
std::string g_service_log_path;  // guarded by g_mutex

// Seconds and milliseconds come from one time_point, so they agree. localtime_r does not use
// shared static storage.
std::tm LocalNow(int* milliseconds) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  if (milliseconds) {
    *milliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
  }
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

// Retries after EINTR and continues after a short write. A write that returns zero or fails with
// any other error gives false.
bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A failed mkdir, such as for an existing folder, is ignored. The name holds two-digit year,
// month, day, hour and minute, so a restart within the same minute truncates the earlier file. The
// path is returned even when open failed.
std::string CreateLogFile(const std::string& folder, const char* prefix, std::string_view title) {
  ::mkdir(folder.c_str(), 0755);
  const std::tm local = LocalNow(nullptr);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d_%02d%02d", local.tm_year % 100, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  const std::string path = folder + "/" + prefix + stamp + ".txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteAll(fd, FormatLogHeader(title, local));
    ::close(fd);
  }
  return path;
}

}  // namespace

void SetLogLevel(int level) {
  g_level = level;
}
int GetLogLevel() {
  return g_level;
}

// The last of L0, L1 or L2 wins, in any letter case; the default is 1.
int LogLevelFromArgs(const std::vector<std::string>& args) {
  int level = 1;
  for (const auto& arg : args) {
    if (EqualsIgnoreCase(arg, "L0")) level = 0;
    if (EqualsIgnoreCase(arg, "L1")) level = 1;
    if (EqualsIgnoreCase(arg, "L2")) level = 2;
  }
  return level;
}

std::string GetFileVersion() {
  std::string version = kVersion;
  return version.empty() ? "0.0.0.0" : version;
}

std::string FormatLogHeader(std::string_view title, const std::tm& local) {
  char when[40];
  std::snprintf(when, sizeof when, "%04d.%02d.%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string header(title);
  header += " ver." + GetFileVersion() + " / Log file *** " + when + " ***\r\n\r\n";
  return header;
}

std::string FormatLogLine(std::string_view message, const std::tm& local, int milliseconds) {
  char when[24];
  std::snprintf(when, sizeof when, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                milliseconds);
  std::string line = when;
  line += "   ";
  line += message;
  line += "\r\n";
  return line;
}

// Rows of 16 bytes: a three-digit hex offset, the bytes in hex, then the bytes as characters, with
// NUL, BEL, TAB, LF and CR shown as blanks. Example: 20 bytes give rows 000 (16 bytes) and 010 (4
// bytes), 16 bytes give row 000 and an empty row 010, and 0 bytes give only "000 | | ".
std::string FormatHexDump(const uint8_t* data, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t offset = 0;
  for (;;) {
    const size_t row = length - offset < 16 ? length - offset : 16;
    char label[24];
    std::snprintf(label, sizeof label, "%03zX", offset);
    out += label;
    out += " | ";
    for (size_t i = 0; i < row; ++i) {
      out += kHex[data[offset + i] >> 4];
      out += kHex[data[offset + i] & 0x0F];
      out += ' ';
    }
    out += "| ";
    for (size_t i = 0; i < row; ++i) {
      const uint8_t b = data[offset + i];
      out += (b == 0 || b == 7 || b == 9 || b == 10 || b == 13) ? ' ' : static_cast<char>(b);
    }
    out += "\r\n";
    offset += row;
    // A full last row is followed by one row holding only the offset.
    if (row < 16) break;
  }
  return out;
}

// The path is set only after the header has been written, under the same lock that WriteLog takes.
void OpenServiceLog(const std::string& folder, std::string_view title) {
  std::lock_guard lock(g_mutex);
  g_service_log_path = CreateLogFile(folder, "logt_", title);
}

void OpenTrapLog(const std::string& folder, std::string_view title) {
  std::lock_guard lock(g_mutex);
  CreateLogFile(folder, "logtrap_", title);
}

void OpenUpTrapLog(const std::string& folder, std::string_view title) {
  std::lock_guard lock(g_mutex);
  CreateLogFile(folder, "uptrap_", title);
}

std::string ServiceLogPath() {
  std::lock_guard lock(g_mutex);
  return g_service_log_path;
}

// The level is read once per call. Hex dumps need level 2, dump set and non-null data. Before
// OpenServiceLog the path is empty and the line is dropped.
void WriteLog(std::string_view message, const uint8_t* data, size_t length, bool dump) noexcept {
  const int level = g_level;
  if (level == 0) return;
  try {
    int milliseconds = 0;
    const std::tm local = LocalNow(&milliseconds);
    std::string text = FormatLogLine(message, local, milliseconds);
    if (dump && level == 2 && data) text += FormatHexDump(data, length);
    std::lock_guard lock(g_mutex);
    if (g_service_log_path.empty()) return;
    // Never created here: a deleted log stays deleted until the next start.
    int fd = ::open(g_service_log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    WriteAll(fd, text);
    ::close(fd);
  } catch (...) {
    // The line is lost; logging never fails its caller.
  }
}

}  // namespace vd
