#pragma once
// Readers that want one or two members of a JSON document held in a string
// (a text material's content, parsed again for every subtitle) ask the text
// itself instead of building the whole tree.

#include <cstddef>
#include <memory>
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

// What a filtered read (FilteredBuilder) builds of a value: a string, number,
// true, false or null as it is; each element of an array through this same
// filter; of an object, the members named, each through its own filter (none:
// the whole value), and the others through `others`, or none of them.
struct Keep {
    struct Member {
        std::string_view name;
        const Keep* keep = nullptr;  // none: the whole value
    };
    std::vector<Member> members;
    const Keep* others = nullptr;  // none: members not named are skipped
};

// Reads a text that comes in pieces as parse() reads it, refusing what parse()
// refuses, but builds only what `keep` names: a large document of which a few
// members are wanted costs the memory of those (the filter must outlive the
// reader). Objects hold what they keep of each copy of a repeated key, so
// the last copy is the one that stays, as in the whole tree.
class FilteredBuilder {
public:
    // The kept parts are built in `storage` (the heap when none is given).
    explicit FilteredBuilder(const Keep& keep, bj::storage_ptr storage = {}, std::size_t max_depth = kDefaultMaxDepth);
    ~FilteredBuilder();
    FilteredBuilder(const FilteredBuilder&) = delete;
    FilteredBuilder& operator=(const FilteredBuilder&) = delete;

    // The next piece; false once the text can no longer be a document.
    bool add(std::string_view piece);
    // The kept parts, after the last piece; nothing when parse() refuses the
    // pieces put together.
    std::optional<Value> finish() &&;

private:
    struct Parse;
    std::unique_ptr<Parse> parse_;
};

}  // namespace tarvo::json
