// Cost of signing one segment (8012 bytes of content, as the stream socket sends them).
#include "ndn/mgmt/command-interest.hpp"
#include "ndn/security/crypto.hpp"
#include "ndn/security/key-chain.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace ndn;

namespace {

Data makeSegment(uint64_t seq) {
  // The content is built once and shared by all segments; only the last name component changes,
  // which is enough to give each one a different signed portion.
  static const Buffer content = [] {
    Buffer b(8012);
    for (size_t k = 0; k < b.size(); ++k)
      b[k] = static_cast<uint8_t>(k % 251);
    return b;
  }();
  Data d(Name("/aaa/nfd/vpn/server0/17000000000").append(std::to_string(seq)));
  d.setContent(content.data(), content.size());
  return d;
}

// A key chain with a fresh EC P-256 key in a scratch directory.
std::unique_ptr<KeyChain> ecdsaKeyChain() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/ndnsec-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string pem = dir + "/bench.pem";
  std::unique_ptr<KeyChain> kc;
  // The key is loaded into kc here, before the scratch files are removed below.
  if (!KeyChain::generateKeyFile(pem, Name("/bench/KEY/1")) || !KeyChain::fromKeyFile(pem, Name("/bench/KEY/1"), kc))
    std::abort();
  ::unlink(pem.c_str());
  ::unlink(KeyChain::keyNamePath(pem).c_str());
  ::rmdir(dir.c_str());
  return kc;
}

void signSegment(benchmark::State& state, KeyChain& kc, const SigningInfo& info) {
  uint64_t seq = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // Building the segment is left out of the timing; signing and encoding are in it.
    state.PauseTiming();
    Data d = makeSegment(seq++);
    state.ResumeTiming();
    if (!kc.sign(d, info))
      state.SkipWithError("sign failed");
    // Signing is only useful once the packet is on the wire.
    bytes += d.wireEncode().size();
    benchmark::DoNotOptimize(bytes);
  }
  // The byte rate counts content only, while packet_bytes is the mean size of the whole encoded
  // packet, with name and signature.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8012);
  state.counters["packet_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_SignSegmentDigestSha256(benchmark::State& state) {
  // HOME has to change before the constructor runs. The change holds for the whole process, so key
  // chains built by later benchmarks see it as well.
  static KeyChain* kc = [] {
    ::setenv("HOME", "/nonexistent-ndnsec-bench", 1);   // no default key
    return new KeyChain;
  }();
  signSegment(state, *kc, SigningInfo::sha256());
}

void BM_SignSegmentEcdsa(benchmark::State& state) {
  // Static, so repeated calls of this function reuse one key and do not generate another.
  static std::unique_ptr<KeyChain> kc = ecdsaKeyChain();
  signSegment(state, *kc, kc->getDefaultSigningInfo());
}

void BM_VerifySegmentEcdsa(benchmark::State& state) {
  static std::unique_ptr<KeyChain> kc = ecdsaKeyChain();
  Data d = makeSegment(1);
  kc->sign(d);
  Buffer wire = d.wireEncode().wireBuffer();
  Data received;
  // Verification runs on a packet decoded from its wire form, as a receiver would hold it, and not
  // on the object that was signed.
  Data::decode(wire.data(), wire.size(), received);
  for (auto _ : state)
    benchmark::DoNotOptimize(kc->verify(received));
}

// The floor for DigestSha256 signing: one SHA-256 over as many bytes as a segment's signed portion.
void BM_Sha256OfSignedPortion(benchmark::State& state) {
  Data d = makeSegment(1);
  // The signed portion of a Data includes its SignatureInfo, so this must be set before the
  // portion is extracted.
  d.setSignatureInfo(SignatureInfo(tlv::DigestSha256));
  Buffer portion = d.extractSignedPortion();
  for (auto _ : state)
    benchmark::DoNotOptimize(security::crypto::sha256(portion.data(), portion.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(portion.size()));
}

void BM_MakeCommandInterest(benchmark::State& state) {
  KeyChain kc;
  nfd::ControlParameters cp;
  cp.name = Name("/aaa/nfd/vpn/server_base");
  cp.flags = 1;
  for (auto _ : state) {
    // A fresh Interest per iteration makes each pass pay for building, signing and encoding the
    // whole command.
    Interest i;
    nfd::makeCommandInterest("rib", "register", cp, kc, SigningInfo(), i);
    benchmark::DoNotOptimize(i.wireEncode().size());
  }
}

} // namespace

// Benchmarks run in the order of registration, so the bare hash comes first as the figure to
// compare the signing results with.
BENCHMARK(BM_Sha256OfSignedPortion);
BENCHMARK(BM_SignSegmentDigestSha256);
BENCHMARK(BM_SignSegmentEcdsa);
BENCHMARK(BM_VerifySegmentEcdsa);
BENCHMARK(BM_MakeCommandInterest);
BENCHMARK_MAIN();
