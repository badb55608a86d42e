// server -s PREFIX [settings]: the SOCKS5-over-NDN server. Trace on stdout.
#include "server/Socks5Server.h"
#include "server/options.hpp"
#include "server/process_name.hpp"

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
  if (opts.rules.empty()) {
    // Nobody should run an open proxy without knowing it.
    fprintf(stderr, "server: no target rules (--allow, --deny): every destination is allowed\n");
  }
  Socks5Server* ss_server = new Socks5Server(opts);
  ss_server->start();
  return 0;
}
