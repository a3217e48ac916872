#include "jobs/web_jobs.h"

#include <curl/curl.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>

namespace vd {
namespace {

constexpr const char* kJobNames[2] = {"shed", "trap"};

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t DiscardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

int AbortCheck(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// One of the 10^15 values that "%.15f" can show for a number in [0, 1),
// all equally likely: the same text as formatting a uniform double, without
// the rounding of values just below 1 up to "1.000000000000000" and
// independent of the locale's decimal separator.
std::string UniformFraction(std::mt19937_64& rng) {
  constexpr uint64_t kScale = 1000000000000000ULL;  // 10^15
  std::uniform_int_distribution<uint64_t> digits(0, kScale - 1);
  char text[24];
  std::snprintf(text, sizeof text, "0.%015" PRIu64, digits(rng));
  return text;
}

}  // namespace

std::string RandomPart(std::mt19937_64& rng) {
  std::string first = UniformFraction(rng);
  return first + UniformFraction(rng);
}

std::vector<std::string> TimerShedPaths(int32_t& shed_counter, std::mt19937_64& rng) {
  std::vector<std::string> paths;
  if (shed_counter > 0) {
    paths.push_back("/utilsrv.php?srv=sheduler&shed_cnt=" + std::to_string(shed_counter) +
                    "&rand=" + RandomPart(rng));
    if (shed_counter == kShedCounterWrap) shed_counter = 0;
  }
  shed_counter += 1;
  paths.push_back("/utilsrv.php?srv=del_logs");
  paths.push_back("/utilsrv.php?srv=trap_backup");
  paths.push_back("/utilsrv.php?srv=trap_req");
  return paths;
}

WebJobs::WebJobs(WebJobsSettings settings)
    : settings_(std::move(settings)),
      rng_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {
  GlobalInitOnce();
  // No trailing "/": the paths bring their own.
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/')
    settings_.base_url.pop_back();
  worker_ = std::thread([this] { Run(); });
}

WebJobs::~WebJobs() {
  Close();
}

void WebJobs::Close() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  abort_ = true;
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool WebJobs::TakeTick(Job job) {
  std::lock_guard lock(mutex_);
  ++counters_[job].ticks;
  if (outstanding_[job] == 0) return true;
  ++counters_[job].skipped;
  return false;
}

void WebJobs::TimerShedTimer() {
  if (!TakeTick(kShed)) return;
  // Only this loop writes the counter; Fields() reads it from any thread.
  int32_t counter = shed_counter_;
  const std::vector<std::string> paths = TimerShedPaths(counter, rng_);
  {
    std::lock_guard lock(mutex_);
    shed_counter_ = counter;
  }
  Enqueue(kShed, paths);
}

void WebJobs::TimerTrapTimer() {
  if (TakeTick(kTrap)) Enqueue(kTrap, {kUdpTrapPath});
}

void WebJobs::Enqueue(Job job, const std::vector<std::string>& paths) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (const auto& path : paths) queue_.push_back(Request{job, settings_.base_url + path});
    outstanding_[job] += paths.size();
  }
  wake_.notify_one();
}

void WebJobs::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Request request = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const HttpOutcome outcome = Get(request.url);
    lock.lock();
    JobCounters& c = counters_[request.job];
    ++c.sent;
    if (!outcome.answered || outcome.status >= 400) ++c.failed;
    c.last_status = outcome.status;
    --outstanding_[request.job];
  }
}

HttpOutcome WebJobs::Get(const std::string& url) {
  HttpOutcome outcome;
  CURL* curl = curl_easy_init();
  if (!curl) return outcome;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The web application is local: a proxy from the environment is not used.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout_s);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings_.request_timeout_s);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortCheck);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
  if (curl_easy_perform(curl) == CURLE_OK) {
    outcome.answered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  }
  curl_easy_cleanup(curl);
  return outcome;
}

WebJobs::JobCounters WebJobs::counters(Job job) const {
  std::lock_guard lock(mutex_);
  return counters_[job];
}

StatFields WebJobs::Fields() const {
  std::lock_guard lock(mutex_);
  StatFields fields;
  for (int job = 0; job < 2; ++job) {
    const JobCounters& c = counters_[job];
    const std::string prefix = kJobNames[job];
    fields.push_back({prefix + "_ticks", c.ticks});
    fields.push_back({prefix + "_ticks_skipped", c.skipped});
    fields.push_back({prefix + "_requests_sent", c.sent});
    fields.push_back({prefix + "_requests_failed", c.failed});
    fields.push_back({prefix + "_last_status", int64_t{c.last_status}});
  }
  fields.push_back({"shed_counter", int64_t{shed_counter_}});
  return fields;
}

}  // namespace vd
