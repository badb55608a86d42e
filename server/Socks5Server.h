// Socks5Server: the server end of the SOCKS5-over-NDN tunnel.
// One rendezvous socket on <prefix>_base; each client prefix read from it gets a connection
// process with its own socket on <prefix><n>, which runs the SOCKS5 handshake and two relay
// threads between that socket and the TCP connection to the target. Once clients come, the
// process of the next connection number is started ahead as a spare (spare_connection.hpp).
#pragma once
#include "server/connection_cap.hpp"
#include "server/options.hpp"
#include "varnel/ndn_socket.hpp"

#include <netinet/in.h>

#include <cstdint>
#include <deque>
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

  // first: the greeting's first byte when it was read already (-1: none).
  int ndn_negotShake(Ndn_socket& ndn_socket, int first = -1);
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
  // A spare (spare_channel >= 0) gets its client prefix from the server once it is registered.
  [[noreturn]] void run_connection(const std::string& new_prefix, std::string client_prefix, int spare_channel = -1);
  // Forks a connection process for new_prefix: for client_prefix, or a spare that waits on
  // spare_channel (then client_prefix is unused; server_end is the server's end of that
  // channel). A failed fork is retried (with a trace line) when retry is set; without, -1 is
  // returned. The child's pid otherwise. A process for a client execs a fresh image; a spare
  // goes on as a copy of this pre-initialised server (sharing its pages) when the fork found
  // every face thread parked, and execs otherwise.
  pid_t start_connection_process(const std::string& new_prefix, const std::string& client_prefix, int spare_channel,
                                 bool retry, int server_end);
  // In a forked spare: whether it may go on as a copy; if so, what belongs to the server is let go.
  bool go_on_as_copy(const std::string& number, int server_end);
  // Starts spares for the next connection numbers, up to options.spare_connections of them,
  // while slots are free; quietly fewer otherwise.
  void make_spares();
  // Starts the spare for connection number n; false when no slot is free or it cannot start.
  bool make_spare(uint32_t n);
  // Hands client_prefix to the spare of connection n; false when there is none or it is gone.
  bool use_spare(uint32_t n, const std::string& client_prefix);

  // Environment that carries a connection's prefixes into its process.
  static constexpr const char* kEnvConnPrefix = "NDNSOCKS_CONNECTION_PREFIX";
  static constexpr const char* kEnvClientPrefix = "NDNSOCKS_CLIENT_PREFIX";
  static constexpr const char* kEnvServerPid = "NDNSOCKS_SERVER_PID";
  static constexpr const char* kEnvSpareChannel = "NDNSOCKS_SPARE_CHANNEL";
  static constexpr const char* kEnvClientHello = "NDNSOCKS_CLIENT_HELLO";
  static constexpr const char* kEnvAhead = "NDNSOCKS_AHEAD";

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
  // The server role: the spares, for consecutive connection numbers from p_port_seq on.
  struct Spare {
    uint32_t number;
    int channel;  // the server's end of the spare's channel
    pid_t pid;
  };
  // Ends and reaps the spares: before the server exits, so that none outlives it.
  void end_spares();
  std::deque<Spare> m_spares;
  // The hello of the rendezvous being served (hex; empty: none), from the rendezvous loop to
  // the connection process.
  std::string m_helloHex;
  // The rendezvous being served was made ahead of its application (rendezvous_ahead.hpp).
  bool m_ahead = false;
  // Paired ahead, the client answers the application's greeting itself and drops the server's
  // method reply: that reply goes with the CONNECT reply, in one message instead of two.
  bool m_holdMethodReply = false;
  bool m_methodReplyHeld = false;
  // Writes one handshake reply, after the method reply when that is held; -1 when the write failed.
  int write_reply(Ndn_socket& ndn_socket, const uint8_t* reply, int len);
  void write_failure_reply(Ndn_socket& ndn_socket, uint8_t code);
  // A held method reply that no CONNECT reply took goes on its own (before an end of stream).
  void flush_method_reply(Ndn_socket& ndn_socket);
};
