// Encoding and strict-order decoding of the fields inside management records (FaceStatus,
// FibEntry, ...). Records are written field after field into a Buffer; a FieldReader walks the
// sub-elements of a parsed record in the one order the record allows, the way ndn-cxx reads
// them: a required field not at the current position is an error, an absent optional one is
// skipped. Plain functions and a value type; no shared state.
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ndn {
namespace nfd {

namespace tlv {
// Record fields of the status datasets, not in ndn/tlv.hpp.
enum : uint32_t {
  NfdVersion = 128,
  StartTimestamp = 129,
  CurrentTimestamp = 130,
  NNameTreeEntries = 131,
  NFibEntries = 132,
  NPitEntries = 133,
  NMeasurementsEntries = 134,
  NCsEntries = 135,
  NInInterests = 144,
  NInData = 145,
  NOutInterests = 146,
  NOutData = 147,
  NInBytes = 148,
  NOutBytes = 149,
  NInNacks = 151,
  NOutNacks = 152,
  NSatisfiedInterests = 153,
  NUnsatisfiedInterests = 154,
  FaceStatus = 128,
  UriScheme = 131,
  FaceScope = 132,
  LinkType = 134,
  ChannelStatus = 130,
  FaceQueryFilter = 150,
  FibEntry = 128,
  NextHopRecord = 129,
  RibEntry = 128,
  Route = 129,
  CsInfo = 128,
  NHits = 129,
  NMisses = 130,
  StrategyChoice = 128,
};
} // namespace tlv

namespace fields {
void appendNumber(Buffer& out, uint32_t type, uint64_t value);
void appendOptNumber(Buffer& out, uint32_t type, const std::optional<uint64_t>& value);
void appendString(Buffer& out, uint32_t type, const std::string& value);
void appendName(Buffer& out, const Name& name);
// TYPE, LENGTH and the given value bytes.
void appendElement(Buffer& out, uint32_t type, const Buffer& value);
// Splits bytes into back-to-back TLV elements; any trailing garbage is an error.
Status splitElements(const uint8_t* bytes, size_t size, std::vector<Block>& out);
} // namespace fields

class FieldReader {
public:
  // `record` names the record in error messages ("FaceStatus").
  FieldReader(const std::vector<Block>& elements, const char* record) : el_(elements), record_(record) {}

  Status number(uint32_t type, const char* field, uint64_t& out);
  Status optNumber(uint32_t type, const char* field, std::optional<uint64_t>& out);
  Status string(uint32_t type, const char* field, std::string& out);
  Status name(const char* field, Name& out);
  // The element at the current position, or nullptr at the end.
  const Block* peek() const { return pos_ < el_.size() ? &el_[pos_] : nullptr; }
  void skip() { ++pos_; }
  bool atEnd() const { return pos_ >= el_.size(); }
  Status missing(const char* field) const;

private:
  const std::vector<Block>& el_;
  const char* record_;
  size_t pos_ = 0;
};

// Parses `block` as a record of the given type and hands back its sub-elements.
Status openRecord(const Block& block, uint32_t type, const char* record);

} // namespace nfd
} // namespace ndn
