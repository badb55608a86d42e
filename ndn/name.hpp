// Name and name::Component: NDN names, parsed from and printed as URIs (the ndn-cxx rules),
// compared in canonical order.
#pragma once
#include "ndn/block.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace ndn {
namespace name {

class Component {
public:
  Component() : m_type(tlv::GenericNameComponent) {}
  Component(uint32_t type, Buffer value) : m_type(type), m_value(std::move(value)) {}
  explicit Component(const std::string& genericValue);          // generic component, raw bytes

  // One component in URI form ("abc", "8=abc", "seg=3", "sha256digest=<hex>", ...).
  static Status fromEscapedString(const std::string& text, Component& out);
  static Status fromBlock(const Block& block, Component& out);  // type in [1, 65535]
  static Component fromNumber(uint32_t type, uint64_t number);  // typed NonNegativeInteger

  uint32_t type() const { return m_type; }
  const Buffer& value() const { return m_value; }
  const uint8_t* value_data() const { return m_value.data(); }
  size_t value_size() const { return m_value.size(); }
  bool isGeneric() const { return m_type == tlv::GenericNameComponent; }
  bool isImplicitSha256Digest() const { return m_type == tlv::ImplicitSha256DigestComponent && m_value.size() == 32; }
  bool isParametersSha256Digest() const { return m_type == tlv::ParametersSha256DigestComponent && m_value.size() == 32; }

  Block wireEncode() const;
  std::string toUri(bool canonical = false) const;

  int compare(const Component& other) const;  // canonical order
  bool operator==(const Component& o) const { return m_type == o.m_type && m_value == o.m_value; }
  bool operator!=(const Component& o) const { return !(*this == o); }
  bool operator<(const Component& o) const { return compare(o) < 0; }

private:
  uint32_t m_type;
  Buffer m_value;
};

} // namespace name

class Name {
public:
  using Component = name::Component;

  Name() = default;
  // Parses URI text. On a parse error the Name is empty and isValid() is false; use fromUri()
  // when the caller must know why.
  Name(const char* uri);
  Name(const std::string& uri);

  static Status fromUri(const std::string& uri, Name& out);
  static Status fromBlock(const Block& nameTlv, Name& out);   // a Name (type 7) element

  bool isValid() const { return m_valid; }
  size_t size() const { return m_components.size(); }
  bool empty() const { return m_components.empty(); }
  // Negative i counts from the end. Out of range gives an empty generic component (nothing in
  // the library throws), so check size() first when the index comes from the network.
  const Component& at(ptrdiff_t i) const;
  const Component& operator[](size_t i) const { return m_components[i]; }
  const Component& get(ptrdiff_t i) const { return at(i); }

  Name& append(const Component& c);
  Name& append(const Name& suffix);
  Name& append(const std::string& genericValue) { return append(Component(genericValue)); }
  Name& append(const char* genericValue) { return append(Component(std::string(genericValue))); }
  Name& appendNumber(uint32_t type, uint64_t n) { return append(Component::fromNumber(type, n)); }
  Name getPrefix(ptrdiff_t n) const;                // negative n drops that many from the end
  Name getSubName(size_t pos, size_t count = size_t(-1)) const;

  bool isPrefixOf(const Name& other) const;
  int compare(const Name& other) const;             // canonical order
  bool operator==(const Name& o) const { return m_components == o.m_components; }
  bool operator!=(const Name& o) const { return !(*this == o); }
  bool operator<(const Name& o) const { return compare(o) < 0; }
  bool operator<=(const Name& o) const { return compare(o) <= 0; }
  bool operator>(const Name& o) const { return compare(o) > 0; }

  Block wireEncode() const;
  std::string toUri(bool canonical = false) const;

  std::vector<Component>::const_iterator begin() const { return m_components.begin(); }
  std::vector<Component>::const_iterator end() const { return m_components.end(); }

private:
  std::vector<Component> m_components;
  bool m_valid = true;
  Block m_wire;   // the decoded element, kept so re-encoding costs nothing; cleared by changes
};

std::ostream& operator<<(std::ostream& os, const Name& name);
std::ostream& operator<<(std::ostream& os, const name::Component& c);

} // namespace ndn
