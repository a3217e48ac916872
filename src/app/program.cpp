#include "app/program.h"

#include <algorithm>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/command_cli.h"
#include "app/main_win.h"
#include "app/snmp_cli.h"
#include "app/trap_decode_cli.h"
#include "base/log.h"
#include "platform/control_socket.h"
#include "platform/instance_lock.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/service_notify.h"

namespace vd {
namespace {

constexpr char kInstanceName[] = "VOVUVO_NMS_Assistant";
// Installed by the Debian package, the program lives in /usr/sbin and its
// home is the state folder the systemd unit gives it.
constexpr char kPackageBinDir[] = "/usr/sbin";
constexpr char kPackageHome[] = "/var/lib/vadara_dezeva";

// The synopsis of the manual page vadara_dezeva(8) says the same.
void PrintUsage(FILE* out) {
  std::fprintf(
      out,
      "usage: vadara_dezeva [--home DIR] [L0|L1|L2]...\n"
      "       vadara_dezeva ctl [--home DIR] "
      "about|uptime|trap-count|trap-reset|trap-delete|exit|stats|jobs|tftp|monitor|reload [--json]\n"
      "       vadara_dezeva cmd [--home DIR] [--port N] [--wait MS] [--hex] CODE [BODY]\n"
      "       vadara_dezeva decode [--json] [--hex HEX | FILE | -]\n"
      "       vadara_dezeva decode --trap --from HOST [--home DIR] [--hex HEX | FILE | -]\n"
      "       vadara_dezeva snmpget|snmpgetnext [--json] [-v 1|2c|3] [-c COMMUNITY] "
      "HOST[:PORT] OID\n"
      "       vadara_dezeva --version\n"
      "       vadara_dezeva --help\n");
}

// Takes "--home DIR" out of `args`; the default is the executable's folder
// (the package's state folder for the installed program).
std::string TakeHome(std::vector<std::string>& args) {
  std::string home = ExecutableFolder();
  if (home == kPackageBinDir) home = kPackageHome;
  for (size_t i = 0; i < args.size();) {
    if (args[i] == "--home" && i + 1 < args.size()) {
      home = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    } else if (args[i].rfind("--home=", 0) == 0) {
      home = args[i].substr(7);
      args.erase(args.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(home, ec);
  if (!ec) home = absolute.lexically_normal().string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

int RunService(std::vector<std::string> args) {
  const std::string home = TakeHome(args);
  for (const auto& arg : args) {
    if (arg.rfind("--", 0) == 0) {
      PrintUsage(stderr);
      return 2;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  // One instance per home folder; a second start ends at once, silently.
  auto lock = InstanceLock::Acquire(home + "/run", kInstanceName);
  if (!lock) return 0;

  MainLoop loop;
  loop.SetErrorReporter([](const std::string& text) { WriteLog("Unhandled error: " + text); });
  MainWin win(loop, home, LogLevelFromArgs(args));
  // SIGHUP reloads the reference tables and settings (remembered until the
  // start-up ends); it no longer ends the process. Every signal is taken.
  asio::signal_set hangup(loop.executor(), SIGHUP);
  std::function<void()> wait_hangup = [&] {
    hangup.async_wait([&](const std::error_code& sig_ec, int) {
      if (sig_ec) return;
      win.RequestReload();
      wait_hangup();
    });
  };
  wait_hangup();
  try {
    win.control().Open();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  asio::signal_set signals(loop.executor(), SIGTERM, SIGINT);
  signals.async_wait([&](const std::error_code& sig_ec, int) {
    if (sig_ec) return;
    NotifyStopping();
    win.FormClose();
    loop.Close();
  });

  int status = 0;
  // No window to keep open: a start-up error goes to the terminal and the
  // log, and the process ends. Marker files stay as they are.
  const auto start_failed = [&](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    WriteLog(text);
    status = 1;
    win.FormClose();
    loop.Close();
  };
  win.SetStartFailedHandler(start_failed);
  loop.Post([&] {
    try {
      win.FormActivate();
    } catch (const std::exception& e) {
      start_failed(e.what());
    }
  });
  loop.Run();
  if (win.exit_status() >= 0) status = win.exit_status();
  win.FormClose();
  // From here other threads' jobs are refused; those queued before run.
  loop.Close();
  return status;
}

int RunCtl(std::vector<std::string> args) {
  const std::string home = TakeHome(args);
  const auto json = std::find(args.begin(), args.end(), kControlJsonOption);
  const bool as_json = json != args.end();
  if (as_json) args.erase(json);
  if (args.size() != 1 || args[0].rfind("-", 0) == 0) {
    PrintUsage(stderr);
    return 2;
  }
  return RunControlClient(home + "/run/vadara_dezeva.sock", args[0], as_json);
}

int RunCmd(std::vector<std::string> args) {
  const std::string home = TakeHome(args);
  return RunCommandClient(home, std::move(args), std::cout, std::cerr);
}

int RunDecode(std::vector<std::string> args) {
  if (IsTrapDecodeRequest(args)) return RunTrapDecodeCommand(args, std::cin, std::cout, std::cerr);
  return RunDecodeCommand(args);
}

int RunSnmpGet(std::vector<std::string> args) {
  return RunSnmpGetCommand(args);
}

int RunSnmpGetNext(std::vector<std::string> args) {
  return RunSnmpGetNextCommand(args);
}

int RunVersion(std::vector<std::string>) {
  std::printf("vadara_dezeva %s\n", GetFileVersion().c_str());
  return 0;
}

int RunHelp(std::vector<std::string>) {
  PrintUsage(stdout);
  return 0;
}

// Every first word that is not the service itself. The dispatch and the
// "--home before the name" rule both read this one table, so a subcommand
// cannot be reachable by one and missed by the other. Each is given the
// words after its name, "--home DIR" included wherever it stood; those that
// read no home refuse it as an unknown option.
struct Subcommand {
  const char* name;
  int (*run)(std::vector<std::string> args);
};
constexpr Subcommand kSubcommands[] = {
    {"ctl", RunCtl},           {"cmd", RunCmd},       {"decode", RunDecode},
    {"snmpget", RunSnmpGet},   {"snmpgetnext", RunSnmpGetNext},
    {"--version", RunVersion}, {"--help", RunHelp},   {"-h", RunHelp},
};

const Subcommand* FindSubcommand(const std::string& name) {
  for (const Subcommand& s : kSubcommands) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

}  // namespace

// Moving "--home" behind the name makes "--home h ctl stats" the same command
// as "ctl --home h stats"; the service's own arguments stay as they are.
std::vector<std::string> HomeAfterSubcommand(std::vector<std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    if (args[i] == "--home" && i + 1 < args.size()) {
      i += 2;
    } else if (args[i].rfind("--home=", 0) == 0) {
      i += 1;
    } else {
      break;
    }
  }
  if (i == 0 || i == args.size() || !FindSubcommand(args[i])) return args;
  std::rotate(args.begin(), args.begin() + static_cast<long>(i),
              args.begin() + static_cast<long>(i) + 1);
  return args;
}

int RunProgram(int argc, char** argv) {
  const std::vector<std::string> args = HomeAfterSubcommand({argv + 1, argv + argc});
  if (!args.empty()) {
    if (const Subcommand* subcommand = FindSubcommand(args[0])) {
      return subcommand->run({args.begin() + 1, args.end()});
    }
  }
  return RunService(args);
}

}  // namespace vd
