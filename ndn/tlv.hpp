// TLV type numbers of the NDN packet format v0.3, NDNLPv2 and the management protocol.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ndn {

constexpr size_t MAX_NDN_PACKET_SIZE = 8800;

namespace tlv {
// These numbers go on the wire, so they must not change. The enum is unscoped so that a name
// compares directly with the uint64_t type of a rawtlv::Element. From 32 up, parity matters:
// CanBePrefix (33) is critical, HopLimit (34) is not.
enum : uint32_t {
  ImplicitSha256DigestComponent = 1,
  ParametersSha256DigestComponent = 2,
  Interest = 5,
  Data = 6,
  Name = 7,
  GenericNameComponent = 8,
  Nonce = 10,
  InterestLifetime = 12,
  MustBeFresh = 18,
  MetaInfo = 20,
  Content = 21,
  SignatureInfo = 22,
  SignatureValue = 23,
  ContentType = 24,
  FreshnessPeriod = 25,
  FinalBlockId = 26,
  SignatureType = 27,
  KeyLocator = 28,
  KeyDigest = 29,
  ForwardingHint = 30,
  CanBePrefix = 33,
  HopLimit = 34,
  ApplicationParameters = 36,
  SignatureNonce = 38,
  SignatureTime = 40,
  SignatureSeqNum = 42,
  InterestSignatureInfo = 44,
  InterestSignatureValue = 46,
  KeywordNameComponent = 32,
  SegmentNameComponent = 50,
  ByteOffsetNameComponent = 52,
  VersionNameComponent = 54,
  TimestampNameComponent = 56,
  SequenceNumNameComponent = 58,
};

// A type is critical when it is <= 31 or odd (the evolvability rule).
inline bool isCriticalType(uint32_t type) { return type <= 31 || (type & 1) == 1; }

// Values carried inside a SignatureType element, not element types. DigestSha256 is 0, which is
// also the default of SigInfoFields::type.
enum SignatureTypeValue : uint32_t {
  DigestSha256 = 0,
  SignatureSha256WithRsa = 1,
  SignatureSha256WithEcdsa = 3,
};
} // namespace tlv

namespace lp {
namespace tlv {
// Types from 253 up need the longer number form: Nack (800) is the bytes 253, 3, 32, since 3 * 256
// + 32 = 800.
enum : uint32_t {
  LpPacket = 100,
  Fragment = 80,
  Sequence = 81,
  FragIndex = 82,
  FragCount = 83,
  PitToken = 98,
  Nack = 800,
  NackReason = 801,
  IncomingFaceId = 812,
  NextHopFaceId = 816,
  CachePolicy = 820,
  CachePolicyType = 821,
  CongestionMark = 832,
  Ack = 836,
  TxSequence = 840,
  NonDiscovery = 844,
  PrefixAnnouncement = 848,
};
} // namespace tlv
} // namespace lp

namespace nfd {
namespace tlv {
// Inside namespace nfd a plain tlv:: means this one, so packet types need ndn::tlv:: there.
enum : uint32_t {
  ControlParameters = 104,
  FaceId = 105,
  Cost = 106,
  Strategy = 107,
  Flags = 108,
  ExpirationPeriod = 109,
  Origin = 111,
  Mask = 112,
  Uri = 114,
  LocalUri = 129,
  Capacity = 131,
  Count = 132,
  FacePersistency = 133,
  ControlResponse = 101,
  StatusCode = 102,
  StatusText = 103,
};
} // namespace tlv
// Bits to be combined: 1 | 2 = 3 sets both, so a new flag needs an unused power of two.
enum RouteFlags : uint64_t { ROUTE_FLAG_CHILD_INHERIT = 1, ROUTE_FLAG_CAPTURE = 2 };
} // namespace nfd

} // namespace ndn
