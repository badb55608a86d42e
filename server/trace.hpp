// The server's trace: one line per event on stdout, flushed at once.
//
// stdout is usually a pipe, and a connection process forked with unflushed bytes would print
// them a second time. Safe from any thread (stdio locks each call).
#pragma once

__attribute__((format(printf, 1, 2))) void trace(const char* fmt, ...);
