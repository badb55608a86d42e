/* Preloaded into the server under test: the first H5_FORK_FAILURES calls of fork() fail with
 * EAGAIN, as they do when the process limit is reached; later calls fork for real. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static int failures_left = -1;

pid_t fork(void) {
  static pid_t (*real_fork)(void);
  if (real_fork == NULL) real_fork = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
  if (failures_left < 0) {
    const char* n = getenv("H5_FORK_FAILURES");
    failures_left = n != NULL ? atoi(n) : 0;
  }
  if (failures_left > 0) {
    --failures_left;
    errno = EAGAIN;
    return -1;
  }
  return real_fork();
}
