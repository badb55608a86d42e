// ServerOptions: every setting of the server program, and how they are read.
//
// The command line is `server -s PREFIX` followed by any number of settings, each written
// `--NAME VALUE` or `--NAME=VALUE` (a switch is written `--NAME` alone). `--config FILE` reads
// settings from a file of `NAME = VALUE` lines (`#` starts a comment; a switch may stand alone).
// Settings are applied in the order given, a file's at the place of its `--config`, so a later
// one overrides an earlier one; list settings (the target rules) add up in that order.
// Words after the prefix that do not start with "--" are ignored, as they always were.
//
// Each setting is one row of the table in options.cpp: its name, what its value is, a line of
// help and the function that stores a value into ServerOptions. Adding a setting is adding a
// member here and a row there.
//
// The connection processes are fresh images of the program: they get the settings that the
// server applied, replayed as `--NAME=VALUE` arguments (connection_args), so they read no file
// and see exactly the server's values.
//
// Plain data; parse_server_options runs once at start on the main thread.
#pragma once
#include "server/target_rules.hpp"
#include "server/trusted_clients.hpp"
#include "server/trace.hpp"
#include "varnel/secure/mode.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct ServerOptions {
  std::string prefix;              // the -s argument
  int connect_timeout_ms = 10000;  // one connection attempt to a target address
  TargetRules rules;               // empty: every destination is allowed
  int handshake_timeout_ms = 30000;  // the SOCKS5 handshake of a connection must end by then
  // a connection paired ahead of its application (rendezvous_ahead.hpp) waits this long for it
  int ahead_wait_ms = 600000;
  int idle_timeout_ms = 0;           // a relay with no byte either way for this long ends; 0: never
  int max_connections = 1000;        // connection processes at once; more rendezvous wait
  int spare_connections = 2;         // processes started ahead for the next connection numbers
  std::string key_file;            // signs the keyed rendezvous; "": the user's default key
  std::shared_ptr<const TrustedClients> trusted_clients;  // set: only these client keys are served
  TraceStyle trace;                // the trace's line starts and per-message lines
  secure::Mode secure = secure::Mode::Encrypt;  // how far a client's keyed rendezvous is answered
  bool require_secure = false;     // drop rendezvous without a hello (unless secure is off)

  // Every (name, value) applied, in order, with files expanded: what a connection process
  // replays to get the same settings.
  std::vector<std::pair<std::string, std::string>> applied;
};

enum class OptionsOutcome {
  Run,    // options complete: run the server
  Usage,  // print the usage line, exit 0 (an unknown or malformed command line)
  Help,   // print the usage line and the settings, exit 0
};

struct OptionsResult {
  OptionsOutcome outcome = OptionsOutcome::Run;
  std::string error;  // for Usage: what was wrong, when there is something to say ("" else)
};

// Reads argv into opts.
OptionsResult parse_server_options(int argc, char** argv, ServerOptions& opts);

// The usage line, exactly as the server has always printed it.
const char* server_usage_line();

// One line per setting: "  --NAME VALUE  help".
std::string server_settings_help();

// argv (without the program name) that makes a connection process see the same settings:
// "-s", PREFIX, then "--NAME=VALUE" for every applied setting.
std::vector<std::string> connection_args(const ServerOptions& opts);
