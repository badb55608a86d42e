// A separate process that registers a prefix, as each connection process of the server does.
//   register_peer <transport-uri> register <prefix> <barrier-fd>
//     connects, prints "ready", waits until the barrier pipe is closed, registers, prints "ok"
//     or "fail <reason>".
//   register_peer <transport-uri> stamp-ahead <prefix> <milliseconds>
//     sends one DigestSha256 rib/register whose SignatureTime is that far in the future (no
//     retry), prints the status code.
#include "ndn/face.hpp"
#include "ndn/mgmt/command-interest.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace ndn;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: register_peer <uri> register|stamp-ahead <prefix> <fd|ms>\n");
    return 2;
  }
  std::string uri = argv[1], mode = argv[2], prefix = argv[3];
  Face face(uri);
  Status st = face.connect();
  if (!st) {
    std::printf("fail %s\n", st.message().c_str());
    return 1;
  }
  int rc = 1;
  if (mode == "register") {
    int barrier = std::atoi(argv[4]);
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(barrier, &c, 1) > 0) {
    }
    face.setInterestFilter(
        InterestFilter(Name(prefix)), [](const InterestFilter&, const Interest&) {},
        [&](const Name&) {
          std::printf("ok\n");
          rc = 0;
          face.shutdown();
        },
        [&](const Name&, const std::string& reason) {
          std::printf("fail %s\n", reason.c_str());
          face.shutdown();
        });
  } else if (mode == "stamp-ahead") {
    KeyChain keyChain;
    nfd::ControlParameters params;
    params.name = Name(prefix);
    params.flags = 1;
    Interest cmd;
    uint64_t ahead = std::strtoull(argv[4], nullptr, 10);
    st = nfd::makeCommandInterest("rib", "register", params, keyChain, SigningInfo::sha256(), cmd,
                                  time::toUnixTimestampMs(time::system_clock::now()) + ahead);
    if (!st) {
      std::printf("fail %s\n", st.message().c_str());
      return 1;
    }
    face.expressInterest(
        cmd,
        [&](const Interest&, const Data& data) {
          Block resp;
          nfd::ControlResponse cr;
          if (Block::fromBuffer(data.getContent().value(), data.getContent().value_size(), resp) &&
              nfd::ControlResponse::decode(resp, cr)) {
            std::printf("%u\n", cr.statusCode);
            rc = cr.statusCode == 200 ? 0 : 1;
          }
          face.shutdown();
        },
        [&](const Interest&, const lp::Nack&) {
          std::printf("fail nack\n");
          face.shutdown();
        },
        [&](const Interest&) {
          std::printf("fail timeout\n");
          face.shutdown();
        });
  } else {
    return 2;
  }
  face.processEvents(time::milliseconds(20000), false);
  std::fflush(stdout);
  return rc;
}
