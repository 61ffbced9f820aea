#pragma once
// The JSON layer of the client: Boost.JSON for parsing and the document tree,
// and our own writer for every byte we emit (Boost's serializer prints 1.0 as
// 1E0 and has no sorted or pretty form).

#include <boost/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.h"

namespace tarvo::json {

namespace bj = boost::json;
using Value = bj::value;
using Object = bj::object;
using Array = bj::array;

// The member `key` of an object; nothing when the value is no object or lacks it.
inline const Value* member(const Object& object, std::string_view key) { return object.if_contains(key); }
inline const Value* member(const Value& value, std::string_view key) {
    const Object* object = value.if_object();
    return object != nullptr ? object->if_contains(key) : nullptr;
}

// Nesting deeper than this is refused instead of recursing without bound.
inline constexpr std::size_t kDefaultMaxDepth = 128;

// JSON's white space: space, tab, line feed and carriage return, no other.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The text past the JSON white space it starts with.
inline std::string_view skip_json_space(std::string_view text) {
    while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
    return text;
}
// Whether what surrounds `inner` (a part of `whole`) is JSON white space only.
inline bool only_json_space_around(std::string_view whole, std::string_view inner) {
    const auto before = static_cast<std::size_t>(inner.data() - whole.data());
    return skip_json_space(whole.substr(0, before)).empty() &&
           skip_json_space(whole.substr(before + inner.size())).empty();
}

// Parses exactly one JSON value. Only space, tab, line feed and carriage return
// may follow it; anything else is "trailing characters". Invalid UTF-8,
// comments and trailing commas are refused. Duplicate keys: the last one wins.
// The error text names the problem and where it is, for example
// "expected value at line 1 column 1" or "trailing characters at line 1 column 3".
// The readers below refuse what this refuses; the words and the place of the
// fault can differ where the fault is met in the middle of a token (a broken
// literal, a surrogate pair) and the reader's buffer ends inside it.
Result<Value> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// An error text of the reader (parse() and its kin) as the user reads it: a
// Chinese sentence naming the fault and where it is, the reader's own words
// after it in brackets, as os_error_text() tells a system error:
// "JSON 格式错误，位于第 1 行第 1 列（expected value at line 1 column 1）".
std::string parse_error_text(std::string_view reader_error);

// The same parse into memory the caller provides (an arena that outlives the
// value, for many small documents that go together).
Result<Value> parse_with(std::string_view text, bj::storage_ptr storage, std::size_t max_depth = kDefaultMaxDepth);

// Memory for many values that go together (the Arena below): bump
// allocation in blocks mapped for the purpose and given back to the system,
// not to the heap, when the arena is released or ends (the small blocks of
// an arena sized for a small text excepted: see ArenaSizing). Values in it
// are never freed one by one, so a tree in it is dropped without a walk. The
// arena must outlive its values.
//
// Blocks can be grouped: begin_group() starts a group, and release_group()
// unmaps the blocks of a group while the others stay where they are.
class SpareBlocks;

// How an arena takes its blocks: the size of its first one, doubled for each
// next, and below what size they are taken from the heap instead of mapped.
// A fresh mapping costs page faults for every page filled and a system call
// to give back; for the tree of a small text that is most of its cost, while
// the heap's pages are the process's already.
struct ArenaSizing {
    std::size_t first_block = 64 << 10;
    std::size_t heap_below = 0;  // none: every block is mapped
};

// The sizing for the tree of a text of about `text_size` bytes: blocks from
// the heap, the first a fraction of the text, for a small text; mapped
// blocks for a large one, whose tree goes back to the system as it is let go.
ArenaSizing arena_sizing_for(std::uintmax_t text_size);

class Arena final : public bj::memory_resource {
public:
    Arena() = default;
    explicit Arena(ArenaSizing sizing) : sizing_(sizing) {}
    // New blocks are taken from `spare` first while it has any.
    explicit Arena(std::shared_ptr<SpareBlocks> spare, ArenaSizing sizing = {})
        : sizing_(sizing), spare_(std::move(spare)) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() override;

    // Frees every block; values in the arena are no longer valid.
    void release();
    // Like release(), but keeps the first block for what comes next: for an
    // arena filled and emptied many times over, each time with little.
    void reset();

    // What is allocated from here on belongs to a new group, whose number
    // this is; use_group() goes back to an earlier one (0: the first).
    std::size_t begin_group();
    void use_group(std::size_t group);
    void release_group(std::size_t group);
    // Like release_group(), but the blocks are kept mapped in `spare`.
    void release_group_to(std::size_t group, SpareBlocks& spare);
    // What is allocated from here on goes to a new block, taken from the
    // spare blocks first: the rest of the block being filled, never touched,
    // is no memory the process holds, while the spare blocks are.
    void leave_block() { cursors_[group_].at = cursors_[group_].end; }
    // Whether lanes took this arena over (ArenaLanes::take_member), `lanes`
    // being what they hold.
    bool held_by(const void* lanes) const { return lanes_ != nullptr && lanes_ == lanes; }

    // allocate() without the call through the memory resource: for the
    // wrappers that fill an arena one small value at a time.
    void* bump(std::size_t size, std::size_t align) {
        Cursor& cursor = cursors_[group_];
        const auto at = reinterpret_cast<std::uintptr_t>(cursor.at);
        auto* const p = reinterpret_cast<unsigned char*>((at + align - 1) & ~(std::uintptr_t{align} - 1));
        if (cursor.at == nullptr || size > static_cast<std::size_t>(cursor.end - p)) return do_allocate(size, align);
        cursor.at = p + size;
        return p;
    }

private:
    friend class ArenaLanes;
    struct Block {
        void* data;
        std::size_t size;
        std::size_t group;
        bool heap = false;  // from the heap, not mapped
    };
    struct Cursor {
        unsigned char* at = nullptr;
        unsigned char* end = nullptr;
        std::size_t next_block = 0;
    };
    void* do_allocate(std::size_t size, std::size_t align) override;
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }
    void add_block(std::size_t at_least);
    bool take_spare(std::size_t size);
    static void free_block(const Block& block);

    ArenaSizing sizing_;
    std::vector<Block> blocks_;
    std::vector<Cursor> cursors_{Cursor{}};  // by group
    std::size_t group_ = 0;
    std::shared_ptr<SpareBlocks> spare_;
    const void* lanes_ = nullptr;
};

// Blocks an arena gave up, kept mapped for other arenas to fill: memory the
// process holds already takes no page faults to be filled again, and no
// system call to be given back and taken anew. Arenas that take from here
// hold it, but close() gives back what is left, and from then on it has
// nothing to give: the blocks are never held longer than the work that
// meant to reuse them. Arenas on several threads may share one.
class SpareBlocks {
public:
    SpareBlocks() = default;
    SpareBlocks(const SpareBlocks&) = delete;
    SpareBlocks& operator=(const SpareBlocks&) = delete;
    ~SpareBlocks() { close(); }

    void close();

private:
    friend class Arena;
    struct Block {
        void* data;
        std::size_t size;
    };
    void put(void* data, std::size_t size);
    // `size` bytes in one piece, if a block has them: where `after` points
    // when a block starts there.
    std::optional<Block> take(std::size_t size, const void* after);

    std::mutex mutex_;
    std::vector<Block> blocks_;
    bool closed_ = false;
};

}  // namespace tarvo::json

template <>
struct boost::json::is_deallocate_trivial<tarvo::json::Arena> : std::true_type {};

namespace tarvo::json {

class Document;

// Memory for a large document whose parts are built on several threads at
// once. Each part is built in a lane of its own, an arena used by one thread
// at a time; the lanes count as one memory, so a part moves into a container
// of another lane without a copy. Every value of a counted lane holds it, and
// every lane holds the blocks of all of them: they go back to the system,
// without a walk of the heap, once the last value of any lane is gone.
class ArenaLanes {
public:
    ArenaLanes();
    // The lanes take their blocks from `spare` first while it has any, and
    // new ones as `sizing` says.
    explicit ArenaLanes(std::shared_ptr<SpareBlocks> spare, ArenaSizing sizing = {});
    // Every lane goes on in a block from the spare ones, once there are
    // some (see Arena::leave_block): while no lane is being filled.
    void fill_spare_first();
    ~ArenaLanes();
    ArenaLanes(const ArenaLanes&) = delete;
    ArenaLanes& operator=(const ArenaLanes&) = delete;

    // A new lane. A document's values keep the memory of all lanes, which
    // grows while any of them is changed: for documents built once and then
    // read. Two threads never fill one lane at the same time, so two
    // documents that may be changed apart want lanes of their own.
    bj::storage_ptr lane();
    // A lane whose values hold no count of the memory: they are made without
    // touching a counter and dropped without a walk of their tree. They are
    // valid while the lanes, or a value of a counted lane (see holding()),
    // are there; a copy of one keeps its lane, so a part that is to outlive
    // them is copied into memory of its own.
    bj::storage_ptr uncounted_lane();
    // `root`, a value of the lanes, moved onto a counted lane: it then holds
    // the memory of all lanes, and what it holds of the uncounted ones lives
    // as long as it does.
    Value holding(Value root);

    // The member `key` of the document's root, kept with the lanes' values
    // so that its parts move into them without a copy: the document's other
    // members become null and their memory goes back now (kept in `spare`
    // when given); the member's memory stays until the last value of the
    // lanes is gone, and the document holds none (its root is read only while
    // they live). The member is changed in place through what this returns;
    // null when the root has no such member.
    Value* take_member(Document& document, std::string_view key, SpareBlocks* spare = nullptr);

    struct Shared;  // what the lanes hold

private:
    Arena& new_arena();

    std::shared_ptr<Shared> shared_;
};

// A parsed document that owns its memory (an Arena): the tree is given back
// at once, and when the root is an object each of its members can be given
// back on its own as soon as the last reader is done with it.
class Document {
public:
    Document(Document&& other) noexcept;
    Document& operator=(Document&&) = delete;  // a value moved across memories is copied
    ~Document();

    const Value& root() const { return root_; }
    // The root to change in place; what a change adds lives in the
    // document's memory. From then on a released member is only made null:
    // its memory may hold what the change added, and stays until the end.
    Value& changeable_root() {
        groups_.clear();
        nested_.clear();
        return root_;
    }

    // The root's member becomes null and its memory is returned to the system
    // (every copy of a repeated key too), or kept in `spare` when one is
    // given. Pointers into it are no longer valid; the other members keep
    // their places.
    void release_member(std::string_view key, SpareBlocks* spare = nullptr);
    // The same for the member `key` of the root's member `parent`, the one
    // whose members were read apart (DocumentBuilder::group_members_of).
    void release_nested_member(std::string_view parent, std::string_view key, SpareBlocks* spare = nullptr);

    using MemberGroups = std::vector<std::pair<std::string, std::size_t>>;  // root key, its arena group
    struct NestedGroup {
        std::string parent;  // the root key
        std::string key;     // the key in its object
        std::size_t group;
    };
    using NestedGroups = std::vector<NestedGroup>;

private:
    friend class DocumentBuilder;
    friend class ArenaLanes;
    Document(std::unique_ptr<Arena> arena, MemberGroups groups, NestedGroups nested, Value root);
    void release_group(std::size_t group, SpareBlocks* spare);

    std::unique_ptr<Arena> arena_;  // declared first: outlives the tree
    MemberGroups groups_;
    NestedGroups nested_;
    Value root_;
};

// Parses like parse(); for a large document read member by member.
Result<Document> parse_document(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// The same for a text that comes in pieces (a file read a piece at a time),
// so that the whole text never has to be in memory beside its tree. The
// document and the error texts are those of parse_document() on the pieces
// put together.
class DocumentBuilder {
public:
    explicit DocumentBuilder(std::size_t max_depth = kDefaultMaxDepth);
    // For a text of about `text_size` bytes: the tree's memory is sized for it
    // (see arena_sizing_for).
    DocumentBuilder(std::size_t max_depth, std::uintmax_t text_size);
    ~DocumentBuilder();
    DocumentBuilder(const DocumentBuilder&) = delete;
    DocumentBuilder& operator=(const DocumentBuilder&) = delete;

    // Called on the parsing thread as soon as the root member `key` has been
    // read as an object, while the text after it is still to come (once for
    // each copy of a repeated key). Its members, and all below them, stay
    // where they are for as long as the document lives: another thread may
    // read them from then on while the parse goes on. One key, given before
    // the first piece.
    using MemberRead = std::function<void(std::span<const bj::key_value_pair> members)>;
    void when_member_read(std::string_view key, MemberRead read);
    // The members of the root member `key`, when it is an object, can each
    // be given back on their own too (Document::release_nested_member). One
    // key, given before the first piece.
    void group_members_of(std::string_view key);

    // The next piece; false once the text can no longer be a document
    // (finish() then tells why), and later pieces are not read.
    bool add(std::string_view piece);
    // The document, after the last piece.
    Result<Document> finish() &&;

private:
    struct Parse;
    std::unique_ptr<Parse> parse_;
};

enum class KeyOrder {
    sorted,     // ascending byte order of the keys: generic documents
    insertion,  // the order the object holds: records with a given field order
};

struct WriteOptions {
    bool pretty = false;  // two-space indent, "key": value, empty containers as {} and []
    KeyOrder key_order = KeyOrder::sorted;
    // The value at this address (one inside the value written) is written
    // as `written_text`, the text it was written as before with the same
    // options at the same depth: a large part written once serves twice.
    const Value* written_part = nullptr;
    std::string_view written_text;
    // How deep in its document the value lies: a part of a pretty document
    // written on its own has the indent it has there.
    std::size_t depth = 0;
};

// One record written straight as compact text, member by member, as
// write_to() with KeyOrder::insertion writes the same record built as a
// tree: for records made by the thousand only to be written out.
class RecordWriter {
public:
    explicit RecordWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    RecordWriter& key(std::string_view name);  // a plain ASCII name
    RecordWriter& string(std::string_view text);
    RecordWriter& number(std::uint64_t value);
    RecordWriter& boolean(bool value);
    RecordWriter& value(const Value& value);
    RecordWriter& value_or_null(const Value* value);
    void end() { out_.push_back('}'); }

private:
    std::string& out_;
    bool first_ = true;
};

// Writes a value. Numbers: integers as they are; doubles in the shortest form
// that reads back to the same value, with ".0" on whole numbers (1.0, 1e20,
// 1.5e-7); NaN and infinities are written as null. Strings escape '"', '\',
// \b \f \n \r \t and other control characters as \u00XX; everything else,
// non-ASCII included, is written as UTF-8.
std::string write(const Value& value, const WriteOptions& options = {});
void write_to(std::string& out, const Value& value, const WriteOptions& options = {});
// write() of a value with its written part (WriteOptions::written_part)
// left out: the texts that go before and after the part's text.
std::pair<std::string, std::string> write_around(const Value& value, const WriteOptions& options);
// The same text handed to `each` in pieces of about `piece` bytes (a piece
// ends between two members or elements once it has that many), so that a
// large document's text is never whole in memory.
void write_in_pieces(const Value& value, const WriteOptions& options, std::size_t piece,
                     const std::function<void(std::string_view)>& each);

// write() of an array, its elements written in `runs` runs side by side (a
// long list of records); the same text.
std::string write_side_by_side(const Array& array, const WriteOptions& options, std::size_t runs);
// Appends the pretty text (WriteOptions::pretty, at `depth`) of the value
// whose compact text write() gave as `compact`: the same bytes with the
// writer's white space, without the value (a text written once serves both
// forms).
void append_pretty_of_compact(std::string& out, std::string_view compact, std::size_t depth = 0);
// The size of the text write() gives for the value, without writing it.
std::size_t written_size(const Value& value, const WriteOptions& options = {});

inline std::string write_compact(const Value& value) { return write(value); }
inline std::string write_pretty(const Value& value) {
    return write(value, WriteOptions{.pretty = true});
}
// A list of texts as a JSON array, in order.
inline Array text_array(const std::vector<std::string>& texts) {
    Array out;
    out.reserve(texts.size());
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

// Insertion-ordered forms, for records whose fields have a fixed order.
inline std::string write_compact_ordered(const Value& value) {
    return write(value, WriteOptions{.key_order = KeyOrder::insertion});
}
inline std::string write_pretty_ordered(const Value& value) {
    return write(value, WriteOptions{.pretty = true, .key_order = KeyOrder::insertion});
}

// Appends one JSON string literal (quotes included) with the escaping above.
void write_string(std::string& out, std::string_view text);

// The shortest round-trip text of a double as the writer prints it.
std::string format_double(double value);

}  // namespace tarvo::json
