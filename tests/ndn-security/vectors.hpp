// Reads the byte-exact wire vectors (made with ndn-cxx) at test time.
#pragma once
#include "ndn/block.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace testvec {

// Loads named test vectors from a text file and converts between hex text and bytes. all() parses
// the file on first use and keeps the result for the whole run; wireOf() looks up a vector and
// decodes its hex, and blockOf() wraps those bytes in a Block. Lookup problems are recorded as
// test failures while an empty result is still returned, so callers carry on.
struct Vector {
  std::map<std::string, std::string> fields;   // "hex", "uri", "signature-value", ... (first line wins)
  std::string get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};

inline const std::map<std::string, Vector>& all() {
  static const std::map<std::string, Vector> vectors = [] {
    std::map<std::string, Vector> out;
    std::ifstream in(NDN_VECTORS_FILE);
    std::string line, current;
    while (std::getline(in, line)) {
      // A header such as "## cr-403: note" opens the vector "cr-403"; without a colon the rest of
      // the line is the id.
      if (line.rfind("## ", 0) == 0) {
        size_t colon = line.find(':');
        current = line.substr(3, colon == std::string::npos ? std::string::npos : colon - 3);
        out[current];
        continue;
      }
      if (current.empty() || line.empty() || line[0] == '#')
        continue;
      size_t colon = line.find(": ");
      if (colon == std::string::npos)
        continue;
      std::string key = line.substr(0, colon);
      std::string value = line.substr(colon + 2);
      // emplace leaves an existing key untouched, which is what makes the first line win.
      out[current].fields.emplace(key, value);
    }
    return out;
  }();
  return vectors;
}

inline ndn::Buffer fromHex(const std::string& hex) {
  ndn::Buffer out;
  // Holds the pending high digit, or -1 between bytes: "6" then "8" gives 6 * 16 + 8 = 0x68.
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                           : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0)
      continue;   // separators
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}
inline std::string toHex(const ndn::Buffer& b) { return toHex(b.data(), b.size()); }
inline std::string toHex(const ndn::Block& b) { return toHex(b.wire(), b.size()); }

// The wire bytes of a vector; fails the test when the vector or its hex is missing.
inline ndn::Buffer wireOf(const std::string& id, const std::string& key = "hex") {
  auto it = all().find(id);
  if (it == all().end() || it->second.get(key).empty()) {
    ADD_FAILURE() << "vector " << id << " has no '" << key << "' in " << NDN_VECTORS_FILE;
    return ndn::Buffer();
  }
  // Without a space, find returns npos and substr keeps the whole value.
  std::string value = it->second.get(key);
  return fromHex(value.substr(0, value.find(' ')));   // notes may follow the bytes
}

inline ndn::Block blockOf(const std::string& id) {
  ndn::Buffer b = wireOf(id);
  ndn::Block blk;
  ndn::Status st = ndn::Block::fromBuffer(b.data(), b.size(), blk);
  EXPECT_TRUE(st.ok()) << id << ": " << st.message();
  return blk;
}

} // namespace testvec
