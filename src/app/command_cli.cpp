#include "app/command_cli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ostream>

#include "app/config.h"
#include "base/ini.h"
#include "base/numbers.h"
#include "command/command_codec.h"
#include "command/command_table.h"
#include "command/socket_io.h"

namespace vd {
namespace {

// Long enough for the slowest command: an SNMP request that times out
// (5 s), or a Q3 exchange with its repeat and body (3 x 2 s).
constexpr int kAnswerWaitMs = 8000;

bool HexToBytes(const std::string& hex, std::string* out) {
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return true;
}

int Usage(std::ostream& err, const std::string& why) {
  err << "cmd: " << why
      << "\nusage: vadara_dezeva cmd [--home DIR] [--port N] [--wait MS] [--hex] CODE [BODY]\n";
  return 2;
}

}  // namespace

std::string FormatCommandAnswer(const std::string& status, const std::string& data) {
  std::string text = status + "\n" + std::to_string(data.size()) + "\n";
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      text += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      text += hex;
    }
  }
  return text + "\n";
}

int RunCommandClient(const std::string& home, std::vector<std::string> args, std::ostream& out,
                     std::ostream& err) {
  const Config config = ReadConfig(IniFile::Load(home + "/" + kIniFileName));
  uint16_t port = config.COMMAND_PORT;
  std::string address = config.COMMAND_BIND == "0.0.0.0" ? "127.0.0.1" : config.COMMAND_BIND;
  bool hex = false;
  int wait_ms = kAnswerWaitMs;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      const std::optional<int32_t> p = ParseIniInteger(args[++i]);
      if (!p || *p <= 0 || *p > 65535) return Usage(err, "bad port " + args[i]);
      port = static_cast<uint16_t>(*p);
    } else if (args[i] == "--wait" && i + 1 < args.size()) {
      const std::optional<int32_t> ms = ParseIniInteger(args[++i]);
      if (!ms || *ms < 0) return Usage(err, "bad wait " + args[i]);
      wait_ms = *ms;
    } else if (args[i] == "--hex") {
      hex = true;
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.empty() || rest.size() > 2 || rest[0].size() != kCommandCodeSize)
    return Usage(err, "one three-letter CODE and at most one BODY");
  const std::string& code = rest[0];
  std::string body = rest.size() > 1 ? rest[1] : "";
  if (hex && !HexToBytes(body, &body)) return Usage(err, "BODY is not hexadecimal");
  if (body.size() > 9999) return Usage(err, "BODY longer than 9999 bytes");

  std::string request = code;
  const std::optional<Framing> framing = FramingOf(code);
  if (framing == Framing::kCodeOnly && !body.empty()) return Usage(err, code + " takes no body");
  if (framing == Framing::kLengthOnly) request += LengthField(body.size());
  if (framing == Framing::kLengthAndBody) request += LengthField(body.size()) + body;
  if (!framing) request += body;  // not a known code: sent as it stands

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
    return Usage(err, "bad command port address " + address);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    err << "cmd: cannot connect to " << address << ":" << port << "\n";
    if (fd >= 0) ::close(fd);
    return 2;
  }
  int status = 2;
  std::string answer;
  if (SendAll(fd, request) && ReadExactly(fd, 1, wait_ms, &answer)) {
    std::string rest_of_status, data;
    if (code == "ATE" && answer == "A") {
      out << FormatCommandAnswer(answer, "");
      status = 0;
    } else if (ReadExactly(fd, 6, wait_ms, &rest_of_status)) {
      answer += rest_of_status;
      const size_t length =
          answer.compare(0, 3, "ANS") == 0 ? ReadLengthField(answer.substr(3)) : 0;
      if (ReadExactly(fd, length, wait_ms, &data)) {
        out << FormatCommandAnswer(answer, data);
        status = answer.compare(0, 3, "ANS") == 0 ? 0 : 1;
      }
    }
  }
  if (status == 2) err << "cmd: no answer\n";
  ::close(fd);
  return status;
}

}  // namespace vd
