#include "devimport/progress.h"

#include <cmath>
#include <ostream>

namespace vd::devimport {
namespace {

constexpr std::chrono::milliseconds kRedrawGap{100};
// Back to the start of the line; erase from the cursor to its end.
constexpr char kLineStart[] = "\r";
constexpr char kEraseToEnd[] = "\033[K";

}  // namespace

std::string ProgressText(const ProgressCounts& c, std::chrono::duration<double> elapsed,
                         bool dry_run) {
  const double seconds = elapsed.count();
  const long long rate = seconds > 0 ? std::llround(static_cast<double>(c.read) / seconds) : 0;
  return std::to_string(c.read) + " of " + std::to_string(c.total) + " lines read, " +
         std::to_string(c.added) + (dry_run ? " to add, " : " added, ") + std::to_string(c.failed) +
         " failed, " + std::to_string(rate) + " lines/s";
}

ImportProgress::ImportProgress(std::ostream& terminal, bool dry_run, Clock clock)
    : terminal_(terminal), dry_run_(dry_run), clock_(std::move(clock)), start_(clock_()) {}

void ImportProgress::Update(const ProgressCounts& counts) {
  if (shown_ && clock_() - drawn_at_ < kRedrawGap) return;
  Draw(counts);
}

void ImportProgress::Clear() {
  if (!shown_) return;
  terminal_ << kLineStart << kEraseToEnd << std::flush;
  shown_ = false;
}

void ImportProgress::Finish(const ProgressCounts& counts) {
  Draw(counts);
  terminal_ << "\n" << std::flush;
  shown_ = false;
}

void ImportProgress::Draw(const ProgressCounts& counts) {
  drawn_at_ = clock_();
  terminal_ << kLineStart << ProgressText(counts, drawn_at_ - start_, dry_run_) << kEraseToEnd
            << std::flush;
  shown_ = true;
}

}  // namespace vd::devimport
