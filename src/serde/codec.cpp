// Non-template helpers of the generic readers and writers.
#include "serde/codec.h"

#include <cctype>

namespace vornex::serde::detail {

// Turns a declared name into its wire spelling. Snake case puts an underscore before each capital
// except a leading one and does not group runs: UserMessage becomes user_message, but HTTPError
// becomes h_t_t_p_error.
std::string apply_rename(std::string_view name, Rename rule) {
  std::string out;
  switch (rule) {
    case Rename::AsDeclared:
      return std::string(name);
    case Rename::LowerCase:
      for (char c : name)
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      return out;
    case Rename::SnakeCase:
      for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // The cast matters: a negative char is not a valid argument for isupper or tolower.
        if (std::isupper(static_cast<unsigned char>(c))) {
          if (i > 0) out.push_back('_');
          out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else {
          out.push_back(c);
        }
      }
      return out;
  }
  return out;
}

}  // namespace vornex::serde::detail
