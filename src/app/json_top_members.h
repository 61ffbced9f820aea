#pragma once
// Readers that want one or two members of a JSON document held in a string
// (a text material's content, parsed again for every subtitle) ask the text
// itself instead of building the whole tree.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace tarvo::json {

// A member at the top of an object, as the parsed tree holds it.
struct TopMember {
    enum class Kind { missing, string, array, other };
    Kind kind = Kind::missing;
    std::string text;           // a string's text
    std::size_t elements = 0;   // an array's count of elements
};

struct TopMembers {
    bool object = false;              // the document is an object
    std::vector<TopMember> members;   // one for each name asked for, in that order
};

// The last member of each of `names` at the top of the document, as parse()
// of the same text would hold it; nothing when parse() refuses the text.
std::optional<TopMembers> read_top_members(std::string_view text, std::span<const std::string_view> names,
                                           std::size_t max_depth = kDefaultMaxDepth);

// The members of `names` at the top of the document, each as parse() of
// the same text would hold it (the last copy of a key), and none of the
// rest built: an object of those found, empty when the document is no
// object. Nothing when parse() refuses the text.
std::optional<Object> read_top_values(std::string_view text, std::span<const std::string_view> names,
                                      std::size_t max_depth = kDefaultMaxDepth);

}  // namespace tarvo::json
