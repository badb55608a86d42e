/*
 * Turns a host name into IPv4 and IPv6 socket addresses with getaddrinfo, without letting a slow
 * resolver hold the caller past its timeout. resolve_host starts run_lookup on a detached thread
 * and waits on a condition variable; the two sides meet only in a shared Lookup, guarded by its
 * mutex. Once done is set, the caller copies the addresses into its own values, so that the result
 * does not point into resolver memory. endpoint_text stands apart from this and formats an address
 * as text.
 */
#include "server/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

void set_port(sockaddr_storage& ss, uint16_t port) {
  if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
  if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
}

// The addresses of a finished lookup, duplicates dropped (each family's entries repeat per
// socket type when the resolver is not told the type).
std::vector<ResolvedAddress> take_addresses(const addrinfo* list, uint16_t port) {
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress r;
    memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
    r.len = ai->ai_addrlen;
    set_port(r.addr, port);
    bool seen = false;
    // Comparing raw bytes works because the port is already set and the unused part of each
    // ResolvedAddress starts out zeroed. The first copy stays, which keeps the resolver's order.
    for (const auto& o : out) seen = seen || (o.len == r.len && memcmp(&o.addr, &r.addr, r.len) == 0);
    if (!seen) out.push_back(r);
  }
  return out;
}

// What the lookup thread and the waiting caller share; whichever of them lets go last frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  int sys_errno = 0;
  addrinfo* result = nullptr;
  // No lock is needed here: the destructor runs when the last shared_ptr goes, so no other thread
  // can still reach the list.
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

void run_lookup(std::shared_ptr<Lookup> l, std::string name) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  // errno belongs to this thread and later calls may change it, so it is saved at once and carried
  // to the caller, which needs it for EAI_SYSTEM.
  int err = errno;
  std::lock_guard<std::mutex> lock(l->mutex);
  l->rc = rc;
  l->sys_errno = err;
  l->result = res;
  l->done = true;
  l->done_cv.notify_all();
}

} // namespace

ResolveResult resolve_host(const std::string& name, uint16_t port, int timeout_ms) {
  ResolveResult res;
  // Shared ownership lets the caller return on a timeout while the thread still has a valid place
  // to store its late result.
  auto lookup = std::make_shared<Lookup>();
  try {
    // A lookup given up on keeps running in the background until the resolver answers or the
    // process ends.
    std::thread(run_lookup, lookup, name).detach();
  } catch (const std::system_error& e) {
    res.error = std::string("cannot start the lookup: ") + e.what();
    return res;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The predicate covers a lookup that finished before the wait began as well as spurious wakeups.
  if (!lookup->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return lookup->done; })) {
    res.outcome = ResolveResult::Outcome::TimedOut;
    return res;
  }
  if (lookup->rc != 0) {
    // outcome is still its default, NotFound, so resolver failures are told apart only by the
    // error text.
    res.error = lookup->rc == EAI_SYSTEM ? strerror(lookup->sys_errno) : gai_strerror(lookup->rc);
    return res;
  }
  res.addresses = take_addresses(lookup->result, port);
  res.outcome = res.addresses.empty() ? ResolveResult::Outcome::NotFound : ResolveResult::Outcome::Ok;
  if (res.addresses.empty()) res.error = "no IPv4 or IPv6 address";
  return res;
}

std::string endpoint_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* a4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a4->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a6->sin6_port));
  }
  return "?";
}
