#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

namespace vd::devimport {

// The counts of an import so far.
struct ProgressCounts {
  size_t read = 0;   // data lines handled
  size_t total = 0;  // data lines of the file
  size_t added = 0;  // added, or to add in a dry run
  size_t failed = 0;
};

// "1520 of 5000 lines read, 1500 added, 20 failed, 760 lines/s" (in a dry
// run "to add" for "added").
std::string ProgressText(const ProgressCounts& counts, std::chrono::duration<double> elapsed,
                         bool dry_run);

// The progress of an import on a terminal: one line rewritten in place
// (carriage return, the text, erase to the end of the line), at most ten
// times a second, and once more with a line feed at the end.
class ImportProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ImportProgress(std::ostream& terminal, bool dry_run,
                 Clock clock = std::chrono::steady_clock::now);

  // After each data line.
  void Update(const ProgressCounts& counts);
  // Before other output to the same terminal: the line is erased, and drawn
  // again by the next Update.
  void Clear();
  // The last counts, and the line ends.
  void Finish(const ProgressCounts& counts);

 private:
  void Draw(const ProgressCounts& counts);

  std::ostream& terminal_;
  const bool dry_run_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_at_{};
  bool shown_ = false;  // the line is on the terminal now
};

}  // namespace vd::devimport
