#include "server/process_name.hpp"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

std::string connection_command_name(const std::string& number) { return "server: connection " + number; }

std::string spare_command_name(const std::string& number) { return "server: spare connection " + number; }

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
