// The server's trace: one line per event on stdout. By default every line is exactly the text the code prints; the
// trace style, set once at start from the settings, can start each line with the UTC time and,
// in a connection process, with "[N] " (its connection number), and can leave out the lines
// printed for each relayed message.
//
// Lines are written whole and flushed at once (stdout is usually a pipe, and a child forked with
// unflushed bytes would print them a second time). Any thread may trace; set_trace_style and
// set_trace_connection run on the main thread before other threads trace.
#pragma once
#include <string>

struct TraceStyle {
  bool timestamps = false;          // "2026-12-21T15:07:02.123456Z " before each line
  bool connection_numbers = false;  // "[N] " before each line of connection N's process
  bool message_lines = true;        // the recv/send line of each relayed message
};

void set_trace_style(const TraceStyle& style);

// This process serves connection `number` (its decimal text).
void set_trace_connection(const std::string& number);

// printf-style text; a new line starts after each "\n".
__attribute__((format(printf, 1, 2))) void trace(const char* fmt, ...);

// A line about one relayed message: left out when the style says so.
void trace_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
