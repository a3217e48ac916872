#include "app/snmp_cli.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/numbers.h"
#include "base/text.h"
#include "platform/codepage.h"
#include "snmp/ber.h"
#include "snmp/snmp_client.h"

namespace vd {
namespace {

using Json = nlohmann::json;

std::string HexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Hex text with optional blanks, colons and "0x" prefixes between octets.
bool ParseHex(std::string_view text, std::string* out) {
  out->clear();
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == ',') {
      if (high >= 0) return false;
      continue;
    }
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && high < 0) {
      ++i;
      continue;
    }
    const int v = HexDigit(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return high < 0;
}

bool ParseAuth(const std::string& text, V3Auth* mode) {
  if (text == "MD5" || text == "md5")
    *mode = V3Auth::AuthMD5;
  else if (text == "SHA" || text == "sha" || text == "SHA1" || text == "SHA-1")
    *mode = V3Auth::AuthSHA1;
  else
    return false;
  return true;
}

bool ParsePriv(const std::string& text, V3Priv* mode) {
  if (text == "DES" || text == "des")
    *mode = V3Priv::PrivDES;
  else if (text == "3DES" || text == "3des")
    *mode = V3Priv::Priv3DES;
  else if (text == "AES" || text == "aes" || text == "AES128" || text == "AES-128")
    *mode = V3Priv::PrivAES;
  else
    return false;
  return true;
}

const char* FlagsName(V3Flags flags) {
  switch (flags) {
    case V3Flags::AuthNoPriv:
      return "authNoPriv";
    case V3Flags::AuthPriv:
      return "authPriv";
    default:
      return "noAuthNoPriv";
  }
}

std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool ParseDecodeOptions(const std::vector<std::string>& args, std::istream& in,
                        DecodeOptions* options, std::string* error,
                        std::vector<std::string>* rest) {
  bool have_input = false;
  auto take_value = [&](size_t* i, std::string* value) {
    if (*i + 1 >= args.size()) {
      *error = "option " + args[*i] + " needs a value";
      return false;
    }
    *value = args[++*i];
    return true;
  };
  auto set_input = [&]() {
    if (have_input) {
      *error = "give one datagram: --hex HEX, FILE or -";
      return false;
    }
    have_input = true;
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == "--json") {
      options->json = true;
    } else if (a == "--hex") {
      if (!take_value(&i, &value) || !set_input()) return false;
      if (!ParseHex(value, &options->datagram)) {
        *error = "not hex text: " + value;
        return false;
      }
    } else if (a == "-a") {
      if (!take_value(&i, &value)) return false;
      if (!ParseAuth(value, &options->auth_mode)) {
        *error = "authentication protocol must be MD5 or SHA";
        return false;
      }
    } else if (a == "-x") {
      if (!take_value(&i, &value)) return false;
      if (!ParsePriv(value, &options->priv_mode)) {
        *error = "privacy protocol must be DES, 3DES or AES";
        return false;
      }
    } else if (a == "-A") {
      if (!take_value(&i, &options->password)) return false;
    } else if (a == "-X") {
      if (!take_value(&i, &options->priv_password)) return false;
    } else if (a == "-") {
      if (!set_input()) return false;
      options->datagram.assign(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
    } else if (a.size() > 1 && a[0] == '-') {
      if (rest == nullptr) {
        *error = "unknown option " + a;
        return false;
      }
      rest->push_back(a);
    } else {
      if (!set_input()) return false;
      std::ifstream file(a, std::ios::binary);
      if (!file) {
        *error = "cannot open " + a;
        return false;
      }
      options->datagram.assign(std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>());
    }
  }
  if (!have_input) {
    *error = "give one datagram: --hex HEX, FILE or -";
    return false;
  }
  return true;
}

std::string MessageAsJson(const SnmpMessage& m, bool ok) {
  Json j;
  j["ok"] = ok;
  j["version"] = m.version;
  j["community"] = Cp1251ToUtf8(m.community);
  j["pdu_type"] = m.pdu_type;
  j["request_id"] = m.id;
  j["error_status"] = m.error_status;
  j["error_index"] = m.error_index;
  j["enterprise"] = m.trap_enterprise;
  j["agent_address"] = m.trap_agent_address;
  j["generic_trap"] = m.trap_generic;
  j["specific_trap"] = m.trap_specific;
  j["time_stamp"] = m.trap_time_stamp;
  j["msg_flags"] = FlagsName(m.flags);
  j["engine_id"] = HexOf(m.auth_engine_id);
  j["engine_boots"] = m.auth_engine_boots;
  j["engine_time"] = m.auth_engine_time;
  j["user"] = Cp1251ToUtf8(m.user_name);
  Json list = Json::array();
  for (const auto& b : m.bindings) {
    list.push_back({{"oid", b.oid},
                    {"type", b.value_type},
                    {"value", Cp1251ToUtf8(b.value)},
                    {"hex", HexOf(b.value)}});
  }
  j["bindings"] = std::move(list);
  return Dump(j);
}

std::string MessageAsText(const SnmpMessage& m, bool ok) {
  std::ostringstream out;
  out << "ok: " << (ok ? "true" : "false") << "\n";
  out << "version: " << m.version << "\n";
  if (m.version == kSnmpV3) {
    out << "msg_flags: " << FlagsName(m.flags) << (m.flag_reportable ? " reportable" : "") << "\n";
    out << "engine_id: " << HexOf(m.auth_engine_id) << "\n";
    out << "engine_boots: " << m.auth_engine_boots << "\n";
    out << "engine_time: " << m.auth_engine_time << "\n";
    out << "user: " << TerminalText(m.user_name) << "\n";
  } else {
    out << "community: " << TerminalText(m.community) << "\n";
  }
  out << "pdu_type: " << m.pdu_type << "\n";
  if (m.pdu_type == kPduTrapV1) {
    out << "enterprise: " << m.trap_enterprise << "\n";
    out << "agent_address: " << m.trap_agent_address << "\n";
    out << "generic_trap: " << m.trap_generic << "\n";
    out << "specific_trap: " << m.trap_specific << "\n";
    out << "time_stamp: " << m.trap_time_stamp << "\n";
  } else {
    out << "request_id: " << m.id << "\n";
    out << "error_status: " << m.error_status << "\n";
    out << "error_index: " << m.error_index << "\n";
  }
  out << "bindings: " << m.bindings.size() << "\n";
  for (const auto& b : m.bindings) {
    out << "  " << b.oid << " [" << b.value_type << "] = " << TerminalText(b.value) << "\n";
  }
  return out.str();
}

int RunDecodeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err) {
  DecodeOptions options;
  std::string error;
  if (!ParseDecodeOptions(args, in, &options, &error)) {
    err << "decode: " << error << "\n"
        << "usage: vadara_dezeva decode [--json] [-a MD5|SHA -A PASS -x DES|3DES|AES -X PASS] "
           "[--hex HEX | FILE | -]\n";
    return 2;
  }
  SnmpMessage message;
  message.auth_mode = options.auth_mode;
  message.password = options.password;
  message.priv_mode = options.priv_mode;
  message.priv_password = options.priv_password;
  const bool ok = message.DecodeMessage(options.datagram);
  out << (options.json ? MessageAsJson(message, ok) + "\n" : MessageAsText(message, ok));
  return ok ? 0 : 1;
}

int RunDecodeCommand(const std::vector<std::string>& args) {
  return RunDecodeCommand(args, std::cin, std::cout, std::cerr);
}

int RunSnmpRequestCommand(const std::vector<std::string>& args, bool next, std::ostream& out,
                          std::ostream& err) {
  const char* name = next ? "snmpgetnext" : "snmpget";
  auto usage = [&](const std::string& problem) {
    err << name << ": " << problem << "\n"
        << "usage: vadara_dezeva " << name
        << " [--json] [-v 1|2c|3] [-c COMMUNITY] [-u USER] [-l noAuthNoPriv|authNoPriv|authPriv]"
           " [-a MD5|SHA] [-A PASS] [-x DES|3DES|AES] [-X PASS] [-t SECONDS] HOST[:PORT] OID\n";
    return 2;
  };
  SnmpClient client;
  SnmpMessage& q = client.query();
  bool json = false;
  int32_t version = kSnmpV1;
  std::string community = "public";
  std::vector<std::string> positional;
  std::string user;
  V3Flags level = V3Flags::NoAuthNoPriv;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a.size() != 2) return usage("unknown option " + a);
    if (i + 1 >= args.size()) return usage("option " + a + " needs a value");
    const std::string& v = args[++i];
    switch (a[1]) {
      case 'v':
        if (v == "1")
          version = kSnmpV1;
        else if (v == "2c")
          version = kSnmpV2c;
        else if (v == "3")
          version = kSnmpV3;
        else
          return usage("version must be 1, 2c or 3");
        break;
      case 'c':
        community = Utf8ToCp1251(v);
        break;
      case 'u':
        user = Utf8ToCp1251(v);
        break;
      case 'l':
        if (v == "noAuthNoPriv")
          level = V3Flags::NoAuthNoPriv;
        else if (v == "authNoPriv")
          level = V3Flags::AuthNoPriv;
        else if (v == "authPriv")
          level = V3Flags::AuthPriv;
        else
          return usage("level must be noAuthNoPriv, authNoPriv or authPriv");
        break;
      case 'a':
        if (!ParseAuth(v, &q.auth_mode)) return usage("authentication protocol must be MD5 or SHA");
        break;
      case 'A':
        q.password = v;
        break;
      case 'x':
        if (!ParsePriv(v, &q.priv_mode)) return usage("privacy protocol must be DES, 3DES or AES");
        break;
      case 'X':
        q.priv_password = v;
        break;
      case 't': {
        const int seconds = std::atoi(v.c_str());
        if (seconds <= 0 || seconds > 3600) return usage("time-out must be 1 to 3600 seconds");
        client.SetTimeoutMs(seconds * 1000);
        break;
      }
      default:
        return usage("unknown option " + a);
    }
  }
  if (positional.size() != 2) return usage("give HOST[:PORT] and OID");

  std::string host = positional[0];
  if (host.rfind("udp:", 0) == 0) host.erase(0, 4);
  uint16_t port = kSnmpPort;
  if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    const int p = std::atoi(host.c_str() + colon + 1);
    if (p <= 0 || p > 65535) return usage("bad port in " + positional[0]);
    port = static_cast<uint16_t>(p);
    host.erase(colon);
  }
  std::string oid = positional[1];
  if (!oid.empty() && oid[0] == '.') oid.erase(0, 1);  // net-snmp's habit of a leading dot

  client.SetTargetHost(host);
  client.SetTargetPort(port);
  if (next) {
    PrepareGetNextRequest(&q, oid, community);
  } else {
    PrepareGetRequest(&q, oid, community);
  }
  q.version = version;
  if (version == kSnmpV3) {
    q.user_name = user;
    q.flags = level;
    q.flag_reportable = true;
  }

  const bool ok = client.SendRequest();
  const SnmpMessage& r = client.reply();
  std::string value;
  int32_t type = kBerNull;  // no binding
  if (ok) {
    const SnmpBinding* found = nullptr;
    if (next) {
      found = r.BindingAt(0);
    } else {
      for (const auto& b : r.bindings) {
        if (b.oid == oid) {
          found = &b;
          break;
        }
      }
    }
    if (found != nullptr) {
      oid = found->oid;
      value = found->value;
      type = found->value_type;
    }
  }
  if (json) {
    Json j{{"ok", ok}, {"oid", oid}, {"type", type}, {"value", Cp1251ToUtf8(value)}};
    out << Dump(j) << "\n";
  } else if (ok) {
    out << oid << " = " << TerminalText(value) << "\n";
  }
  if (!ok) {
    err << name << ": no answer from " << host << ":" << port << "\n";
    return 1;
  }
  if (r.pdu_type == kPduReport) err << name << ": the agent answered with a report\n";
  if (r.error_status != 0) {
    err << name << ": error-status " << r.error_status << ", error-index " << r.error_index << "\n";
  }
  return 0;
}

int RunSnmpGetCommand(const std::vector<std::string>& args) {
  return RunSnmpRequestCommand(args, false, std::cout, std::cerr);
}

int RunSnmpGetNextCommand(const std::vector<std::string>& args) {
  return RunSnmpRequestCommand(args, true, std::cout, std::cerr);
}

}  // namespace vd
