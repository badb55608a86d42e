// DataEncoder: lays out signed Data packets under one name prefix in one pass, into one buffer.
//
// The prefix is encoded once; each packet's bytes (Name, MetaInfo, Content, SignatureInfo,
// SignatureValue) are written once into a buffer of exactly the packet's size, the signer signs
// the portion where it lies, and the result is a Block owning that buffer, which Face::put(Block)
// queues without a copy. The bytes equal Data::wireEncode's for a Data with the same Name,
// FreshnessPeriod, Content and SignatureInfo (MetaInfo is always present, as there).
// An encoder is immutable after construction and may be shared; the signer is the caller's.
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"
#include "ndn/security/portion-signer.hpp"
#include "ndn/status.hpp"
#include "ndn/time.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace ndn {

// Bytes the caller owns for the duration of one call.
struct ByteRange {
  const uint8_t* data;
  size_t size;
};

class DataEncoder {
public:
  explicit DataEncoder(const Name& prefix, time::milliseconds freshness = time::milliseconds(0));

  // One Data named prefix + the GenericNameComponent `last`, whose Content is the ranges joined.
  // TooLarge beyond MAX_NDN_PACKET_SIZE; IoError when signing failed. out is set only on OK.
  Status encode(const std::string& last, std::initializer_list<ByteRange> content, security::PortionSigner& signer,
                Block& out) const;
  // The same, named by the prefix alone.
  Status encode(std::initializer_list<ByteRange> content, security::PortionSigner& signer, Block& out) const;

  // Writes a Content value of exactly the announced size at out (an encrypter, say); name is
  // the packet's whole Name element as encoded, which such content may be bound to. False: the
  // packet is not made.
  using ContentWriter = std::function<bool(ByteRange name, uint8_t* out)>;
  // One Data named prefix + `last` whose Content value, contentSize bytes, write puts in place.
  // IoError when write or signing failed.
  Status encode(const std::string& last, size_t contentSize, const ContentWriter& write,
                security::PortionSigner& signer, Block& out) const;

private:
  // Content from the ranges, or (write set) from write.
  Status encode(const std::string* last, std::initializer_list<ByteRange> content, size_t contentSize,
                const ContentWriter* write, security::PortionSigner& signer, Block& out) const;

  Buffer m_prefix;   // the prefix's components as encoded (the Name's value)
  Buffer m_meta;     // the whole MetaInfo element
};

} // namespace ndn
