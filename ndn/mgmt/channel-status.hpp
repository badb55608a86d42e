// ChannelStatus (type 130): one listening channel of the faces/channels dataset. A value type.
#pragma once
#include "ndn/block.hpp"

#include <string>

namespace ndn {
namespace nfd {

struct ChannelStatus {
  std::string localUri;

  void encodeTo(Buffer& out) const;
  static Status decode(const Block& block, ChannelStatus& out);
};

} // namespace nfd
} // namespace ndn
