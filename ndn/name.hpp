// Name and name::Component: NDN names, parsed from and printed as URIs (the ndn-cxx rules),
// compared in canonical order.
#pragma once
#include "ndn/block.hpp"

#include <cstring>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

namespace ndn {
namespace name {

// The bytes of one component: up to INLINE of them inside the object (every component of the
// tunnel's names fits), longer ones on the heap. Decoding, copying and comparing a name then
// costs one allocation (its vector) instead of one per component.
class ComponentBytes {
public:
  static constexpr size_t INLINE = 32;

  ComponentBytes() { m_inline[0] = 0; }
  ComponentBytes(const uint8_t* p, size_t n) { assign(p, n); }
  ComponentBytes(const Buffer& b) { assign(b.data(), b.size()); }   // NOLINT: as a Buffer did
  template <class It, class = decltype(*std::declval<It>())>
  ComponentBytes(It first, It last)
  {
    Buffer b(first, last);
    assign(b.data(), b.size());
  }
  ComponentBytes(const ComponentBytes& o) { assign(o.data(), o.size()); }
  ComponentBytes(ComponentBytes&& o) noexcept { steal(o); }
  ComponentBytes& operator=(const ComponentBytes& o)
  {
    if (this != &o) {
      ComponentBytes copy(o);
      release();
      steal(copy);
    }
    return *this;
  }
  ComponentBytes& operator=(ComponentBytes&& o) noexcept
  {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~ComponentBytes() { release(); }

  const uint8_t* data() const { return m_size > INLINE ? m_heap : m_inline; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + m_size; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  bool operator==(const ComponentBytes& o) const
  {
    return m_size == o.m_size && (m_size == 0 || std::memcmp(data(), o.data(), m_size) == 0);
  }
  bool operator!=(const ComponentBytes& o) const { return !(*this == o); }
  operator Buffer() const { return Buffer(begin(), end()); }   // NOLINT: where a Buffer is wanted

private:
  void assign(const uint8_t* p, size_t n)
  {
    m_size = n;
    if (n > INLINE) {
      m_heap = new uint8_t[n];
      std::memcpy(m_heap, p, n);
    } else if (n > 0) {
      std::memcpy(m_inline, p, n);
    }
  }
  void steal(ComponentBytes& o)
  {
    m_size = o.m_size;
    if (m_size > INLINE)
      m_heap = o.m_heap;
    else if (m_size > 0)
      std::memcpy(m_inline, o.m_inline, m_size);
    o.m_size = 0;
  }
  void release()
  {
    if (m_size > INLINE)
      delete[] m_heap;
    m_size = 0;
  }

  size_t m_size = 0;
  union {
    uint8_t m_inline[INLINE];
    uint8_t* m_heap;
  };
};

class Component {
public:
  Component() : m_type(tlv::GenericNameComponent) {}
  Component(uint32_t type, const Buffer& value) : m_type(type), m_value(value) {}
  Component(uint32_t type, const uint8_t* value, size_t size) : m_type(type), m_value(value, size) {}
  explicit Component(const std::string& genericValue);          // generic component, raw bytes

  // One component in URI form ("abc", "8=abc", "seg=3", "sha256digest=<hex>", ...).
  static Status fromEscapedString(const std::string& text, Component& out);
  static Status fromBlock(const Block& block, Component& out);  // type in [1, 65535]
  static Component fromNumber(uint32_t type, uint64_t number);  // typed NonNegativeInteger

  uint32_t type() const { return m_type; }
  const ComponentBytes& value() const { return m_value; }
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
  ComponentBytes m_value;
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
