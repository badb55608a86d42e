#include "server/options.hpp"

#include "varnel/secure/identity.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using Apply = std::string (*)(ServerOptions&, const std::string& value);

// The value pointer decides the syntax: when it is nullptr, a bare name means "true" and the next
// word is not consumed. A row with replayed false is left out of opts.applied, so a connection
// process keeps the default of that member.
struct Setting {
  const char* name;   // --NAME on the command line, NAME = in a file
  const char* value;  // what the value is, for the help; nullptr: a switch ("true" or "false")
  const char* help;
  Apply apply;        // stores the value; "" or what is wrong with it
  bool replayed;      // applied again in each connection process (files are not: their lines are)
};

// Decimal seconds ("10", "0.5") as milliseconds, at least 1 ms and at most a day.
std::string parse_seconds_ms(const std::string& v, int& out) {
  const char* s = v.c_str();
  char* end = nullptr;
  errno = 0;
  double d = strtod(s, &end);
  // The end check refuses trailing text such as "10s", and errno catches numbers out of range for
  // a double.
  if (v.empty() || end != s + v.size() || errno != 0 || !std::isfinite(d) || d <= 0 || d > 86400)
    return "needs a number of seconds above 0 (at most 86400), got \"" + v + "\"";
  // Rounds up, so a tiny value does not become 0: "0.0001" gives 0.1 and is stored as 1 ms. The
  // largest, 86400 s, is 86400000 ms and fits an int.
  out = static_cast<int>(std::ceil(d * 1000));
  return "";
}

std::string set_connect_timeout(ServerOptions& o, const std::string& v) {
  return parse_seconds_ms(v, o.connect_timeout_ms);
}
std::string set_handshake_timeout(ServerOptions& o, const std::string& v) {
  return parse_seconds_ms(v, o.handshake_timeout_ms);
}
std::string set_ahead_wait(ServerOptions& o, const std::string& v) {
  return parse_seconds_ms(v, o.ahead_wait_ms);
}
std::string set_idle_timeout(ServerOptions& o, const std::string& v) {
  if (v == "0") {
    o.idle_timeout_ms = 0;
    return "";
  }
  return parse_seconds_ms(v, o.idle_timeout_ms);
}
std::string set_max_connections(ServerOptions& o, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(v.c_str(), &end, 10);
  if (v.empty() || end != v.c_str() + v.size() || errno != 0 || n < 1 || n > 100000)
    return "needs a whole number from 1 to 100000, got \"" + v + "\"";
  o.max_connections = static_cast<int>(n);
  return "";
}
std::string set_spare_connections(ServerOptions& o, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(v.c_str(), &end, 10);
  if (v.empty() || end != v.c_str() + v.size() || errno != 0 || n < 0 || n > 64)
    return "needs a whole number from 0 to 64, got \"" + v + "\"";
  o.spare_connections = static_cast<int>(n);
  return "";
}
std::string set_key(ServerOptions& o, const std::string& v) {
  std::shared_ptr<const secure::Identity> id;
  ndn::Status st = secure::Identity::load(v, id);
  if (!st) return "no usable key file (make one with ndn-keytool generate --file " + v + " NAME): " + st.message();
  o.key_file = v;
  return "";
}
std::string set_trusted_clients(ServerOptions& o, const std::string& v) {
  ndn::Status st = TrustedClients::load(v, o.trusted_clients);
  return st ? "" : st.message();
}
std::string add_allow(ServerOptions& o, const std::string& v) { return o.rules.add(true, v); }
std::string add_deny(ServerOptions& o, const std::string& v) { return o.rules.add(false, v); }
std::string read_config(ServerOptions& o, const std::string& path);
std::string set_timestamps(ServerOptions& o, const std::string& v) {
  o.trace.timestamps = v == "true";
  return "";
}
std::string set_connection_numbers(ServerOptions& o, const std::string& v) {
  o.trace.connection_numbers = v == "true";
  return "";
}
std::string set_quiet(ServerOptions& o, const std::string& v) {
  o.trace.message_lines = v != "true";
  return "";
}

std::string set_secure(ServerOptions& o, const std::string& v) {
  if (!secure::parseMode(v, o.secure)) return "needs off, auth or encrypt, got \"" + v + "\"";
  return "";
}
std::string set_require_secure(ServerOptions& o, const std::string& v) {
  o.require_secure = v == "true";
  return "";
}

// The settings of the server, one row each.
const Setting kSettings[] = {
    {"config", "FILE", "read settings from FILE, one NAME = VALUE per line", read_config, false},
    {"connect-timeout", "SECONDS", "give up a name lookup or one connection attempt to a target after SECONDS (default 10)",
     set_connect_timeout, true},
    {"handshake-timeout", "SECONDS", "end a connection whose SOCKS5 handshake is not done after SECONDS (default 30)",
     set_handshake_timeout, true},
    {"ahead-wait", "SECONDS", "end a connection that a client paired ahead of its application when no application "
     "came after SECONDS (default 600)", set_ahead_wait, true},
    {"idle-timeout", "SECONDS", "reset a relay that moved no byte either way for SECONDS (default 0: never)",
     set_idle_timeout, true},
    {"max-connections", "N", "run at most N connection processes at once; more clients wait (default 1000)",
     set_max_connections, true},
    {"spare-connections", "N",
     "once clients come, keep N connection processes started and registered ahead for the next connection numbers "
     "(default 2; 0: start each when its client comes)",
     set_spare_connections, false},
    {"allow", "RULE", "allow destinations that match RULE: DEST [PORTS] (first matching rule wins)", add_allow, true},
    {"deny", "RULE", "refuse destinations that match RULE: DEST [PORTS] (first matching rule wins)", add_deny, true},
    {"key", "FILE", "sign the keyed rendezvous with the key in FILE (made by ndn-keytool; default: the user's "
     "default key)", set_key, true},
    {"trusted-clients", "FILE", "serve only clients whose key FILE lists (fingerprints or PEM public keys); drop "
     "unsigned and other rendezvous before forking", set_trusted_clients, true},
    {"timestamps", nullptr, "start each trace line with the UTC time", set_timestamps, true},
    {"connection-numbers", nullptr, "start each trace line of a connection process with [N], its number",
     set_connection_numbers, true},
    {"quiet", nullptr, "leave out the trace lines of each relayed message", set_quiet, true},
    {"secure", "MODE", "answer keyed clients: off (as without keys), auth (signed segments) or encrypt (also encrypted "
     "when the client asks; the default)", set_secure, true},
    {"require-secure", nullptr, "drop every rendezvous without a keyed hello", set_require_secure, true},
};

// Names must match in full; abbreviations are not found. nullptr means unknown, and both callers
// check for it.
const Setting* find_setting(const std::string& name) {
  for (const Setting& s : kSettings)
    if (name == s.name) return &s;
  return nullptr;
}

// Switch values are checked here, so the switch functions can treat whatever is not "true" as
// false.
std::string apply_setting(ServerOptions& o, const Setting& s, const std::string& value) {
  if (s.value == nullptr && value != "true" && value != "false")
    return std::string("--") + s.name + " is a switch: true or false, got \"" + value + "\"";
  std::string err = s.apply(o, value);
  if (!err.empty()) return std::string("--") + s.name + ": " + err;
  // Recorded only after the value was accepted, and as the original text, because the connection
  // process parses it again. The config row is not recorded, but the lines of its file were,
  // during s.apply above, so they keep their place in the order.
  if (s.replayed) o.applied.push_back({s.name, value});
  return "";
}

std::string trim(const std::string& s) {
  // The carriage return is included so that files with CRLF line ends read the same; getline
  // removes only the newline.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Files nest at most this deep: a file that names itself ends with an error, not a crash.
int g_config_depth = 0;

std::string read_config_lines(ServerOptions& o, const std::string& path, std::ifstream& in) {
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    size_t hash = line.find('#');
    // A # cuts the line wherever it stands, even inside a value. A path that contains one has to
    // be given on the command line.
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // Only the first = splits, so a value may contain more of them. Without one, eq is npos and
    // substr takes the whole line as the name.
    std::string name = trim(line.substr(0, eq));
    const Setting* s = find_setting(name);
    std::string where = path + ":" + std::to_string(n) + ": ";
    if (s == nullptr) return where + "unknown setting \"" + name + "\"";
    std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    // "quiet" alone becomes "true", but "quiet =" keeps an empty value, which apply_setting
    // refuses for a switch.
    if (eq == std::string::npos) {
      if (s->value != nullptr) return where + name + " needs a value";
      value = "true";
    }
    std::string err = apply_setting(o, *s, value);
    if (!err.empty()) return where + err;
  }
  return "";
}

std::string read_config(ServerOptions& o, const std::string& path) {
  // Eight files can be open inside one another. A file that names itself is opened eight times,
  // and the ninth call returns this error.
  if (g_config_depth >= 8) return "files nest too deep at " + path;
  // The path is used as written, so a relative one starts at the working directory, not at the
  // directory of the file that names it.
  std::ifstream in(path);
  if (!in) return "cannot read " + path + ": " + strerror(errno);
  ++g_config_depth;
  std::string err = read_config_lines(o, path, in);
  // Reached on errors too, since read_config_lines returns them as text; the depth always goes
  // back to what it was.
  --g_config_depth;
  return err;
}

// One "--NAME[=VALUE]" at argv[i], with the value possibly in argv[i+1]; i is left on the last
// word used. A Usage result for a name the server does not know.
OptionsResult apply_argument(ServerOptions& o, int argc, char** argv, int& i) {
  // Skips the two dashes; the caller has checked that they are there.
  std::string arg = argv[i] + 2;
  size_t eq = arg.find('=');
  std::string name = arg.substr(0, eq);
  const Setting* s = find_setting(name);
  // help has no row in the table, so it must be tested before the unknown-name check. "--help=x"
  // does end as unknown.
  if (name == "help" && eq == std::string::npos) return {OptionsOutcome::Help, ""};
  if (s == nullptr) return {OptionsOutcome::Usage, "unknown setting --" + name};
  std::string value;
  if (eq != std::string::npos) {
    value = arg.substr(eq + 1);
  } else if (s->value == nullptr) {
    // The next word is not looked at: "--quiet false" turns quiet on and leaves "false" to be
    // ignored, while "--quiet=false" turns it off.
    value = "true";
  } else if (i + 1 < argc) {
    // Takes the next word whatever it is, even one that starts with "--". Moving i keeps the
    // caller's loop from reading it again.
    value = argv[++i];
  } else {
    return {OptionsOutcome::Usage, "--" + name + " needs a value"};
  }
  std::string err = apply_setting(o, *s, value);
  if (!err.empty()) return {OptionsOutcome::Usage, err};
  return {};
}

} // namespace

const char* server_usage_line() { return "Usage : ./server -s /aaa/nfd/vpn/server "; }

std::string server_settings_help() {
  std::string out;
  for (const Setting& s : kSettings) {
    std::string left = std::string("  --") + s.name + (s.value ? std::string(" ") + s.value : "");
    // Pads the left part so that the help texts line up in one column; a longer left part would
    // only push its own text to the right.
    if (left.size() < 30) left.resize(30, ' ');
    out += left + " " + s.help + "\n";
  }
  return out;
}

OptionsResult parse_server_options(int argc, char** argv, ServerOptions& opts) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) return {OptionsOutcome::Help, ""};
  // At least three words are needed, with -s and the prefix in fixed places; settings cannot come
  // before them.
  if (argc <= 2 || strcmp(argv[1], "-s") != 0 || argv[2][0] == '\0') return {OptionsOutcome::Usage, ""};
  opts.prefix = argv[2];
  for (int i = 3; i < argc; ++i) {
    if (strncmp(argv[i], "--", 2) != 0) continue;  // a word after the prefix: ignored
    OptionsResult r = apply_argument(opts, argc, argv, i);
    // Help ends the reading as well, so a --help after valid settings still prints the help.
    if (r.outcome != OptionsOutcome::Run) return r;
  }
  return {};
}

std::vector<std::string> connection_args(const ServerOptions& opts) {
  std::vector<std::string> args{"-s", opts.prefix};
  // The = form keeps name and value in one argument, so empty values, values with spaces such as a
  // rule with ports, and values that start with "--" come back unchanged. Order is kept because
  // the first matching rule wins.
  for (const auto& nv : opts.applied) args.push_back("--" + nv.first + "=" + nv.second);
  return args;
}
