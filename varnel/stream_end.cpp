/*
 * Turns stream endings into trace text and an abort test, and builds and reads the signal
 * Interests. The three builders differ only in name suffix and block type and share one helper; on
 * the receiving side the type is peeked first, then the block is parsed for its text, which can be
 * tested against the receiver's destination.
 */
#include "varnel/stream_end.hpp"

#include "ndn/block.hpp"

#include <chrono>

const char* stream_end_text(StreamEnd e)
{
  switch (e) {
  case StreamEnd::Open: return "open";
  case StreamEnd::EndOfStream: return "end of stream";
  case StreamEnd::Reset: return "reset by the peer";
  case StreamEnd::PeerGone: return "peer gone (its prefix is no longer routed)";
  case StreamEnd::FetchFailed: return "a fetch of the peer's segments gave up";
  case StreamEnd::LinkLost: return "the link to the forwarder broke";
  case StreamEnd::Refused: return "the prefix registration was refused";
  case StreamEnd::Closed: return "closed here";
  }
  return "?";
}

// Defined by exclusion, so an enumerator added later counts as an abort unless it is listed here.
bool stream_end_is_abort(StreamEnd e) { return e != StreamEnd::Open && e != StreamEnd::EndOfStream; }

namespace stream_signal {
namespace {

ndn::Interest makeSignal(const std::string& name, uint32_t type, const std::string& base)
{
  ndn::Name n;
  // A name that does not parse yields a default-constructed Interest, with no other sign of
  // failure to the caller.
  if (!ndn::Name::fromUri(name, n).ok())
    return ndn::Interest();
  ndn::Interest i(n);
  i.setInterestLifetime(std::chrono::milliseconds(1000));
  i.setMustBeFresh(true);
  i.setParameters(ndn::encoding::makeBinaryBlock(type, base.data(), base.size()));
  return i;
}

bool valueBlock(const ndn::Interest& interest, ndn::Block& out)
{
  if (!interest.hasParameters())
    return false;
  const ndn::Block& p = interest.getParameters();
  if (p.value_size() == 0)
    return false;
  return ndn::Block::fromBuffer(p.value(), p.value_size(), out).ok();
}

} // namespace

ndn::Interest makeReset(const std::string& daddr, const std::string& stamp, const std::string& base)
{
  return makeSignal(daddr + "/" + stamp + "/reset", RESET_TYPE, base);
}

ndn::Interest makeProbe(const std::string& daddr, const std::string& stamp, const std::string& base, uint64_t n)
{
  return makeSignal(daddr + "/" + stamp + "/probe/" + std::to_string(n), PROBE_TYPE, base);
}

ndn::Interest makeDone(const std::string& daddr, const std::string& stamp, const std::string& base)
{
  return makeSignal(daddr + "/" + stamp + "/done", DONE_TYPE, base);
}

uint32_t parameterType(const ndn::Interest& interest)
{
  if (!interest.hasParameters() || interest.getParameters().value_size() == 0)
    return 0;
  // One byte is enough because TLV types below 253 are encoded in a single byte; the block itself
  // is not validated here.
  return interest.getParameters().value()[0];
}

bool parameterText(const ndn::Interest& interest, std::string& out)
{
  ndn::Block b;
  if (!valueBlock(interest, b))
    return false;
  // Reached only after a successful parse, so out keeps its old value on failure.
  out = b.valueAsString();
  return true;
}

bool baseIsUnder(const std::string& base, const std::string& daddr)
{
  if (daddr.empty() || base.size() <= daddr.size() || base.compare(0, daddr.size(), daddr) != 0)
    return false;
  // The match must end at a component boundary: for daddr "/a/b", base "/a/b/1/" passes but
  // "/a/bc/" fails, since its character at index 4 is 'c'.
  return daddr.back() == '/' || base[daddr.size()] == '/';
}

} // namespace stream_signal
