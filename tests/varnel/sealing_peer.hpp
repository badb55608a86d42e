// A raw writer for the keyed socket tests: it seals segments with a channel, answers the
// fetches of those it offers (and counts them), and signs its announcements with the same
// channel. Its RawPeer's face thread runs the handler; offer and announce are for any thread.
#pragma once
#include "socket_helpers.hpp"

#include "varnel/secure/channel.hpp"

#include <atomic>
#include <map>

namespace socktest {

struct SealingPeer {
  RawPeer peer;
  std::shared_ptr<const secure::Channel> ch;
  std::mutex m;
  std::map<std::string, ndn::Data> segments;   // by name
  std::atomic<int> fetches{0};

  explicit SealingPeer(std::shared_ptr<const secure::Channel> c) : ch(std::move(c)) {}

  bool serve(const std::string& prefix)
  {
    return peer.listen(prefix, [this](const ndn::Interest& i) {
      ndn::Data d;
      {
        std::lock_guard<std::mutex> lk(m);
        auto it = segments.find(i.getName().toUri());
        if (it == segments.end())
          return;
        d = it->second;
      }
      ++fetches;
      peer.face.put(d);
    });
  }
  ndn::Data seal(const std::string& name, const std::string& content)
  {
    ndn::Data d{ndn::Name(name)};
    EXPECT_TRUE(ch->seal(d, reinterpret_cast<const uint8_t*>(content.data()), content.size()).ok());
    return d;
  }
  void offer(const ndn::Data& d)
  {
    std::lock_guard<std::mutex> lk(m);
    segments[d.getName().toUri()] = d;
  }
  void announce(const std::string& name, const std::string& text)
  {
    ndn::Interest i{ndn::Name(name), 1000ms};
    i.setMustBeFresh(true);
    std::string v = RawPeer::rangeBlock(text);
    i.setParameters(reinterpret_cast<const uint8_t*>(v.data()), v.size());
    EXPECT_TRUE(ch->sign(i).ok());
    peer.express(i);
  }
};

} // namespace socktest
