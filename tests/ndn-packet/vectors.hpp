// Reader of the ndn-cxx vector file: '## id: title' then 'key: value' lines.
#pragma once
#include "ndn/block.hpp"

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace testvec {

// Loads the vector file into records of an id and its key/value fields, and converts between hex
// text and bytes for the tests. vectorFile picks the path, loadVectors fills a Vector per heading,
// and callers test has() before get() or word(), because a missing key reads as an empty string.
struct Vector {
  std::string id;
  std::multimap<std::string, std::string> fields;

  bool has(const std::string& k) const { return fields.count(k) > 0; }
  std::string get(const std::string& k) const {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  }
  // The value up to the first space: drops the notes that follow some hex values.
  std::string word(const std::string& k) const {
    std::string v = get(k);
    return v.substr(0, v.find(' '));
  }
};

inline std::string vectorFile() {
  // The environment variable takes precedence over the path compiled in through the macro.
  const char* env = std::getenv("NDN_VECTORS_FILE");
  return env ? env : NDN_VECTORS_FILE;
}

inline std::vector<Vector> loadVectors() {
  std::vector<Vector> out;
  std::ifstream in(vectorFile());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      Vector v;
      // For "## name-x: title" the colon is at 9, and 9 - 3 gives the 6 characters of "name-x".
      v.id = line.substr(3, line.find(':') - 3);
      out.push_back(v);
    } else if (!out.empty() && !line.empty() && line[0] != '#') {
      // Splitting at the first colon followed by a space lets values hold colons of their own;
      // lines without one are skipped.
      size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      out.back().fields.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  return out;
}

inline ndn::Buffer fromHex(const std::string& hex) {
  ndn::Buffer out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) { s.push_back(d[p[i] >> 4]); s.push_back(d[p[i] & 15]); }
  return s;
}
inline std::string toHex(const ndn::Buffer& b) { return toHex(b.data(), b.size()); }
inline std::string toHex(const ndn::Block& b) { return toHex(b.wire(), b.size()); }

inline bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

} // namespace testvec
