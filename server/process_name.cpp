#include "server/process_name.hpp"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

std::string connection_command_name(const std::string& number) { return "server: connection " + number; }

std::string spare_command_name(const std::string& number) { return "server: spare connection " + number; }

namespace {
char* g_argsBegin = nullptr;  // main's argv[0]
size_t g_argsSize = 0;        // bytes from there to the end of the last argument's zero byte
}  // namespace

void remember_command_line(int argc, char** argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  g_argsBegin = argv[0];
  char* end = argv[0];
  // The kernel lays the arguments out one after another; stop at the first that is elsewhere.
  for (int i = 0; i < argc && argv[i] == end; ++i) end = argv[i] + strlen(argv[i]) + 1;
  g_argsSize = static_cast<size_t>(end - argv[0]);
}

bool set_command_line(const std::string& text) {
  if (g_argsBegin == nullptr || text.size() + 1 > g_argsSize) return false;
  memset(g_argsBegin, 0, g_argsSize);
  memcpy(g_argsBegin, text.data(), text.size());
  program_invocation_name = g_argsBegin;
  return true;
}

void become_connection_command(const std::string& number) {
  // argv[0] as exec laid it out; ps reads the command line from there.
  char* arg0 = program_invocation_name;
  std::string old = spare_command_name(number), now = connection_command_name(number);
  if (arg0 == nullptr || old != arg0) return;
  memset(arg0, 0, old.size());
  memcpy(arg0, now.data(), now.size());
}

void set_connection_process_name(const std::string& number) {
  // The kernel keeps 15 characters; the number is what tells connections apart.
  std::string name = "server:" + number;
  prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}
