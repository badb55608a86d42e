/*
 * Converts NDN names between URI text, TLV elements and an in-memory list of components, and puts
 * them in order. On the way in, Name::fromUri strips scheme, authority and outer slashes and hands
 * each piece to Component::fromEscapedString, while Name::fromBlock hands each sub-element to
 * Component::fromBlock. Both build a local result and assign it at the end, so a failed parse
 * leaves the caller's object as it was. On the way out, toUri applies the reverse of the parsing
 * rules, and wireEncode reuses the element kept in m_wire when there is one. Any code that changes
 * m_components must therefore reset m_wire.
 */
#include "ndn/name.hpp"

#include <cstring>

namespace ndn {
namespace name {

namespace {

// Takes a byte, not a char, so values above 127 fall outside these ASCII ranges and get
// percent-escaped.
bool isUnreserved(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Returns -1 for a non-digit, which callers must test before combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XY becomes one byte; a '%' without two hex digits after it stays as it is.
Buffer unescape(const std::string& s) {
  Buffer out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure both digits exist: in "%41" i is 0 and 2 < 3 holds, so one byte 0x41
    // comes out, while "%4" is copied as two plain characters.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<uint8_t>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<uint8_t>(s[i]));
    }
  }
  return out;
}

// True for an empty value too; applyPeriodRule and appendEscaped both depend on that to treat
// empty like a run of periods.
template <class Bytes>
bool allPeriods(const Bytes& v) {
  for (uint8_t c : v)
    if (c != '.') return false;
  return true;
}

// A value of periods only must carry three extra ones ("..." is the empty value).
Status applyPeriodRule(Buffer& v) {
  if (!allPeriods(v)) return Status::OK();
  // An empty piece also ends here, so a URI with a doubled slash such as "/a//b" is refused.
  if (v.size() < 3) return Status::malformed("Illegal URI (name component cannot be . or ..)");
  v.erase(v.begin(), v.begin() + 3);
  return Status::OK();
}

// The reverse of unescape plus applyPeriodRule: an empty value prints as "..." and a single "." as
// "....", so both read back unchanged. '=' is escaped as %3D, which keeps a generic value from
// being taken for a typed component.
template <class Bytes>
void appendEscaped(std::string& out, const Bytes& v) {
  static const char* hex = "0123456789ABCDEF";
  if (allPeriods(v)) out += "...";
  for (uint8_t c : v) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// Accepts one spelling per number: "0" passes, but "", "+1" and "01" do not. On failure n may hold
// a partial value.
bool parseDecimal(const std::string& s, uint64_t& n) {
  // UINT64_MAX has 20 digits, so anything longer cannot fit.
  if (s.empty() || s.size() > 20) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, because unsigned overflow would wrap silently. With n =
    // 1844674407370955161, d = 5 still passes and d = 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  return true;
}

// Accepts an empty string and gives an empty buffer; the digest length check that follows in the
// caller refuses it.
bool parseHex(const std::string& s, Buffer& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = hexValue(s[i]), l = hexValue(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<uint8_t>(h * 16 + l));
  }
  return true;
}

struct NumberPrefix {
  const char* prefix;
  uint32_t type;
  const char* typeName;
};
// Used in both directions: fromEscapedString looks up by prefix, toUri by type. Prefixes and types
// must each stay unique, or a printed component would read back as another type.
const NumberPrefix kNumberPrefixes[] = {
    {"seg", tlv::SegmentNameComponent, "SegmentNameComponent"},
    {"off", tlv::ByteOffsetNameComponent, "ByteOffsetNameComponent"},
    {"v", tlv::VersionNameComponent, "VersionNameComponent"},
    {"t", tlv::TimestampNameComponent, "TimestampNameComponent"},
    {"seq", tlv::SequenceNumNameComponent, "SequenceNumNameComponent"},
};

// Gives only the integer bytes; the component's own type and length are added when it is encoded.
Buffer nniBytes(uint64_t n) {
  Buffer v;
  tlv::writeNonNegativeInteger(v, n);
  return v;
}

// Run by both parsing paths. The Component constructors don't run it, so a digest type with
// another length can still exist in memory.
Status checkDigestLength(uint32_t type, size_t len) {
  if (type == tlv::ImplicitSha256DigestComponent && len != 32)
    return Status::malformed("ImplicitSha256DigestComponent TLV-LENGTH must be 32");
  if (type == tlv::ParametersSha256DigestComponent && len != 32)
    return Status::malformed("ParametersSha256DigestComponent TLV-LENGTH must be 32");
  return Status::OK();
}

} // namespace

Component::Component(const std::string& genericValue)
    : m_type(tlv::GenericNameComponent),
      m_value(reinterpret_cast<const uint8_t*>(genericValue.data()), genericValue.size()) {}

Status Component::fromEscapedString(const std::string& text, Component& out) {
  // Splits at the first '=', so in "8=a=b" the type is 8 and the value is "a=b".
  size_t eq = text.find('=');
  if (eq == std::string::npos) {
    Buffer v = unescape(text);
    Status st = applyPeriodRule(v);
    if (!st) return st;
    out = Component(tlv::GenericNameComponent, std::move(v));
    return Status::OK();
  }
  std::string prefix = text.substr(0, eq);
  std::string rest = text.substr(eq + 1);
  bool digits = !prefix.empty();
  for (char c : prefix)
    if (c < '0' || c > '9') digits = false;
  if (digits) {
    uint64_t type = 0;
    // A leading zero is refused, which rules out type 0 as well as a second spelling such as
    // "08=a". The upper limit matches the one in fromBlock.
    if (prefix[0] == '0' || !parseDecimal(prefix, type) || type < 1 || type > 65535)
      return Status::malformed("Unknown TLV-TYPE '" + prefix + "' in NameComponent URI");
    Buffer v = unescape(rest);
    Status st = applyPeriodRule(v);
    if (!st) return st;
    st = checkDigestLength(static_cast<uint32_t>(type), v.size());
    if (!st) return st;
    out = Component(static_cast<uint32_t>(type), std::move(v));
    return Status::OK();
  }
  if (prefix == "sha256digest" || prefix == "params-sha256") {
    uint32_t type = prefix == "sha256digest" ? tlv::ImplicitSha256DigestComponent
                                             : tlv::ParametersSha256DigestComponent;
    Buffer v;
    if (!parseHex(rest, v))
      return Status::malformed("Cannot convert to " +
                               std::string(type == 1 ? "ImplicitSha256DigestComponent"
                                                     : "ParametersSha256DigestComponent") +
                               " (invalid hex encoding)");
    Status st = checkDigestLength(type, v.size());
    if (!st) return st;
    out = Component(type, std::move(v));
    return Status::OK();
  }
  // Whole-prefix comparison, so table order doesn't matter and "seg" is never confused with "seq".
  // An empty prefix, as in "=abc", matches nothing and ends in the error below.
  for (const auto& np : kNumberPrefixes) {
    if (prefix == np.prefix) {
      uint64_t n = 0;
      if (!parseDecimal(rest, n))
        return Status::malformed(std::string("Cannot convert to ") + np.typeName + " (invalid format)");
      out = Component(np.type, nniBytes(n));
      return Status::OK();
    }
  }
  return Status::malformed("Unknown TLV-TYPE '" + prefix + "' in NameComponent URI");
}

Status Component::fromBlock(const Block& block, Component& out) {
  if (!block.isValid() || block.type() > 65535)
    return Status::malformed("name component TLV-TYPE out of range");
  Status st = checkDigestLength(block.type(), block.value_size());
  if (!st) return st;
  out = Component(block.type(), block.value(), block.value_size());
  return Status::OK();
}

Component Component::fromNumber(uint32_t type, uint64_t number) {
  return Component(type, nniBytes(number));
}

Block Component::wireEncode() const { return Block(m_type, m_value.data(), m_value.size()); }

// The canonical form always prints the numeric type, for example "8=abc". The other form prefers
// the short prefixes and falls back to the numeric type when the value doesn't suit them.
std::string Component::toUri(bool canonical) const {
  std::string out;
  if (canonical) {
    out = std::to_string(m_type) + "=";
    appendEscaped(out, m_value);
    return out;
  }
  switch (m_type) {
  case tlv::GenericNameComponent:
    appendEscaped(out, m_value);
    return out;
  case tlv::ImplicitSha256DigestComponent:
  case tlv::ParametersSha256DigestComponent:
    // A digest of another length goes to the numeric form, since the "sha256digest=" text would be
    // refused on reading.
    if (m_value.size() == 32) {
      static const char* hex = "0123456789abcdef";
      out = m_type == tlv::ImplicitSha256DigestComponent ? "sha256digest=" : "params-sha256=";
      for (uint8_t c : m_value) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
      return out;
    }
    break;
  default:
    for (const auto& np : kNumberPrefixes) {
      uint64_t n = 0;
      // A value that is not a well-formed integer also falls through to the numeric form, so its
      // bytes are still shown.
      if (m_type == np.type && tlv::readNonNegativeInteger(m_value.data(), m_value.size(), n))
        return std::string(np.prefix) + "=" + std::to_string(n);
    }
    break;
  }
  out = std::to_string(m_type) + "=";
  appendEscaped(out, m_value);
  return out;
}

int Component::compare(const Component& other) const {
  if (m_type != other.m_type) return m_type < other.m_type ? -1 : 1;
  // Length decides before content, so "b" sorts before "aa". Plain byte-wise comparison would give
  // the opposite order and break the canonical one.
  if (m_value.size() != other.m_value.size()) return m_value.size() < other.m_value.size() ? -1 : 1;
  if (m_value.empty()) return 0;
  int c = std::memcmp(m_value.data(), other.m_value.data(), m_value.size());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

} // namespace name

// A null pointer is treated as "", which parses to a valid, empty name.
Name::Name(const char* uri) : Name(std::string(uri ? uri : "")) {}

Name::Name(const std::string& uri) {
  if (!fromUri(uri, *this)) {
    m_components.clear();
    m_valid = false;
  }
}

Status Name::fromUri(const std::string& uri, Name& out) {
  std::string s = uri;
  size_t colon = s.find(':');
  size_t slash = s.find('/');
  // Drops a scheme such as "ndn:" only when the colon comes before the first slash; in "/a:b" the
  // colon belongs to the component.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) s.erase(0, colon + 1);
  // Skips an authority: "//host/a" leaves "a", and "//host" alone leaves the empty name.
  if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
    size_t next = s.find('/', 2);
    s = next == std::string::npos ? std::string() : s.substr(next + 1);
  } else if (!s.empty() && s[0] == '/') {
    s.erase(0, 1);
  }
  // Removes a single trailing slash, so "/a/" equals "/a", but "/a//" still has an empty piece and
  // fails.
  if (!s.empty() && s.back() == '/') s.pop_back();

  Name result;
  if (!s.empty()) {
    size_t start = 0;
    while (true) {
      size_t end = s.find('/', start);
      std::string piece = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
      Component c;
      Status st = Component::fromEscapedString(piece, c);
      if (!st) return st;
      result.m_components.push_back(std::move(c));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  out = std::move(result);
  return Status::OK();
}

Status Name::fromBlock(const Block& nameTlv, Name& out) {
  if (nameTlv.type() != tlv::Name) return Status::malformed("expected a Name element");
  Status st = nameTlv.parse();
  if (!st) return st;
  Name result;
  result.m_components.reserve(nameTlv.elements().size());
  for (const auto& e : nameTlv.elements()) {
    Component c;
    st = Component::fromBlock(e, c);
    if (!st) return st;
    result.m_components.push_back(std::move(c));
  }
  // Keeps the received element, so wireEncode hands back the bytes as they arrived instead of
  // building them again.
  result.m_wire = nameTlv;
  out = std::move(result);
  return Status::OK();
}

// With three components, -1 becomes 2 and gives the last one, while -4 becomes -1 and gives the
// shared empty component. References to real components end when the name is changed or destroyed.
const name::Component& Name::at(ptrdiff_t i) const {
  static const Component empty;
  ptrdiff_t n = static_cast<ptrdiff_t>(m_components.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) return empty;
  return m_components[static_cast<size_t>(i)];
}

Name& Name::append(const Component& c) {
  m_components.push_back(c);
  // The kept element no longer matches the components; without this reset wireEncode would return
  // the old name.
  m_wire = Block();
  return *this;
}

Name& Name::append(const Name& suffix) {
  if (&suffix == this) {
    // Inserting a vector's own range into itself is undefined, as growth may move the elements
    // being read, so appending a name to itself goes through a copy.
    std::vector<Component> copy = m_components;
    m_components.insert(m_components.end(), copy.begin(), copy.end());
  } else {
    m_components.insert(m_components.end(), suffix.m_components.begin(), suffix.m_components.end());
  }
  m_wire = Block();
  return *this;
}

// Out-of-range counts are clamped: for three components, -1 gives two, -5 gives none and 7 gives
// all three. The result starts without a kept element.
Name Name::getPrefix(ptrdiff_t n) const {
  ptrdiff_t size = static_cast<ptrdiff_t>(m_components.size());
  if (n < 0) n += size;
  if (n < 0) n = 0;
  if (n > size) n = size;
  Name out;
  out.m_components.assign(m_components.begin(), m_components.begin() + n);
  return out;
}

Name Name::getSubName(size_t pos, size_t count) const {
  Name out;
  if (pos >= m_components.size()) return out;
  // Taking the minimum with what is left keeps pos + n within the vector, even for the default
  // count of size_t(-1).
  size_t n = std::min(count, m_components.size() - pos);
  out.m_components.assign(m_components.begin() + static_cast<ptrdiff_t>(pos),
                          m_components.begin() + static_cast<ptrdiff_t>(pos + n));
  return out;
}

// The empty name is a prefix of every name, and a name is a prefix of itself.
bool Name::isPrefixOf(const Name& other) const {
  if (size() > other.size()) return false;
  for (size_t i = 0; i < size(); ++i)
    if (m_components[i] != other.m_components[i]) return false;
  return true;
}

int Name::compare(const Name& other) const {
  size_t n = std::min(size(), other.size());
  for (size_t i = 0; i < n; ++i) {
    int c = m_components[i].compare(other.m_components[i]);
    if (c) return c;
  }
  // All shared components are equal here, so the shorter name sorts first: /a comes before /a/b.
  if (size() == other.size()) return 0;
  return size() < other.size() ? -1 : 1;
}

Block Name::wireEncode() const {
  if (m_wire.isValid()) return m_wire;
  // The outer length is written before the components, so sizes are added up first. For /a/bc that
  // is 3 + 4 = 7 value bytes, plus a 2-byte header, 9 in all.
  size_t vs = 0;
  for (const auto& c : m_components) vs += tlv::sizeOfHeader(c.type(), c.value_size()) + c.value_size();
  auto buf = std::make_shared<Buffer>();
  buf->reserve(tlv::sizeOfHeader(tlv::Name, vs) + vs);
  tlv::writeHeader(*buf, tlv::Name, vs);
  for (const auto& c : m_components) {
    tlv::writeHeader(*buf, c.type(), c.value_size());
    buf->insert(buf->end(), c.value().begin(), c.value().end());
  }
  // Not stored in m_wire: a const call must stay safe when several threads share one Name.
  Block b;
  Block::fromBuffer(std::move(buf), 0, b);
  return b;
}

std::string Name::toUri(bool canonical) const {
  // Without components the loop would print nothing; "/" is what fromUri reads back as the empty
  // name.
  if (m_components.empty()) return "/";
  std::string out;
  for (const auto& c : m_components) {
    out.push_back('/');
    out += c.toUri(canonical);
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Name& name) { return os << name.toUri(); }
std::ostream& operator<<(std::ostream& os, const name::Component& c) { return os << c.toUri(); }

} // namespace ndn
