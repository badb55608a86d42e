// A peer that sends what no writer of ours would, through the real forwarder: the socket's
// memory stays bounded, the stream fails with read -1, and another connection beside it goes on.
#include "socket_helpers.hpp"

#include <fstream>
#include <iostream>
#include <functional>

using namespace socktest;

namespace {

// Virtual memory of this process in kB: a collector that reserved room for whole messages
// shows here even when the reserved pages were never touched.
long vmSizeKb()
{
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmSize:", 0) == 0)
      return std::stol(line.substr(7));
  return -1;
}

// read() that gives up after t (the socket is then closed so the reader returns).
int readWithin(Ndn_socket& s, char* buf, int n, std::chrono::milliseconds t)
{
  auto f = std::async(std::launch::async, [&] { return s.read(buf, n); });
  if (f.wait_for(t) != std::future_status::ready) {
    ADD_FAILURE() << "read did not return within " << t.count() << " ms";
    s.close();
  }
  return f.get();
}

struct Hostile {
  const char* what;
  bool fails;   // the stream goes past the pool's caps (read -1); otherwise it only waits
  // Publishes under base (ending in "/") and announces to the victim's prefix.
  std::function<void(RawPeer&, const std::string& base, const std::string& victim)> act;
};

} // namespace

TEST(HostilePeer, MemoryStaysBoundedAndOthersGoOn)
{
  const std::string p8000(8000, 'h');
  const Hostile cases[] = {
    {"many out-of-order one-segment messages", true,
     [&](RawPeer& peer, const std::string& base, const std::string& victim) {
       // message 0 never comes; 1..1100 each one segment, fetched by one announcement of 1000
       for (uint32_t seq = 1; seq <= 1100; ++seq)
         peer.putSegment(base + std::to_string(seq), testseg::content(seq, seq, 8000, p8000));
       peer.announce(victim + "/1/1001", base + "1-1001");
       peer.announce(victim + "/1/1101", base + "1001-1101");
     }},
    {"first segments of many huge messages", false,
     [&](RawPeer& peer, const std::string& base, const std::string& victim) {
       // each would reserve 1000 slots of 8000 bytes (2.4 GB in all) if a first segment reserved
       // its message; one announcement each, which the forwarder must carry in time under load
       for (uint32_t k = 0; k < 300; ++k) {
         uint32_t first = 1 + k * 1000;
         peer.putSegment(base + std::to_string(first + 1), testseg::content(first + 1, first, MAX_MESSAGE_LEN, p8000));
         peer.announce(victim + "/1/" + std::to_string(first + 2),
                       base + std::to_string(first + 1) + "-" + std::to_string(first + 2));
       }
     }},
  };
  int n = 0;
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tag = std::to_string(n++);
    std::string victimPrefix = "/t/hp/v" + tag, goodPrefix = "/t/hp/g" + tag, writerPrefix = "/t/hp/w" + tag;
    auto victim = listening(victimPrefix);
    auto good = listening(goodPrefix);
    auto writer = listening(writerPrefix);
    writer->set_daddr(goodPrefix.c_str());
    RawPeer peer;
    ASSERT_TRUE(peer.listen("/t/hp/p" + tag));
    long before = vmSizeKb();

    c.act(peer, "/t/hp/p" + tag + "/1/", victimPrefix);
    char buf[64];
    if (c.fails) {
      EXPECT_EQ(readWithin(*victim, buf, sizeof buf, 20000ms), -1);
    } else {
      // every announced segment fetched (or given up) before memory is looked at
      std::this_thread::sleep_for(3s);
    }
    long grown = vmSizeKb() - before;
    std::cout << c.what << ": virtual memory grew by " << grown << " kB" << std::endl;
    // bounded by the pool's caps (tens of MB), not by what the headers claim (gigabytes)
    EXPECT_LT(grown, 1024 * 1024) << grown << " kB";

    // the connection beside it works
    std::string msg = testseg::pattern(50000, 9);
    writer->write(msg);
    std::string got;
    ASSERT_EQ(readWithin(*good, got), int(msg.size()));
    EXPECT_EQ(got, msg);
  }
}

// A write longer than a reader takes whole arrives whole as a byte stream.
TEST(HostilePeer, LongWriteIsSplitIntoMessagesAReaderTakes)
{
  auto reader = listening("/t/hp/lr");
  auto writer = listening("/t/hp/lw");
  writer->set_daddr("/t/hp/lr");
  std::string msg = testseg::pattern(2 * MAX_MESSAGE_LEN + 12345, 4);
  EXPECT_EQ(writer->write(msg.data(), int(msg.size())), int(msg.size()));
  std::string got;
  std::vector<char> buf(1 << 20);
  while (got.size() < msg.size()) {
    int r = readWithin(*reader, buf.data(), int(buf.size()), 30000ms);
    ASSERT_GT(r, 0) << "after " << got.size() << " bytes";
    got.append(buf.data(), size_t(r));
  }
  EXPECT_TRUE(got == msg) << "stream differs (" << got.size() << " bytes)";
}
