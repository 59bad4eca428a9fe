// kox_standin: plays the controller, spooler and/or hub on loopback, for
// tests and demonstrations. It answers requests in the bus frame, records
// every frame it receives, and can be scripted to misbehave.
//
// Usage: kox_standin [OPTION]...
//   --controller PORT  serve the controller on PORT (0: a free port)
//   --spooler PORT     serve the spooler on PORT
//   --hub PORT         serve the hub on PORT
//                      (none of the three: all roles on 48000, 48001, 48002)
//   --ipv6             also listen on ::1, with the same port numbers
//   --record FILE      append one JSON line per received frame (record.h)
//   --ports-file FILE  write "ROLE ADDRESS PORT" lines once listening
//   --quiet            do not print those lines on stdout
//   --workdir DIR      "workdir" of "get_info" (default: current directory)
//   --script FILE      read script statements from FILE (script.h)
//   --rule STATEMENT   one script statement; scripts and rules apply in the
//                      order given
//   --idle SECONDS     stop after SECONDS without traffic (default: never)
//   --tls-mode N       speak TLS with a test certificate made at start: 0
//                      closes TLS peers, 1 takes TLS and plain peers, 2
//                      answers plain peers with status 22 (default: no TLS)
//   --help             print this text
// It stops on SIGINT or SIGTERM and exits 0; a wrong option or script line
// exits 1; a port or file that cannot be set up exits 2.
//
// Example:
//   kox_standin --controller 0 --spooler 0 --record frames.jsonl
//       --rule 'on spooler post n=1 status=7'
//       --rule 'set controller get_info robotname=demo'
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "roles.h"
#include "script.h"
#include "server.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: kox_standin [OPTION]...\n"
    "  --controller PORT  serve the controller on PORT (0: a free port)\n"
    "  --spooler PORT     serve the spooler on PORT\n"
    "  --hub PORT         serve the hub on PORT\n"
    "                     (none of the three: all roles on 48000, 48001, "
    "48002)\n"
    "  --ipv6             also listen on ::1, with the same port numbers\n"
    "  --record FILE      append one JSON line per received frame\n"
    "  --ports-file FILE  write \"ROLE ADDRESS PORT\" lines once listening\n"
    "  --quiet            do not print those lines on stdout\n"
    "  --workdir DIR      \"workdir\" of \"get_info\" (default: current "
    "directory)\n"
    "  --script FILE      read script statements from FILE\n"
    "  --rule STATEMENT   one script statement (set, unset, name, on, hub,\n"
    "                     robot, probe, deliver)\n"
    "  --idle SECONDS     stop after SECONDS without traffic (default: "
    "never)\n"
    "  --tls-mode N       TLS with a test certificate: 0 closes TLS peers, 1\n"
    "                     takes TLS and plain, 2 answers plain with status 22\n"
    "                     (default: no TLS)\n"
    "  --help             print this text\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "kox_standin: %s\n%.*s", message.c_str(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 1;
}

bool ParsePort(std::string_view text, int* port) {
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *port);
  return ec == std::errc() && ptr == text.data() + text.size() && *port >= 0 &&
         *port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  using kox::standin::Role;
  kox::standin::ServerOptions options;
  std::error_code ec;
  options.workdir = std::filesystem::current_path(ec).string();

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    bool has_value = false;
    std::size_t eq = arg.find('=');
    if (arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto need_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };

    if (arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (arg == "--ipv6") {
      options.ipv6 = true;
    } else if (arg == "--quiet") {
      options.print_ports = false;
    } else if (arg == "--controller" || arg == "--spooler" || arg == "--hub") {
      Role role;
      kox::standin::RoleFromName(arg.substr(2), &role);
      int port = 0;
      if (!need_value() || !ParsePort(value, &port))
        return Usage("bad port for " + std::string(arg));
      options.listen.emplace_back(role, port);
    } else if (arg == "--record") {
      if (!need_value()) return Usage("--record needs a file");
      options.record_path = value;
    } else if (arg == "--ports-file") {
      if (!need_value()) return Usage("--ports-file needs a file");
      options.ports_path = value;
    } else if (arg == "--workdir") {
      if (!need_value()) return Usage("--workdir needs a folder");
      options.workdir = value;
    } else if (arg == "--script") {
      if (!need_value()) return Usage("--script needs a file");
      std::ifstream in(value, std::ios::binary);
      if (!in) return Usage("cannot read script " + value);
      std::stringstream text;
      text << in.rdbuf();
      std::string error;
      if (!kox::standin::ParseScript(text.str(), &options.script, &error))
        return Usage(value + ": " + error);
    } else if (arg == "--rule") {
      if (!need_value()) return Usage("--rule needs a statement");
      std::string error;
      if (!kox::standin::ParseStatement(value, 1, &options.script, &error))
        return Usage("--rule '" + value + "': " + error);
    } else if (arg == "--idle") {
      double seconds = 0;
      if (!need_value()) return Usage("--idle needs seconds");
      auto [ptr, parse_ec] =
          std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (parse_ec != std::errc() || ptr != value.data() + value.size() ||
          seconds < 0 || seconds > 86400.0) {
        return Usage("bad --idle " + value);
      }
      options.idle_ms = static_cast<long long>(seconds * 1000.0);
    } else if (arg == "--tls-mode") {
      if (!need_value() || (value != "0" && value != "1" && value != "2"))
        return Usage("--tls-mode needs 0, 1 or 2");
      options.tls_mode = value[0] - '0';
    } else {
      return Usage("unknown option " + std::string(argv[i]));
    }
  }
  if (options.listen.empty()) {
    for (Role role : {Role::kController, Role::kSpooler, Role::kHub})
      options.listen.emplace_back(role,
                                  kox::standin::GetRoleInfo(role).default_port);
  }

  kox::standin::Server server(std::move(options));
  // Before the ports are reported, so that a stop asked at once is clean.
  server.HandleSignals();
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "kox_standin: %s\n", error.c_str());
    return 2;
  }
  return server.Run();
}
