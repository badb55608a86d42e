// server -s PREFIX [settings]: the SOCKS5-over-NDN server. Trace on stdout.
#include "server/Socks5Server.h"
#include "server/options.hpp"
#include "server/process_name.hpp"
#include "server/server_key.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

using std::string;

[[noreturn]] void alert_usage() {
  printf("%s\n", server_usage_line());
  fflush(stdout);
  exit(0);
}

[[noreturn]] void print_help() {
  printf("%s\n%s", server_usage_line(), server_settings_help().c_str());
  fflush(stdout);
  exit(0);
}

void parse_arg(ServerOptions& opts, int argc, char** argv) {
  OptionsResult r = parse_server_options(argc, argv, opts);
  if (r.outcome == OptionsOutcome::Help) print_help();
  if (r.outcome == OptionsOutcome::Usage) {
    if (!r.error.empty()) fprintf(stderr, "server: %s\n", r.error.c_str());
    alert_usage();
  }
}

int main(int argc, char** argv) {
  remember_command_line(argc, argv);
  ServerOptions opts;
  parse_arg(opts, argc, argv);
  set_trace_style(opts.trace);
  // A connection process started by the server runs here and never returns.
  Socks5Server::run_if_connection_process(opts);
  if (opts.trusted_clients && opts.secure == secure::Mode::Off) {
    fprintf(stderr, "server: --trusted-clients needs --secure auth or encrypt\n");
    return 1;
  }
  if (opts.secure != secure::Mode::Off) {
    std::string why, note;
    if (!settle_server_key(opts, why, note)) {
      fprintf(stderr, "server: %s\n", why.c_str());
      return 1;
    }
    // Only trouble is said at start; each connection's trace names the key it signs with.
    if (note.compare(0, 8, "WARNING:") == 0) fprintf(stderr, "server: %s\n", note.c_str());
  }
  if (opts.rules.empty()) {
    // Nobody should run an open proxy without knowing it.
    fprintf(stderr, "server: no target rules (--allow, --deny): every destination is allowed\n");
  }
  Socks5Server* ss_server = new Socks5Server(opts);
  ss_server->start();
  return 0;
}
