// Args: the arguments of one ndnctl subcommand, in nfdc's syntax: "name value" pairs and bare
// flags in any order, and values without their name for the arguments that may be positional
// (taken in the order they are declared). A value type.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ndnctl {

struct ArgSpec {
  std::string name;
  bool isFlag = false;       // present or not, takes no value
  bool positional = false;   // its value may be given without the name
  bool required = false;
};

class Args {
public:
  // False with a message in `error` for an unknown word, a missing value or required argument.
  static bool parse(const std::vector<std::string>& words, const std::vector<ArgSpec>& specs, Args& out,
                    std::string& error);

  bool has(const std::string& name) const { return values_.count(name) > 0 || flags_.count(name) > 0; }
  std::optional<std::string> get(const std::string& name) const;
  // The value as an unsigned number; false with a message when it is not one.
  bool number(const std::string& name, std::optional<uint64_t>& out, std::string& error) const;

private:
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
};

} // namespace ndnctl
