// Trace lines on stdout, one per event, flushed; whole lines even when threads print at once.
#pragma once
#include <string>

namespace client {

void set_quiet(bool quiet);
// Each line starts with the UTC time ("2026-12-21T15:07:02.123456Z ").
void set_timestamps(bool on);
bool quiet();
// One line on stdout (unless quiet).
void trace(const std::string& line);
// One line on stdout even when quiet: the start-up facts (where we listen).
void notice(const std::string& line);
// One line on stderr, always.
void error(const std::string& line);

} // namespace client
