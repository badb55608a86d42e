// Socks5Server: the server end of the SOCKS5-over-NDN tunnel.
// One rendezvous socket on <prefix>_base; each client prefix read from it gets a connection
// process with its own socket on <prefix><n>, which runs the SOCKS5 handshake and two relay
// threads between that socket and the TCP connection to the target.
#pragma once
#include "server/connection_cap.hpp"
#include "server/options.hpp"
#include "varnel/ndn_socket.hpp"

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

class Socks5Server {
public:
  explicit Socks5Server(const ServerOptions& options);
  // The connection role: a connection process started by ndn_transData. It has the server's
  // SOCKS5 constants and prefixes but no rendezvous socket.
  struct ConnectionRole {};
  Socks5Server(const ServerOptions& options, ConnectionRole);
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  void start();
  void ndn_listen_local(std::string prefix);
  void ndn_forever();
  std::string ndn_accept_local(std::string new_prefix);
  void ndn_transData(std::string new_prefix, std::string client_prefix);

  int ndn_negotShake(Ndn_socket& ndn_socket);
  std::pair<int, int> ndn_connShake(Ndn_socket& ndn_socket);

  static void* ndn_thread1(void* val);
  static void* ndn_thread2(void* val);

  // When this process was started as a connection process: runs it and never returns.
  // Otherwise returns at once.
  static void run_if_connection_process(const ServerOptions& options);

  // Largest client message taken as a client prefix.
  static constexpr int kAcceptBufSize = 1000;
  // One receive from the target, written as one message: fits whole in an empty ring.
  static constexpr int kRelayBufSize = 7290880;

private:
  // In a connection process: the steps from the connection socket to the end. Never returns.
  [[noreturn]] void run_connection(const std::string& new_prefix, const std::string& client_prefix);

  // Environment that carries a connection's prefixes into its process.
  static constexpr const char* kEnvConnPrefix = "NDNSOCKS_CONNECTION_PREFIX";
  static constexpr const char* kEnvClientPrefix = "NDNSOCKS_CLIENT_PREFIX";
  static constexpr const char* kEnvServerPid = "NDNSOCKS_SERVER_PID";
  static constexpr const char* kEnvClientHello = "NDNSOCKS_CLIENT_HELLO";

  [[maybe_unused]] int sockfd;              // kept for layout; unused
  [[maybe_unused]] sockaddr_in serv_addr;   // kept for layout; unused
  [[maybe_unused]] int port;                // set, never read
  uint8_t socks_vision;
  uint8_t ui0;
  uint8_t ui5;
  // The rendezvous socket; none in the connection role.
  std::unique_ptr<Ndn_socket> mndn_socket;
  std::string listen_prefix;
  std::string base_listen_prefix;
  uint32_t p_port_seq;
  ServerOptions options;
  // The server role: its connection processes at once. The connection role: the server's pid.
  std::unique_ptr<ConnectionCap> m_cap;
  pid_t m_serverPid = 0;
  // The hello of the rendezvous being served (hex; empty: none), from the rendezvous loop to
  // the connection process.
  std::string m_helloHex;
};
