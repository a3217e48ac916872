#include "app/service_metrics.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "app/operator_items.h"
#include "base/log.h"
#include "version.h"

namespace vd {
namespace {

// One series of a metric family: the field of a `ctl` item it shows and
// its labels (`name="value"`, or none).
struct Series {
  const char* field;
  const char* labels;
};

struct Family {
  const char* name;
  const char* type;  // counter or gauge
  const char* help;
  std::vector<Series> series;
  double scale = 1;  // milliseconds shown as seconds: 0.001
};

// `ctl stats`: the trap counters, then the database session's.
const std::vector<Family> kStatsFamilies = {
    {"vadara_dezeva_traps_received_total",
     "counter",
     "Datagrams read from the trap port.",
     {{"received", ""}}},
    {"vadara_dezeva_trap_drops_total",
     "counter",
     "Datagrams that ended without a trap row, by the drop line of ctl stats (kernel: lost in "
     "the socket before they were read).",
     {{"kernel_drops", "reason=\"kernel\""},
      {"too_long", "reason=\"too_long\""},
      {"ignored_off", "reason=\"ignored_off\""},
      {"queue_full", "reason=\"queue_full\""},
      {"spool_full", "reason=\"spool_full\""},
      {"dropped_not_decodable", "reason=\"not_decodable\""},
      {"dropped_not_a_trap", "reason=\"not_a_trap\""},
      {"dropped_device_gate", "reason=\"device_gate\""},
      {"dropped_slot_gate", "reason=\"slot_gate\""},
      {"dropped_pass_error", "reason=\"pass_error\""},
      {"v3_unknown_user", "reason=\"v3_unknown_user\""},
      {"v3_unknown_engine_id", "reason=\"v3_unknown_engine_id\""},
      {"v3_wrong_digest", "reason=\"v3_wrong_digest\""},
      {"v3_not_in_time_window", "reason=\"v3_not_in_time_window\""},
      {"v3_decryption_error", "reason=\"v3_decryption_error\""},
      {"v3_unsupported_level", "reason=\"v3_unsupported_level\""},
      {"informs_duplicate", "reason=\"inform_duplicate\""}}},
    {"vadara_dezeva_trap_queue_length",
     "gauge",
     "Datagrams waiting in the read-ahead queue now.",
     {{"queued", ""}}},
    {"vadara_dezeva_trap_spool_bytes",
     "gauge",
     "Bytes of the trap spool (the journal of every datagram) on disk.",
     {{"spool_bytes", ""}}},
    {"vadara_dezeva_trap_spool_limit_bytes",
     "gauge",
     "The spool's bound (Spool_max_mb); beyond it datagrams are dropped (reason spool_full).",
     {{"spool_limit_bytes", ""}}},
    {"vadara_dezeva_traps_spooled_total",
     "counter",
     "Datagrams that waited in the disk spool (database away, or the queue full).",
     {{"spooled", ""}}},
    {"vadara_dezeva_traps_replayed_total",
     "counter",
     "Datagrams taken from the disk spool and handled to the end.",
     {{"replayed", ""}}},
    {"vadara_dezeva_traps_decoded_total",
     "counter",
     "Datagrams decoded as SNMP messages.",
     {{"decoded", ""}}},
    {"vadara_dezeva_traps_stored_total",
     "counter",
     "Trap rows inserted and committed.",
     {{"stored", ""}}},
    {"vadara_dezeva_traps_store_failed_total",
     "counter",
     "Trap rows whose statement failed (the table was repaired).",
     {{"store_failed", ""}}},
    {"vadara_dezeva_device_questions_total",
     "counter",
     "SNMP requests to devices that the trap handling asked for.",
     {{"device_questions", ""}}},
    {"vadara_dezeva_device_questions_unanswered_total",
     "counter",
     "SNMP requests to devices that got no answer in time.",
     {{"device_no_answer", ""}}},
    {"vadara_dezeva_informs_answered_total",
     "counter",
     "Responses sent to informs (repeats included).",
     {{"informs_acked", ""}}},
    {"vadara_dezeva_database_up",
     "gauge",
     "Whether the database session has its connection (1) or not (0).",
     {{"database_up", ""}}},
    {"vadara_dezeva_database_outages_total",
     "counter",
     "Connections to the database lost.",
     {{"outages", ""}}},
    {"vadara_dezeva_database_deadlock_retries_total",
     "counter",
     "Transactions run again after a deadlock or a lock wait time-out.",
     {{"deadlock_retries", ""}}},
    {"vadara_dezeva_database_failed_units_total",
     "counter",
     "Database work that failed, by reason: a statement error, a deadlock after the retries, no "
     "connection.",
     {{"db_failed_statement", "reason=\"statement\""},
      {"db_failed_deadlock", "reason=\"deadlock\""},
      {"db_failed_down", "reason=\"down\""}}},
};

// `ctl tftp`. Its port is a setting, not a count: not exported.
const std::vector<Family> kTftpFamilies = {
    {"vadara_dezeva_tftp_running",
     "gauge",
     "Whether the TFTP service runs (1) or not (0).",
     {{"running", ""}}},
    {"vadara_dezeva_tftp_transfers", "gauge", "TFTP transfers in progress.", {{"transfers", ""}}},
    {"vadara_dezeva_tftp_files_sent_total",
     "counter",
     "Files read by a TFTP client to the end.",
     {{"sent", ""}}},
    {"vadara_dezeva_tftp_files_received_total",
     "counter",
     "Files written by a TFTP client to the end.",
     {{"received", ""}}},
    {"vadara_dezeva_tftp_requests_refused_total",
     "counter",
     "TFTP requests answered with an error instead of a transfer.",
     {{"refused", ""}}},
    {"vadara_dezeva_tftp_requests_refused_per_client_total",
     "counter",
     "Refused TFTP requests whose address held TFTP_max_per_client transfers already.",
     {{"refused_per_client", ""}}},
    {"vadara_dezeva_tftp_transfers_failed_total",
     "counter",
     "TFTP transfers ended early (time-out, client error, file error).",
     {{"failed", ""}}},
    {"vadara_dezeva_tftp_transfers_abandoned_total",
     "counter",
     "Failed TFTP transfers whose client stayed silent.",
     {{"abandoned", ""}}},
    {"vadara_dezeva_tftp_duplicate_requests_total",
     "counter",
     "TFTP requests a client repeated while their transfer ran.",
     {{"duplicates", ""}}},
};

// `ctl monitor`. Its start time is exported as a timestamp (below).
const std::vector<Family> kMonitorFamilies = {
    {"vadara_dezeva_monitor_cycles_total",
     "counter",
     "Monitoring cycles finished.",
     {{"cycles", ""}}},
    {"vadara_dezeva_monitor_cycle_running",
     "gauge",
     "Whether a monitoring cycle runs now (1) or not (0).",
     {{"running", ""}}},
    {"vadara_dezeva_monitor_devices",
     "gauge",
     "Devices the last monitoring cycle counted.",
     {{"devices", ""}}},
    {"vadara_dezeva_monitor_devices_up",
     "gauge",
     "Devices the last monitoring cycle found up.",
     {{"up", ""}}},
    {"vadara_dezeva_monitor_devices_down",
     "gauge",
     "Devices the last monitoring cycle found down.",
     {{"down", ""}}},
    {"vadara_dezeva_monitor_cycle_duration_seconds",
     "gauge",
     "Duration of the last monitoring cycle.",
     {{"duration_ms", ""}},
     0.001},
    {"vadara_dezeva_monitor_threads_max",
     "gauge",
     "Monitor workers alive at most at once in the last cycle.",
     {{"threads_max", ""}}},
    {"vadara_dezeva_monitor_slots_max",
     "gauge",
     "Worker slots taken at most at once in the last cycle.",
     {{"slots_max", ""}}},
    {"vadara_dezeva_monitor_threads_failed",
     "gauge",
     "Monitor workers of the last cycle whose thread could not be created.",
     {{"threads_failed", ""}}},
    {"vadara_dezeva_monitor_ticks_skipped_total",
     "counter",
     "Monitor timer ticks skipped because a cycle still ran.",
     {{"ticks_skipped", ""}}},
    {"vadara_dezeva_monitor_period_seconds",
     "gauge",
     "Time between the starts of the last two monitoring cycles.",
     {{"period_ms", ""}},
     0.001},
};

// `ctl jobs`.
const std::vector<Family> kJobsFamilies = {
    {"vadara_dezeva_web_job_ticks_total",
     "counter",
     "Ticks of the web job's timer.",
     {{"shed_ticks", "job=\"shed\""}, {"trap_ticks", "job=\"trap\""}}},
    {"vadara_dezeva_web_job_ticks_skipped_total",
     "counter",
     "Ticks skipped because the web job's requests were still outstanding.",
     {{"shed_ticks_skipped", "job=\"shed\""}, {"trap_ticks_skipped", "job=\"trap\""}}},
    {"vadara_dezeva_web_job_requests_total",
     "counter",
     "HTTP requests the web job sent to the web application.",
     {{"shed_requests_sent", "job=\"shed\""}, {"trap_requests_sent", "job=\"trap\""}}},
    {"vadara_dezeva_web_job_requests_failed_total",
     "counter",
     "Requests of the web job without an answer or answered with status 400 or above.",
     {{"shed_requests_failed", "job=\"shed\""}, {"trap_requests_failed", "job=\"trap\""}}},
    {"vadara_dezeva_web_job_last_status",
     "gauge",
     "HTTP status of the web job's last request (0: no answer).",
     {{"shed_last_status", "job=\"shed\""}, {"trap_last_status", "job=\"trap\""}}},
    {"vadara_dezeva_web_job_shed_sequence",
     "gauge",
     "Sequence number of the next scheduler request (shed_cnt: 1 to 86400, then again).",
     {{"shed_counter", ""}}},
};

std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

double NumberOf(const StatField& field) {
  if (const auto* count = std::get_if<uint64_t>(&field.value)) return static_cast<double>(*count);
  return static_cast<double>(std::get<int64_t>(field.value));
}

// A label value with \, " and line feeds escaped.
std::string LabelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class Exposition {
 public:
  void Head(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const char* name, const std::string& labels, const std::string& value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + value + "\n";
  }
  void One(const char* name, const char* type, const char* help, const std::string& value,
           const std::string& labels = "") {
    Head(name, type, help);
    Sample(name, labels, value);
  }
  // Each family whose fields are there; a count stays an exact integer.
  void Families(const std::vector<Family>& families, const StatFields& fields) {
    for (const Family& family : families) {
      bool headed = false;
      for (const Series& series : family.series) {
        const StatField* field = FindStatField(fields, series.field);
        if (!field || std::holds_alternative<std::string>(field->value)) continue;
        if (!headed) Head(family.name, family.type, family.help);
        headed = true;
        Sample(family.name, series.labels,
               family.scale == 1 ? field->ValueText() : Number(NumberOf(*field) * family.scale));
      }
    }
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string PrometheusText(const MetricsSnapshot& s) {
  Exposition out;
  out.Families(kStatsFamilies, s.stats);
  if (const StatField* host = FindStatField(s.stats, "database_host")) {
    out.One("vadara_dezeva_database_info", "gauge",
            "The database host of the session's connection (HOST:PORT in use, or the last one).",
            "1", "host=\"" + LabelValue(host->ValueText()) + "\"");
  }
  out.Families(kTftpFamilies, s.tftp);
  if (s.monitor) {
    out.Families(kMonitorFamilies, s.monitor->Fields());
    if (!s.monitor->last.start.empty()) {
      out.One("vadara_dezeva_monitor_last_cycle_start_timestamp_seconds", "gauge",
              "Start of the last finished monitoring cycle, in seconds since the epoch.",
              Number(s.monitor->last.start_time));
    }
  }
  if (s.jobs) out.Families(kJobsFamilies, *s.jobs);
  out.One("vadara_dezeva_build_info", "gauge", "The program's version, as a label.", "1",
          "version=\"" + LabelValue(s.version) + "\"");
  out.One("process_start_time_seconds", "gauge",
          "Start time of the process since unix epoch in seconds.",
          Number(s.process.start_time_seconds));
  out.One("process_cpu_seconds_total", "counter",
          "Total user and system CPU time spent in seconds.", Number(s.process.cpu_seconds));
  out.One("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
          std::to_string(s.process.resident_bytes));
  return out.Take();
}

ServiceMetrics::ServiceMetrics(const TrapCounters& traps, const DbSession* db,
                               const TftpServer& tftp)
    : traps_(traps), db_(db), tftp_(tftp), server_([this] { return PrometheusText(Snapshot()); }) {}

ServiceMetrics::~ServiceMetrics() {
  server_.Close();
}

void ServiceMetrics::Open(const std::string& listen) {
  if (listen.empty()) return;
  std::string error;
  const std::optional<ListenAddress> address = ParseListenAddress(listen, &error);
  if (address) error = server_.Open(*address);
  if (!error.empty()) {
    WriteLog("Metrics_listen " + listen + ": " + error + "; no metrics");
    return;
  }
  WriteLog("Metrics on http://" + ListenAddressText(server_.bound()) + "/metrics");
}

void ServiceMetrics::Attach(const TrapListener* listener, const DeviceMonitor* monitor,
                            const WebJobs* jobs) {
  std::lock_guard lock(mutex_);
  listener_ = listener;
  monitor_ = monitor;
  jobs_ = jobs;
}

MetricsSnapshot ServiceMetrics::Snapshot() const {
  MetricsSnapshot s;
  s.tftp = tftp_.Stats().Fields();
  {
    std::lock_guard lock(mutex_);
    s.stats = ServiceStatsFields(traps_, listener_, db_);
    if (monitor_) s.monitor = monitor_->Stats();
    if (jobs_) s.jobs = jobs_->Fields();
  }
  s.process = ReadProcessUsage();
  s.version = kVersion;
  return s;
}

}  // namespace vd
