// Names of a connection process, so that ps and top tell the connections apart: the command
// line "server: connection N" (argv[0] of its image, in ps -f, ps aux, top -c) and the process
// name "server:N" (ps, top; at most 15 characters). Free functions without state; call
// set_connection_process_name early, on the process's main thread.
#pragma once
#include <string>

// argv[0] for the image of connection `number` (its decimal text).
std::string connection_command_name(const std::string& number);

// argv[0] for a spare that waits to become connection `number`: "server: spare connection N",
// longer than the connection's own, so that become_connection_command can write that in place.
std::string spare_command_name(const std::string& number);

// In a spare: its command line becomes that of connection `number` (argv[0] rewritten in place).
void become_connection_command(const std::string& number);

// Keeps where main's argv lies, so that a forked copy of the server can show a command line of its
// own (call first thing in main).
void remember_command_line(int argc, char** argv);
// In a forked copy of the server: the command line becomes `text` (main's argv area rewritten in
// place, argv[0] pointing at it). False, with nothing changed, when the area is too small.
bool set_command_line(const std::string& text);

// Sets the process name of the calling process to "server:N".
void set_connection_process_name(const std::string& number);
