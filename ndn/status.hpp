// Status: the explicit result of every operation of the library that can fail.
// Nothing in ndn/ throws; decoders and I/O return a Status that says why they refused.
#pragma once
#include <string>
#include <utility>

namespace ndn {

class Status {
public:
  enum class Code { Ok = 0, Malformed, TooLarge, Unsupported, IoError, Timeout, Refused, Closed };

  Status() = default;
  static Status OK() { return Status(); }
  static Status error(Code code, std::string msg) { return Status(code, std::move(msg)); }
  static Status malformed(std::string msg) { return Status(Code::Malformed, std::move(msg)); }

  bool ok() const { return m_code == Code::Ok; }
  explicit operator bool() const { return ok(); }
  Code code() const { return m_code; }
  const std::string& message() const { return m_msg; }
  std::string toString() const { return ok() ? std::string("OK") : m_msg; }

private:
  Status(Code code, std::string msg) : m_code(code), m_msg(std::move(msg)) {}
  Code m_code = Code::Ok;
  std::string m_msg;
};

} // namespace ndn
