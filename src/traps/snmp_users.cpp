#include "traps/snmp_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace vd {
namespace {

constexpr size_t kMinPassphrase = 8;
constexpr size_t kMaxUserName = 32;
constexpr size_t kMinEngineId = 5;
constexpr size_t kMaxEngineId = 32;
// A users file larger than this is not a users file.
constexpr off_t kMaxFileBytes = 1 << 20;

constexpr char kAuthNames[] = "MD5, SHA, SHA-224, SHA-256, SHA-384, SHA-512";
constexpr char kPrivNames[] = "DES, AES, AES-192, AES-256";

std::optional<UsmAuth> AuthNamed(std::string_view name) {
  const std::pair<const char*, UsmAuth> names[] = {
      {"MD5", UsmAuth::kMD5},         {"SHA", UsmAuth::kSHA1},
      {"SHA-224", UsmAuth::kSHA224},  {"SHA-256", UsmAuth::kSHA256},
      {"SHA-384", UsmAuth::kSHA384},  {"SHA-512", UsmAuth::kSHA512},
  };
  for (const auto& [text, auth] : names) {
    if (EqualsIgnoreCase(name, text)) return auth;
  }
  return std::nullopt;
}

std::optional<UsmPriv> PrivNamed(std::string_view name) {
  const std::pair<const char*, UsmPriv> names[] = {
      {"DES", UsmPriv::kDES},
      {"AES", UsmPriv::kAES128},
      {"AES-192", UsmPriv::kAES192},
      {"AES-256", UsmPriv::kAES256},
  };
  for (const auto& [text, priv] : names) {
    if (EqualsIgnoreCase(name, text)) return priv;
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Octets of an engine ID written in hexadecimal, with or without 0x.
std::optional<std::string> EngineIdOf(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string octets;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    octets.push_back(static_cast<char>(high * 16 + low));
  }
  if (octets.size() < kMinEngineId || octets.size() > kMaxEngineId) return std::nullopt;
  return octets;
}

// Cuts a line into words: blanks separate them; a word that begins with a
// double quote runs to the next unescaped one. False for a quote left open
// or text right after a closing quote.
bool Words(std::string_view line, std::vector<std::string>* words) {
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return true;
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
          word.push_back(line[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          word.push_back(c);
        }
      }
      if (!closed || (i < line.size() && line[i] != ' ' && line[i] != '\t')) return false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word.push_back(line[i++]);
    }
    words->push_back(std::move(word));
  }
}

// Reads one line; the refusal's reason when it is refused.
std::optional<std::string> ReadLine(std::string_view text, SnmpUserLine* user, bool* named) {
  std::vector<std::string> words;
  if (!Words(text, &words)) return "a double quote is not closed, or text follows a closing one";
  size_t w = 0;
  if (words[w++] != "createUser") return "not a createUser line";
  if (w < words.size() && words[w] == "-e") {
    ++w;
    const auto engine = w < words.size() ? EngineIdOf(words[w]) : std::nullopt;
    if (!engine) return "-e needs an engine ID of 5 to 32 octets in hexadecimal";
    user->engine_id = *engine;
    ++w;
  }
  if (w == words.size()) return "no user name";
  const std::string& name = words[w++];
  // The protocol after the name shows that the word read is the name and
  // not a passphrase written in the wrong place: only then is it shown.
  const auto auth = w < words.size() ? AuthNamed(words[w]) : std::nullopt;
  if (!auth) {
    return std::string("no known authentication protocol after the user name (") + kAuthNames +
           ")";
  }
  ++w;
  user->name = name;
  *named = true;
  if (name.empty() || name.size() > kMaxUserName) return "the user name must be 1 to 32 octets";
  user->auth = *auth;
  if (w == words.size()) return "no authentication passphrase";
  user->auth_passphrase = words[w++];
  if (user->auth_passphrase.size() < kMinPassphrase)
    return "the authentication passphrase is under 8 characters";
  if (w == words.size()) return std::nullopt;
  const auto priv = PrivNamed(words[w]);
  if (!priv) return std::string("unknown privacy protocol (") + kPrivNames + ")";
  ++w;
  user->priv = *priv;
  user->priv_passphrase = w < words.size() ? words[w++] : user->auth_passphrase;
  if (user->priv_passphrase.size() < kMinPassphrase)
    return "the privacy passphrase is under 8 characters";
  if (w != words.size()) return "text after the privacy passphrase";
  return std::nullopt;
}

}  // namespace

SnmpUsersText ParseSnmpUsers(std::string_view text) {
  SnmpUsersText out;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    line = TrimBlanks(line);
    if (line.empty() || line[0] == '#') continue;
    SnmpUserLine user;
    user.line = number;
    bool named = false;
    std::optional<std::string> refused = ReadLine(line, &user, &named);
    if (!refused) {
      const bool twice = std::any_of(out.users.begin(), out.users.end(), [&](const auto& u) {
        return u.name == user.name && u.engine_id == user.engine_id;
      });
      if (twice) refused = "the user is defined already for the same engines";
    }
    if (refused) {
      std::string where = "line " + std::to_string(number);
      if (named) where += ", user \"" + ShownUserName(user.name) + "\"";
      out.refusals.push_back(where + ": " + *refused);
      continue;
    }
    out.users.push_back(std::move(user));
  }
  return out;
}

std::string ShownUserName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

SnmpUser MakeSnmpUser(const SnmpUserLine& line) {
  SnmpUser user;
  user.name = line.name;
  user.engine_id = line.engine_id;
  user.auth = line.auth;
  user.auth_master = UsmMasterKey(line.auth, line.auth_passphrase);
  user.priv = line.priv;
  if (line.priv != UsmPriv::kNone) user.priv_master = UsmMasterKey(line.auth, line.priv_passphrase);
  return user;
}

std::vector<SnmpUser> LoadSnmpUsers(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) WriteLog("SNMPv3 users: cannot read " + path + ": " + std::strerror(errno));
    return {};
  }
  struct stat st {};
  std::string text;
  bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes;
  if (readable && (st.st_mode & S_IROTH)) {
    ::close(fd);
    WriteLog("SNMPv3 users: " + path +
             " is readable by others than its owner and group; no user is read from it "
             "(chmod o-rwx)");
    return {};
  }
  if (readable) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    text.resize(done);
  }
  ::close(fd);
  if (!readable) {
    WriteLog("SNMPv3 users: " + path + " is not a regular file of at most 1 MiB; no user is read");
    return {};
  }
  SnmpUsersText parsed = ParseSnmpUsers(text);
  std::fill(text.begin(), text.end(), '\0');
  for (const std::string& refusal : parsed.refusals)
    WriteLog("SNMPv3 users: " + path + " " + refusal + "; the line is refused");
  std::vector<SnmpUser> users;
  users.reserve(parsed.users.size());
  for (const SnmpUserLine& line : parsed.users) users.push_back(MakeSnmpUser(line));
  WriteLog("SNMPv3 users: " + std::to_string(users.size()) + " read from " + path);
  return users;
}

}  // namespace vd
