// Packet-layer speed on the tunnel's hot path: a Data with 8012 bytes of Content (one full
// segment), and Name parsing from text.
#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/lp/packet.hpp"
#include "ndn/util/sha256.hpp"

#include <benchmark/benchmark.h>

using namespace ndn;

namespace {

Buffer segmentBytes() {
  Buffer c(8012);
  for (size_t k = 0; k < c.size(); ++k) c[k] = static_cast<uint8_t>(k % 251);
  return c;
}

const Name kSegmentName("/aaa/nfd/vpn/server0/17000000000/1");

Data signedSegment(const Buffer& content) {
  Data d(kSegmentName);
  d.setContent(content.data(), content.size());
  d.setSignatureInfo(SignatureInfo(tlv::DigestSha256));
  d.setSignatureValue(util::sha256(d.extractSignedPortion()));
  return d;
}

// Build, fill and encode, with a fixed signature value: the codec alone.
void BM_DataEncode8012(benchmark::State& state) {
  Buffer content = segmentBytes();
  Buffer sig(32, 0x5a);
  for (auto _ : state) {
    Data d(kSegmentName);
    d.setContent(content.data(), content.size());
    d.setSignatureValue(sig);
    benchmark::DoNotOptimize(d.wireEncode().wire());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_DataEncode8012);

// What a producer does per segment: encode and sign with DigestSha256.
void BM_DataEncodeSignSha256_8012(benchmark::State& state) {
  Buffer content = segmentBytes();
  for (auto _ : state) {
    Data d = signedSegment(content);
    benchmark::DoNotOptimize(d.wireEncode().wire());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_DataEncodeSignSha256_8012);

// Decoding from bytes read off a socket (one copy into a shared buffer, then no more).
void BM_DataDecodeFromBytes8012(benchmark::State& state) {
  Data d = signedSegment(segmentBytes());
  Buffer wire = d.wireEncode().wireBuffer();
  for (auto _ : state) {
    Block b;
    Status st = Block::fromBuffer(wire.data(), wire.size(), b);
    Data out;
    st = Data::decode(b, out);
    benchmark::DoNotOptimize(out.getContent().value());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_DataDecodeFromBytes8012);

// Decoding a packet already held in a shared buffer: no copy of the Content.
void BM_DataDecodeShared8012(benchmark::State& state) {
  Data d = signedSegment(segmentBytes());
  auto wire = std::make_shared<const Buffer>(d.wireEncode().wireBuffer());
  for (auto _ : state) {
    Block b;
    Status st = Block::fromBuffer(wire, 0, b);
    Data out;
    st = Data::decode(b, out);
    benchmark::DoNotOptimize(out.getContent().value());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire->size()));
}
BENCHMARK(BM_DataDecodeShared8012);

// The same through decodeNetPacket, as a face receives it.
void BM_NetPacketDecodeShared8012(benchmark::State& state) {
  Data d = signedSegment(segmentBytes());
  auto wire = std::make_shared<const Buffer>(d.wireEncode().wireBuffer());
  for (auto _ : state) {
    Block b;
    Status st = Block::fromBuffer(wire, 0, b);
    lp::NetPacket np;
    st = lp::decodeNetPacket(b, np);
    benchmark::DoNotOptimize(np.data.getContent().value());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire->size()));
}
BENCHMARK(BM_NetPacketDecodeShared8012);

void BM_NameParse(benchmark::State& state) {
  const std::string uri = "/aaa/nfd/vpn/server0/17000000000/1";
  for (auto _ : state) {
    Name n(uri);
    benchmark::DoNotOptimize(n.size());
  }
}
BENCHMARK(BM_NameParse);

void BM_NameParseTypedAndEscaped(benchmark::State& state) {
  const std::string uri = "/localhost/nfd/rib/register/h%21%07%1C%08%03aaa%08%03nfd%08%03vpn/v=1700000000000/seg=42";
  for (auto _ : state) {
    Name n(uri);
    benchmark::DoNotOptimize(n.size());
  }
}
BENCHMARK(BM_NameParseTypedAndEscaped);

void BM_NameToUri(benchmark::State& state) {
  Name n("/aaa/nfd/vpn/server0/17000000000/1");
  for (auto _ : state) benchmark::DoNotOptimize(n.toUri());
}
BENCHMARK(BM_NameToUri);

void BM_InterestEncodeDecode(benchmark::State& state) {
  Name name("/aaa/nfd/vpn/server0/17000000000/1");
  for (auto _ : state) {
    Interest i(name, time::milliseconds(1000));
    const Block& w = i.wireEncode();
    Interest back;
    Status st = Interest::decode(w, back);
    benchmark::DoNotOptimize(back.getNonce());
  }
}
BENCHMARK(BM_InterestEncodeDecode);

} // namespace

BENCHMARK_MAIN();
