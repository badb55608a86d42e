/*
 * Sorts a subcommand's words into flags and named values according to its ArgSpec list, and reads
 * them back as text or numbers. A word is tried as a flag, then as a name followed by its value,
 * and last as a positional value.
 */
#include "ndn/tools/ndnctl/args.hpp"

#include <cerrno>
#include <cstdlib>

namespace ndnctl {

namespace {

const ArgSpec* findSpec(const std::vector<ArgSpec>& specs, const std::string& name)
{
  for (const ArgSpec& s : specs)
    if (s.name == name)
      return &s;
  return nullptr;
}

} // namespace

bool Args::parse(const std::vector<std::string>& words, const std::vector<ArgSpec>& specs, Args& out,
                 std::string& error)
{
  Args a;
  size_t nextPositional = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const ArgSpec* s = findSpec(specs, w);
    if (s != nullptr && s->isFlag) {
      a.flags_.insert(w);
      continue;
    }
    if (s != nullptr && i + 1 < words.size() && a.values_.count(w) == 0) {
      a.values_[w] = words[++i];
      continue;
    }
    // Slots already filled by name are passed over: with positional specs A and B, the words "A 1
    // 2" give A = 1 and B = 2.
    while (nextPositional < specs.size() &&
           (!specs[nextPositional].positional || a.values_.count(specs[nextPositional].name) > 0))
      ++nextPositional;
    if (nextPositional == specs.size()) {
      error = "unexpected argument '" + w + "'";
      return false;
    }
    a.values_[specs[nextPositional].name] = w;
  }
  for (const ArgSpec& s : specs) {
    if (s.required && !a.has(s.name)) {
      error = "missing argument '" + s.name + "'";
      return false;
    }
  }
  out = std::move(a);
  return true;
}

std::optional<std::string> Args::get(const std::string& name) const
{
  auto it = values_.find(name);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

bool Args::number(const std::string& name, std::optional<uint64_t>& out, std::string& error) const
{
  // An absent argument is no error: the result is true with out empty.
  out.reset();
  auto v = get(name);
  if (!v)
    return true;
  const std::string& s = *v;
  // strtoull would accept leading spaces and signs, turning "-1" into a huge number, so only
  // digits get through.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
    error = "'" + name + "' needs a non-negative number, not '" + s + "'";
    return false;
  }
  // strtoull does not clear errno on success, so an older ERANGE would look like an overflow here.
  errno = 0;
  unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    error = "'" + name + "' is out of range: " + s;
    return false;
  }
  out = n;
  return true;
}

} // namespace ndnctl
