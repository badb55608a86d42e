// processId: this process's id without a system call per question.
//
// A Face asks on every send whether it is an inherited copy in a forked child; getpid() is a
// system call each time. The id is read once and read again in every child that fork() makes
// (pthread_atfork). Any thread.
#pragma once
#include <sys/types.h>

namespace ndn {
namespace util {

pid_t processId();

} // namespace util
} // namespace ndn
