#include "server/process_name.hpp"

#include <sys/prctl.h>

std::string connection_command_name(const std::string& number) { return "server: connection " + number; }

void set_connection_process_name(const std::string& number) {
  // The kernel keeps 15 characters; the number is what tells connections apart.
  std::string name = "server:" + number;
  prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}
