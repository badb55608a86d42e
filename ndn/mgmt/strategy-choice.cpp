/*
 * Encodes and decodes a record made of a prefix Name followed by a Strategy element that wraps a
 * second Name. The extra level means that decoding takes two readers, one for the record and one
 * inside Strategy.
 */
#include "ndn/mgmt/strategy-choice.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/mgmt/tlv-fields.hpp"

namespace ndn {
namespace nfd {

void StrategyChoice::encodeTo(Buffer& out) const
{
  Buffer v;
  fields::appendName(v, prefix);
  Buffer s;
  fields::appendName(s, strategy);
  fields::appendElement(v, tlv::Strategy, s);
  fields::appendElement(out, tlv::StrategyChoice, v);
}

Status StrategyChoice::decode(const Block& block, StrategyChoice& out)
{
  Status st = openRecord(block, tlv::StrategyChoice, "StrategyChoice");
  if (!st)
    return st;
  FieldReader r(block.elements(), "StrategyChoice");
  StrategyChoice c;
  if (!(st = r.name("Name", c.prefix)))
    return st;
  const Block* s = r.peek();
  if (s == nullptr || s->type() != tlv::Strategy)
    return r.missing("Strategy");
  // The inner elements must be parsed before the second FieldReader can walk them.
  if (!(st = s->parse()))
    return Status::malformed("StrategyChoice Strategy: " + st.message());
  FieldReader inner(s->elements(), "StrategyChoice Strategy");
  if (!(st = inner.name("Name", c.strategy)))
    return st;
  // Reached only when both names decoded, so a failure leaves out unchanged.
  out = std::move(c);
  return Status::OK();
}

} // namespace nfd
} // namespace ndn
