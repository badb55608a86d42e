// server -s PREFIX: the SOCKS5-over-NDN server. Trace on stdout.
#include "server/Socks5Server.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using std::string;

[[noreturn]] void alert_usage() {
  printf("Usage : ./server -s /aaa/nfd/vpn/server \n");
  fflush(stdout);
  exit(0);
}

void parse_arg(string& server_prefix, int argc, char** argv) {
  if (argc <= 2) alert_usage();
  string cmd1 = argv[1];
  if (cmd1 != "-s") alert_usage();
  server_prefix = argv[2];
  if (server_prefix.empty()) alert_usage();
}

int main(int argc, char** argv) {
  string server_prefix;
  parse_arg(server_prefix, argc, argv);
  // A connection process started by the server runs here and never returns.
  Socks5Server::run_if_connection_process(server_prefix);
  Socks5Server* ss_server = new Socks5Server(server_prefix);
  ss_server->start();
  return 0;
}
