// lp::Nack: a negative acknowledgement of an Interest, carried in an NDNLPv2 LpPacket.
#pragma once
#include "ndn/interest.hpp"

namespace ndn {
namespace lp {

enum class NackReason : uint64_t { NONE = 0, CONGESTION = 50, DUPLICATE = 100, NO_ROUTE = 150 };
std::ostream& operator<<(std::ostream& os, NackReason r);
// Less severe first: the order a forwarder uses when combining upstream Nacks.
bool isLessSevere(NackReason a, NackReason b);

class NackHeader {
public:
  NackHeader() = default;
  explicit NackHeader(NackReason r) : m_reason(r) {}
  NackReason getReason() const { return m_reason; }
  NackHeader& setReason(NackReason r) { m_reason = r; return *this; }
private:
  NackReason m_reason = NackReason::NONE;
};

class Nack {
public:
  Nack() = default;
  explicit Nack(const Interest& interest) : m_interest(interest) {}
  Nack(const Interest& interest, NackReason reason) : m_interest(interest), m_header(reason) {}

  const Interest& getInterest() const { return m_interest; }
  const NackHeader& getHeader() const { return m_header; }
  NackReason getReason() const { return m_header.getReason(); }
  Nack& setReason(NackReason r) { m_header.setReason(r); return *this; }
  Nack& setHeader(const NackHeader& h) { m_header = h; return *this; }

private:
  Interest m_interest;
  NackHeader m_header;
};

} // namespace lp
} // namespace ndn
