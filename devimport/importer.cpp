#include "devimport/importer.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/ini.h"
#include "base/numbers.h"
#include "devimport/csv.h"
#include "devimport/images.h"
#include "devimport/options.h"
#include "devimport/progress.h"
#include "devimport/statements.h"
#include "platform/codepage.h"

namespace vd::devimport {
namespace {

constexpr char kSuccessText[] = "Устройства успешно добавлены!";
constexpr char kIniFileName[] = "vadara_dezeva.ini";
constexpr char kFoldersQuery[] =
    "SELECT n, name FROM devices WHERE isgroup=1 AND parentnum=-1 ORDER BY name;";
constexpr char kTypesQuery[] = "SELECT n, filename FROM menufiles ORDER BY filename;";
constexpr size_t kMaxFolders = 8192;
constexpr size_t kMaxTypes = 256;

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitNoConnection = 2, kExitRefused = 3 };

// cp1251 text from the database or the file, shown to the operator.
std::string Shown(std::string_view cp1251) {
  return Cp1251ToUtf8(cp1251);
}

// "U+4E2D" for a character, "byte 0xFF" for bytes that are not UTF-8.
std::string DescribeCharacter(const std::string& utf8) {
  if (!utf8.empty() && IsValidUtf8(utf8)) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    uint32_t cp = utf8.size() == 1 ? p[0] : p[0] & (0x7F >> utf8.size());
    for (size_t i = 1; i < utf8.size(); ++i) cp = (cp << 6) | (p[i] & 0x3F);
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", cp);
    return "\"" + utf8 + "\" (" + buf + ")";
  }
  std::string text = "byte";
  for (unsigned char c : utf8) {
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02X", c);
    text += buf;
  }
  return text;
}

// Option text (UTF-8) as cp1251, or an error naming the option.
std::optional<std::string> OptionText(const std::string& value, const char* option,
                                      std::string* error) {
  std::string bad;
  auto converted = Utf8ToCp1251Exact(value, &bad);
  if (!converted) {
    *error = std::string(option) + ": the character " + DescribeCharacter(bad) +
             " cannot be written in code page 1251";
  }
  return converted;
}

struct ListEntry {
  int32_t n = 0;
  std::string name;  // cp1251
};
struct DbList {
  std::vector<ListEntry> entries;
  size_t rows = 0;    // rows the query returned, also those beyond the capacity
  std::string error;  // the database's text when the query failed
};

DbList ReadDbList(Connection& db, const char* query, size_t capacity) {
  DbList list;
  try {
    db.QueryEach(query, [&list, capacity](const Connection::Row& row) {
      ++list.rows;
      if (list.entries.size() < capacity) {
        list.entries.push_back({IntegerOf(row.at(0)), row.size() > 1 ? row[1] : std::string()});
      }
    });
  } catch (const DbError& e) {
    list.error = e.what();
  }
  return list;
}

// The one entry whose n or name is `choice` (cp1251). `one` and `many` name
// the entries ("root folder", "root folders").
std::optional<ListEntry> Choose(const DbList& list, const std::string& choice, const char* option,
                                const std::string& one, const std::string& many,
                                std::string* error) {
  const auto number = ParseDecimalInt32(choice);
  std::vector<ListEntry> found;
  for (const auto& entry : list.entries) {
    if (entry.name == choice || (number && entry.n == *number)) found.push_back(entry);
  }
  if (found.size() == 1) return found.front();
  std::string message = std::string(option) + " " + Shown(choice) + ": ";
  if (!list.error.empty()) {
    message += "the " + many + " could not be read: " + Shown(list.error);
  } else if (found.empty()) {
    message += "no " + one + " has this name or number";
  } else {
    message += "several " + many + " match (n";
    for (const auto& entry : found) message += " " + std::to_string(entry.n);
    message += "); choose by number";
  }
  *error = message;
  return std::nullopt;
}

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "--password-file " + path + ": cannot be read";
    return false;
  }
  std::getline(in, *password);
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

// The database to use: the settings (their host text is the host list) and
// the hosts read from that list.
struct DbTarget {
  DbSettings settings;
  std::vector<DbHost> hosts;
};

bool ResolveDbSettings(const Options& o, DbTarget* target, std::string* error) {
  DbSettings* s = &target->settings;
  std::string host_source = "--host";
  if (o.home) {
    const std::string path = *o.home + "/" + kIniFileName;
    if (!std::filesystem::is_regular_file(path)) {
      *error = "--home: no configuration file " + path;
      return false;
    }
    const IniFile ini = IniFile::Load(path);
    s->host = ini.ReadString("MySQL", "MYSQL_HOST", s->host);
    s->user = ini.ReadString("MySQL", "MYSQL_LOGIN", s->user);
    s->password = ini.ReadString("MySQL", "MYSQL_PSWD", s->password);
    s->port = ini.ReadInteger("MySQL", "MYSQL_PORT", s->port);
    host_source = "MYSQL_HOST of " + path;
  }
  if (o.host) {
    s->host = *o.host;
    host_source = "--host";
  }
  if (o.db_port) s->port = *o.db_port;
  if (o.user) s->user = *o.user;
  try {
    target->hosts = ParseDbHosts(s->host, s->port);
  } catch (const std::invalid_argument& e) {
    *error = host_source + ": " + e.what();
    return false;
  }
  if (target->hosts.empty()) {
    *error = host_source + ": no database host given";
    return false;
  }
  if (o.password_file) return ReadPasswordFile(*o.password_file, &s->password, error);
  if (const char* env = std::getenv(kPasswordVariable)) s->password = env;
  return true;
}

// Connects and selects the schema as the importer always did; the outcome of
// the two statements is not examined (later statements report any trouble).
// Null when no host answered.
std::unique_ptr<Connection> OpenDatabase(const DbTarget& target, std::ostream& err) {
  std::string error;
  auto db =
      ConnectWithRetries(target.settings, target.hosts, kConnectAttempts, kConnectGap, err, &error);
  if (!db) {
    err << "Error on connect: " << error << "\n";
    return nullptr;
  }
  for (const char* sql : {"SET NAMES cp1251;", "USE tarvix;"}) {
    try {
      db->Execute(sql);
    } catch (const DbError&) {
    }
  }
  return db;
}

// One import run over the data lines of a file.
class Import {
 public:
  // `progress`, when given, is erased before each report when `out` goes
  // to its terminal.
  Import(Connection& db, std::ostream& out, bool dry_run, DeviceShared shared, int32_t root,
         ImportProgress* progress, bool out_on_progress_terminal)
      : db_(db),
        out_(out),
        progress_(progress),
        clear_progress_(progress && out_on_progress_terminal),
        dry_run_(dry_run),
        shared_(std::move(shared)),
        root_(root),
        escape_([&db](std::string_view v) { return db.Escape(v); }) {}

  void Line(size_t number, std::string_view raw, bool utf8) {
    number_ = number;
    ++read_;
    std::string line(raw);
    if (utf8) {
      std::string bad;
      auto converted = Utf8ToCp1251Exact(raw, &bad);
      if (!converted) {
        return Failed("the character " + DescribeCharacter(bad) +
                      " cannot be written in code page 1251");
      }
      line = std::move(*converted);
    }
    const CutLine cut = CutCsvLine(line);
    if (cut.skip != LineSkip::kNone) {
      ++skipped_;
      return Report(std::string("skipped: ") + SkipReason(cut.skip));
    }
    const CsvFields& f = cut.fields;
    // Every value against every column it goes into, before anything of the
    // line is written. The group's own row is checked where it is created.
    if (const std::string too_long = OverlongValues(DeviceRow(f, "0", shared_));
        !too_long.empty()) {
      return Failed(too_long);
    }
    Placement place = PlaceInGroup(f.group);
    if (!place.failure.empty()) return Failed(place.failure);
    const std::string device = DeviceInsertStatement(escape_, f, place.parent_text, shared_);
    std::string what = Shown(f.name) + " (" + Shown(f.ip) + ")";
    what += place.group_n ? " in group \"" + Shown(f.group) + "\" (n " + place.parent_text + ")"
                          : " under parent " + place.parent_text;
    if (!place.note.empty()) what += "; " + place.note;
    if (dry_run_) {
      Show(device);
      ++added_;
      if (!place.note.empty()) ++misplaced_;
      return Report("would add " + what);
    }
    try {
      db_.Execute(device);
    } catch (const DbError& e) {
      return Failed("device " + Shown(f.name) + ": " + Shown(e.what()));
    }
    ++added_;
    if (!place.note.empty()) ++misplaced_;
    Report("added " + what);
  }

  ProgressCounts counts(size_t total) const { return {read_, total, added_, failed_}; }

  int Finish() {
    if (dry_run_) {
      out_ << "Dry run: " << added_ << " to add, " << skipped_ << " skipped, " << failed_
           << " failed; nothing was written.\n";
      return failed_ || misplaced_ ? kExitFailed : kExitOk;
    }
    if (failed_ == 0 && misplaced_ == 0) {
      out_ << kSuccessText << "\n";
      return kExitOk;
    }
    out_ << "Added: " << added_;
    if (misplaced_) out_ << " (" << misplaced_ << " not in their group)";
    out_ << ", skipped: " << skipped_ << ", failed: " << failed_ << ".\n";
    return kExitFailed;
  }

 private:
  struct Placement {
    std::string parent_text;  // parentnum as written in the statement
    bool group_n = false;     // parent is the group's number
    std::string note;         // why the device is not in its group
    std::string failure;      // why the line cannot go in at all
  };

  // The group steps of a line: look the group up under the root folder,
  // create it when missing, read its number. A failed step does not fail
  // the line: the device goes under the root folder when the first lookup
  // fails, under parent 0 when the group cannot be created or found again,
  // under the parent reached so far when the number lookup fails; the note
  // tells the operator. A group found or created once keeps its number for
  // the rest of the run: without an index on the name every lookup reads
  // the whole devices table. A missing group whose row would not fit its
  // columns (a name over 30 characters goes into alias as well) fails the
  // line; a group that exists already is used whatever its name's length.
  Placement PlaceInGroup(const std::string& group) {
    Placement place;
    int32_t parent = root_;
    place.parent_text = std::to_string(parent);
    if (group.empty()) return place;
    place.group_n = true;
    if (const auto known = groups_.find(group); known != groups_.end()) {
      place.parent_text = known->second;
      return place;
    }
    place.group_n = false;
    const std::string lookup = GroupLookupStatement(escape_, group, parent);
    std::vector<Connection::Row> rows;
    if (!Lookup(lookup, "group lookup", &rows, &place.note)) return place;
    const bool exists = !rows.empty() && !rows[0].empty() && rows[0][0] == "1";
    const std::string number_query = GroupNumberStatement(escape_, group, parent);
    std::string insert_error;
    if (!exists) {
      const DevicesRow row = GroupRow(group, parent);
      place.failure = OverlongValues(row, " of the new group's row");
      if (!place.failure.empty()) return place;
      const std::string insert = InsertStatement(escape_, row);
      if (dry_run_) {
        // The group would be created here; its number is known only then.
        Show(insert);
        Show(number_query);
        place.parent_text = "<n of new group \"" + Shown(group) + "\">";
        place.group_n = true;
        groups_[group] = place.parent_text;
        return place;
      }
      try {
        db_.Execute(insert);
      } catch (const DbError& e) {
        insert_error = Shown(e.what());
      }
    }
    if (!Lookup(number_query, "group number lookup", &rows, &place.note)) return place;
    if (rows.empty()) {
      place.parent_text = "0";
      place.note = insert_error.empty() ? "group not found after its insert"
                                        : "group could not be created: " + insert_error;
      return place;
    }
    place.parent_text = std::to_string(IntegerOf(rows[0].at(0)));
    place.group_n = true;
    groups_[group] = place.parent_text;
    return place;
  }

  // Runs a read (shown in a dry run); false with `*note` when it fails.
  bool Lookup(const std::string& sql, const char* what, std::vector<Connection::Row>* rows,
              std::string* note) {
    Show(sql);
    try {
      *rows = db_.Query(sql);
      return true;
    } catch (const DbError& e) {
      *note = std::string(what) + " failed: " + Shown(e.what());
      return false;
    }
  }

  void Show(const std::string& sql) {
    if (dry_run_) Write(Shown(sql));
  }
  void Report(const std::string& text) { Write("line " + std::to_string(number_) + ": " + text); }
  // One line of output; the progress line makes way for it on a shared terminal.
  void Write(const std::string& line) {
    if (clear_progress_) progress_->Clear();
    out_ << line << "\n";
    if (clear_progress_) out_.flush();
  }
  void Failed(const std::string& why) {
    ++failed_;
    Report("failed: " + why);
  }

  Connection& db_;
  std::ostream& out_;
  ImportProgress* const progress_;
  const bool clear_progress_;
  const bool dry_run_;
  const DeviceShared shared_;
  const int32_t root_;
  const Escaper escape_;
  // Number (as written in the statements) of each group under the root
  // folder that a lookup found or an insert created in this run.
  std::map<std::string, std::string> groups_;
  size_t number_ = 0;
  size_t read_ = 0;
  size_t added_ = 0;
  size_t skipped_ = 0;
  size_t failed_ = 0;
  size_t misplaced_ = 0;
};

int Refuse(std::ostream& err, const std::string& why) {
  err << "devimport: " << why << "\nNothing was written.\n";
  return kExitRefused;
}

int ListFromDatabase(const Options& o, const DbTarget& target, std::ostream& out,
                     std::ostream& err) {
  const auto connection = OpenDatabase(target, err);
  if (!connection) return kExitNoConnection;
  Connection& db = *connection;
  const bool folders = o.action == Action::kListFolders;
  const DbList list =
      folders ? ReadDbList(db, kFoldersQuery, kMaxFolders) : ReadDbList(db, kTypesQuery, kMaxTypes);
  if (!list.error.empty()) {
    err << "Error: " << Shown(list.error) << "\n";
    return kExitFailed;
  }
  for (const auto& entry : list.entries) out << entry.n << "\t" << Shown(entry.name) << "\n";
  if (list.rows > list.entries.size()) {
    err << "(" << list.rows - list.entries.size() << " more rows are beyond the list's "
        << (folders ? kMaxFolders : kMaxTypes) << " entries)\n";
  }
  return kExitOk;
}

int ListImages(const Options& o, std::ostream& out, std::ostream& err) {
  std::string error;
  const auto images = ListDeviceImages(o.images_dir, &error);
  if (!error.empty()) {
    err << "Error: " << error << "\n";
    return kExitFailed;
  }
  for (const auto& image : images) {
    out << image.name << "\t";
    if (image.size) {
      out << image.size->width << "x" << image.size->height << "\n";
    } else {
      out << "not a GIF image\n";
    }
  }
  return kExitOk;
}

// The picture of the devices: the one named, or the first of the folder.
std::optional<std::string> ChooseImage(const Options& o, std::ostream& err, std::string* error) {
  std::string list_error;
  const auto images = ListDeviceImages(o.images_dir, &list_error);
  std::string name;
  if (o.image) {
    bool listed = false;
    for (const auto& image : images) listed = listed || image.name == *o.image;
    if (!listed) {
      *error = "--image " + *o.image + ": not a picture of " + o.images_dir +
               (list_error.empty() ? " (see --list-images)" : " (" + list_error + ")");
      return std::nullopt;
    }
    name = *o.image;
  } else if (!images.empty()) {
    name = images.front().name;
  } else {
    err << "devimport: warning: no device picture in " << o.images_dir
        << (list_error.empty() ? "" : " (" + list_error + ")")
        << "; the devices get an empty picture name\n";
  }
  return OptionText(name, "--image", error);
}

int ImportFile(const Options& o, const DbTarget& target, std::ostream& out, std::ostream& err,
               Terminals terminals) {
  std::ifstream in(o.csv_path, std::ios::binary);
  if (!in || std::filesystem::is_directory(o.csv_path)) {
    return Refuse(err, o.csv_path + ": cannot be read");
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  const CsvText text = SplitCsvText(bytes.str());

  std::string error;
  DeviceShared shared;
  shared.port = o.port;
  const std::pair<const std::string*, std::string*> texts[] = {
      {&o.read_community, &shared.read_community},
      {&o.write_community, &shared.write_community},
      {&o.protocol, &shared.protocol}};
  const char* names[] = {"--read-community", "--write-community", "--protocol"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    auto converted = OptionText(*texts[i].first, names[i], &error);
    if (!converted) return Refuse(err, error);
    *texts[i].second = *converted;
  }
  auto image = ChooseImage(o, err, &error);
  if (!image) return Refuse(err, error);
  shared.image = *image;
  // The values every device shares, against their columns, before connecting.
  if (const std::string too_long = OverlongValues(DeviceRow({}, "0", shared)); !too_long.empty()) {
    return Refuse(err, too_long);
  }

  const auto connection = OpenDatabase(target, err);
  if (!connection) return kExitNoConnection;
  Connection& db = *connection;

  // A root folder or device type named by name or number.
  auto choose = [&](const std::string& value, const char* option, const char* query,
                    size_t capacity, const char* one, const char* many) {
    auto choice = OptionText(value, option, &error);
    return choice ? Choose(ReadDbList(db, query, capacity), *choice, option, one, many, &error)
                  : std::nullopt;
  };
  int32_t root = -1;
  if (o.folder) {
    const auto folder =
        choose(*o.folder, "--folder", kFoldersQuery, kMaxFolders, "root folder", "root folders");
    if (!folder) return Refuse(err, error);
    root = folder->n;
  }
  if (o.type) {
    const auto type =
        choose(*o.type, "--type", kTypesQuery, kMaxTypes, "device type", "device types");
    if (!type) return Refuse(err, error);
    shared.device_type = type->n;
  }

  // Progress for a person watching, never in a file or a pipe.
  std::optional<ImportProgress> progress;
  if (terminals.err) progress.emplace(err, o.dry_run);
  Import import(db, out, o.dry_run, shared, root, progress ? &*progress : nullptr, terminals.out);
  const size_t total = text.lines.empty() ? 0 : text.lines.size() - 1;
  for (size_t i = 1; i < text.lines.size(); ++i) {
    import.Line(i + 1, text.lines[i], text.utf8);
    if (progress) progress->Update(import.counts(total));
  }
  if (progress) progress->Finish(import.counts(total));
  return import.Finish();
}

}  // namespace

std::unique_ptr<Connection> ConnectWithRetries(const DbSettings& base,
                                               const std::vector<DbHost>& hosts, int attempts,
                                               std::chrono::milliseconds gap, std::ostream& err,
                                               std::string* error) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // One host's error reads as the client's text, as it always did; with
    // several, each is named.
    std::string round;
    auto failed = [&](const DbHost& host, const DbError& e) {
      if (!round.empty()) round += "; ";
      if (hosts.size() > 1) round += host.Text() + ": ";
      round += Shown(e.what());
    };
    try {
      return ConnectFirstHost(base, hosts, failed);
    } catch (const DbError&) {
      *error = round;
    }
    if (attempt < attempts) {
      err << "Connection attempt " << attempt << " of " << attempts << " failed: " << *error
          << "\n";
      std::this_thread::sleep_for(gap);
    }
  }
  return nullptr;
}

int RunDevImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 Terminals terminals) {
  const ParsedOptions parsed = ParseOptions(args);
  if (!parsed.error.empty()) {
    err << "devimport: " << parsed.error << "\nTry 'devimport --help'.\n";
    return kExitRefused;
  }
  const Options& o = parsed.options;
  if (o.action == Action::kHelp) {
    out << kUsage;
    return kExitOk;
  }
  if (o.action == Action::kListImages) return ListImages(o, out, err);
  DbTarget target;
  std::string error;
  if (!ResolveDbSettings(o, &target, &error)) return Refuse(err, error);
  if (o.action == Action::kImport) return ImportFile(o, target, out, err, terminals);
  return ListFromDatabase(o, target, out, err);
}

}  // namespace vd::devimport
