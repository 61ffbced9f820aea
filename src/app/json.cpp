#include "app/json.h"
#include "app/json_duplicate_keys.h"
#include "app/json_top_members.h"

#include "app/allocator.h"

#include <boost/json/basic_parser_impl.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace tarvo::json {

// ---------------------------------------------------------------- arena

namespace {
// Blocks start small, since most groups are, and double up to a cap.
constexpr std::size_t kFirstBlock = ArenaSizing{}.first_block;
constexpr std::size_t kLargestBlock = 8 * 1024 * 1024;
constexpr std::size_t kSparePiece = 16 * 1024;
// Texts below this have their trees in the heap's blocks (see arena_sizing_for).
constexpr std::uintmax_t kSmallText = 512 * 1024;
constexpr std::size_t kSmallestFirstBlock = 4 * 1024;
}  // namespace

ArenaSizing arena_sizing_for(std::uintmax_t text_size) {
    if (text_size >= kSmallText) return ArenaSizing{};
    // A quarter of the text: most members of a draft's root hold little.
    const std::size_t first =
        std::clamp(std::bit_ceil(static_cast<std::size_t>(text_size / 4)), kSmallestFirstBlock, kFirstBlock);
    return ArenaSizing{.first_block = first, .heap_below = kOwnMappingFrom};
}

Arena::~Arena() { release(); }

void Arena::free_block(const Block& block) {
    if (block.heap) {
        std::free(block.data);
    } else {
        ::munmap(block.data, block.size);
    }
}

void Arena::release() {
    for (const Block& block : blocks_) free_block(block);
    blocks_.clear();
    cursors_.assign(1, Cursor{});
    group_ = 0;
}

void Arena::reset() {
    if (blocks_.empty()) return release();
    const Block first = blocks_.front();
    for (std::size_t i = 1; i < blocks_.size(); ++i) free_block(blocks_[i]);
    blocks_.assign(1, Block{first.data, first.size, 0, first.heap});
    cursors_.assign(1, Cursor{});
    Cursor& cursor = cursors_.front();
    cursor.at = static_cast<unsigned char*>(first.data);
    cursor.end = cursor.at + first.size;
    group_ = 0;
}

std::size_t Arena::begin_group() {
    cursors_.emplace_back();
    group_ = cursors_.size() - 1;
    return group_;
}

void Arena::use_group(std::size_t group) { group_ = group; }

void Arena::release_group(std::size_t group) {
    const auto in_group = [&](const Block& block) { return block.group == group; };
    for (const Block& block : blocks_) {
        if (in_group(block)) free_block(block);
    }
    std::erase_if(blocks_, in_group);
    cursors_[group] = Cursor{};
}

void Arena::release_group_to(std::size_t group, SpareBlocks& spare) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto in_group = [&](const Block& block) { return block.group == group; };
    const Cursor& cursor = cursors_[group];
    for (const Block& block : blocks_) {
        if (!in_group(block)) continue;
        // The heap's blocks go back to the heap, where they are as ready.
        if (block.heap) {
            free_block(block);
            continue;
        }
        auto* const begin = static_cast<unsigned char*>(block.data);
        // Of the block being filled, only what was filled is the process's
        // memory: the pages past it were never touched, and go back now.
        std::size_t kept = block.size;
        if (cursor.at >= begin && cursor.at <= begin + block.size) {
            kept = (static_cast<std::size_t>(cursor.at - begin) + page - 1) / page * page;
            if (kept < block.size) ::munmap(begin + kept, block.size - kept);
        }
        if (kept > 0) spare.put(begin, kept);
    }
    std::erase_if(blocks_, in_group);
    cursors_[group] = Cursor{};
}

void* Arena::do_allocate(std::size_t size, std::size_t align) {
    Cursor& cursor = cursors_[group_];
    const auto aligned = [&] {
        const auto at = reinterpret_cast<std::uintptr_t>(cursor.at);
        return reinterpret_cast<unsigned char*>((at + align - 1) & ~(std::uintptr_t{align} - 1));
    };
    unsigned char* p = aligned();
    if (cursor.at == nullptr || size > static_cast<std::size_t>(cursor.end - p)) {
        add_block(size + align);
        p = aligned();
    }
    cursor.at = p + size;
    return p;
}

void Arena::add_block(std::size_t at_least) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto whole_pages = [](std::size_t size) { return (size + page - 1) / page * page; };
    Cursor& cursor = cursors_[group_];
    if (spare_ != nullptr && take_spare(whole_pages(std::max(at_least, kSparePiece)))) return;
    cursor.next_block =
        cursor.next_block == 0 ? sizing_.first_block : std::min(cursor.next_block * 2, kLargestBlock);
    const std::size_t size = whole_pages(std::max(cursor.next_block, at_least));
    const bool heap = size < sizing_.heap_below;
    void* data = heap ? std::malloc(size)
                      : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == (heap ? nullptr : MAP_FAILED)) throw std::bad_alloc();
    blocks_.push_back(Block{data, size, group_, heap});
    cursor.at = static_cast<unsigned char*>(data);
    cursor.end = cursor.at + size;
}

// Spare memory is the process's already: the unused end of a piece taken
// from it would be held for nothing, so it is taken a little at a time, each
// piece where the last one ended when it can be (the block then only grows).
bool Arena::take_spare(std::size_t size) {
    Cursor& cursor = cursors_[group_];
    const auto piece = spare_->take(size, cursor.end);
    if (!piece) return false;
    auto* const data = static_cast<unsigned char*>(piece->data);
    if (data == cursor.end && !blocks_.empty() && blocks_.back().group == group_ && !blocks_.back().heap &&
        static_cast<unsigned char*>(blocks_.back().data) + blocks_.back().size == data) {
        blocks_.back().size += piece->size;
        cursor.end += piece->size;
        return true;
    }
    blocks_.push_back(Block{piece->data, piece->size, group_});
    cursor.at = data;
    cursor.end = data + piece->size;
    return true;
}

// ---------------------------------------------------------------- spare blocks

void SpareBlocks::close() {
    const std::lock_guard lock(mutex_);
    for (const Block& block : blocks_) ::munmap(block.data, block.size);
    blocks_.clear();
    closed_ = true;
}

void SpareBlocks::put(void* data, std::size_t size) {
    const std::lock_guard lock(mutex_);
    if (closed_) {
        ::munmap(data, size);
        return;
    }
    blocks_.push_back(Block{data, size});
}

std::optional<SpareBlocks::Block> SpareBlocks::take(std::size_t size, const void* after) {
    const std::lock_guard lock(mutex_);
    // The block that goes on where the taker's ends, else the largest, so
    // that the next pieces go on from this one.
    auto pick = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if (it->size < size) continue;
        if (it->data == after) {
            pick = it;
            break;
        }
        if (pick == blocks_.end() || it->size > pick->size) pick = it;
    }
    if (pick == blocks_.end()) return std::nullopt;
    if (pick->size > size) {
        // The front of the block: any whole pages of a mapping are unmapped
        // on their own, so each piece is given back as a block of its own.
        const Block piece{pick->data, size};
        pick->data = static_cast<unsigned char*>(pick->data) + size;
        pick->size -= size;
        return piece;
    }
    const Block block = *pick;
    *pick = blocks_.back();
    blocks_.pop_back();
    return block;
}

// ---------------------------------------------------------------- lanes

// The arenas of all lanes, which outlive every lane: a container of one lane
// may hold a table or a string that another lane allocated.
struct ArenaLanes::Shared {
    std::mutex mutex;
    std::vector<std::unique_ptr<Arena>> arenas;
    // The uncounted lanes, which values point to without holding them.
    std::vector<std::unique_ptr<bj::memory_resource>> uncounted;
    std::shared_ptr<SpareBlocks> spare;
    ArenaSizing sizing;
};

namespace {

// A lane: one arena of the memory, filled by one thread at a time.
class Lane final : public bj::memory_resource {
public:
    Lane(const ArenaLanes::Shared* memory, Arena& arena) : memory_(memory), arena_(arena) {}
    const ArenaLanes::Shared* memory() const { return memory_; }
    void* bump(std::size_t size, std::size_t align) { return arena_.bump(size, align); }

private:
    void* do_allocate(std::size_t size, std::size_t align) override { return arena_.bump(size, align); }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const bj::memory_resource& other) const noexcept override;

    const ArenaLanes::Shared* memory_;
    Arena& arena_;
};

}  // namespace
}  // namespace tarvo::json

// An uncounted lane's values skip their frees, and a tree of them its walk.
template <>
struct boost::json::is_deallocate_trivial<tarvo::json::Lane> : std::true_type {};

// A counted lane holds the memory of all lanes. Boost's counted wrapper calls
// no two memories equal: this one asks the lanes, so that values move between
// lanes of one memory without a copy. (Were the wrapper ever not used, the
// lanes would only copy: the test of the lanes sees it.)
template <>
class boost::json::detail::shared_resource_impl<tarvo::json::Lane> final : public shared_resource {
public:
    shared_resource_impl(std::shared_ptr<tarvo::json::ArenaLanes::Shared> held, tarvo::json::Arena& arena)
        : held_(std::move(held)), lane_(held_.get(), arena) {}
    const tarvo::json::Lane& lane() const { return lane_; }

private:
    // Straight to the lane's arena, which frees nothing one by one.
    void* do_allocate(std::size_t size, std::size_t align) override { return lane_.bump(size, align); }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const memory_resource& other) const noexcept override { return lane_.is_equal(other); }

    std::shared_ptr<tarvo::json::ArenaLanes::Shared> held_;
    tarvo::json::Lane lane_;
};

namespace tarvo::json {
namespace {

using CountedLane = bj::detail::shared_resource_impl<Lane>;

bool Lane::do_is_equal(const bj::memory_resource& other) const noexcept {
    if (const auto* lane = dynamic_cast<const Lane*>(&other)) return lane->memory_ == memory_;
    if (const auto* counted = dynamic_cast<const CountedLane*>(&other)) return counted->lane().memory_ == memory_;
    // An arena the lanes took over (take_member).
    const auto* arena = dynamic_cast<const Arena*>(&other);
    return arena != nullptr && arena->held_by(memory_);
}

}  // namespace

ArenaLanes::ArenaLanes() : shared_(std::make_shared<Shared>()) {}
ArenaLanes::ArenaLanes(std::shared_ptr<SpareBlocks> spare, ArenaSizing sizing) : ArenaLanes() {
    shared_->spare = std::move(spare);
    shared_->sizing = sizing;
}

void ArenaLanes::fill_spare_first() {
    const std::lock_guard lock(shared_->mutex);
    for (const auto& arena : shared_->arenas) arena->leave_block();
}
ArenaLanes::~ArenaLanes() = default;

Arena& ArenaLanes::new_arena() {
    const std::lock_guard lock(shared_->mutex);
    return *shared_->arenas.emplace_back(std::make_unique<Arena>(shared_->spare, shared_->sizing));
}

bj::storage_ptr ArenaLanes::lane() { return bj::make_shared_resource<Lane>(shared_, new_arena()); }

bj::storage_ptr ArenaLanes::uncounted_lane() {
    Arena& arena = new_arena();
    auto lane = std::make_unique<Lane>(shared_.get(), arena);
    Lane* const pointer = lane.get();
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->uncounted.push_back(std::move(lane));
    }
    return bj::storage_ptr(pointer);
}

Value ArenaLanes::holding(Value root) {
    // Moved, not copied: the memories are equal, so only the root itself
    // changes its storage.
    return Value(std::move(root), lane());
}

Value* ArenaLanes::take_member(Document& document, std::string_view key, SpareBlocks* spare) {
    Object* root = document.root_.if_object();
    Value* member = root != nullptr ? root->if_contains(key) : nullptr;
    if (document.arena_ == nullptr || member == nullptr) return nullptr;
    Arena& arena = *document.arena_;
    for (auto& item : *root) {
        if (item.key() != key) item.value().emplace_null();
    }
    // Every copy of a repeated key but the last is freed with the others.
    std::size_t kept_group = 0;
    for (const auto& [name, group] : document.groups_) {
        if (name == key) kept_group = group;
    }
    for (const auto& [name, group] : document.groups_) {
        if (group == kept_group) continue;
        if (spare != nullptr) {
            arena.release_group_to(group, *spare);
        } else {
            arena.release_group(group);
        }
    }
    document.groups_.clear();
    // What is added to the member from here on goes to the first group,
    // which stays with it.
    arena.use_group(0);
    arena.lanes_ = shared_.get();
    const std::lock_guard lock(shared_->mutex);
    shared_->arenas.push_back(std::move(document.arena_));
    return member;
}

// Where each member of a document's root begins in its arena, and each
// member of the one root member whose members go apart.
struct MemberTracker {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    Arena* arena = nullptr;
    Document::MemberGroups* groups = nullptr;
    Document::NestedGroups* nested = nullptr;
    std::string nested_in;  // that root member's key; empty: none
    std::size_t parent = kNone;  // its group, while it is being read

    // Keys of the root (allocated as they are read) and the root's own table
    // stay in the first group, which is never released.
    void begin_key() { arena->use_group(0); }
    void begin_member(std::string_view key) {
        groups->emplace_back(std::string(key), arena->begin_group());
        parent = !nested_in.empty() && key == nested_in ? groups->back().second : kNone;
    }
    void begin_root() { arena->use_group(0); }
    // Likewise inside that member: its keys and its own table stay in its
    // group, each of its members' values goes to one of its own.
    bool in_nested() const { return parent != kNone; }
    void begin_nested_key() { arena->use_group(parent); }
    void begin_nested_member(std::string_view key) {
        nested->push_back({groups->back().first, std::string(key), arena->begin_group()});
    }
    void end_nested() { arena->use_group(parent); }
};

namespace {

// ---------------------------------------------------------------- parsing

// Exact conversion for the common case: at most 15 significant digits (the
// integer is then exact in a double) and a power of ten that is itself exact
// (|e| <= 22), so one multiplication or division rounds correctly.
bool fast_exact_double(std::string_view text, double& out) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::uint64_t mantissa = 0;
    int digits = 0;
    int exponent = 0;
    bool seen_point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (mantissa == 0 && c == '0') {
                if (seen_point) --exponent;  // leading zeros after the point
                continue;
            }
            if (++digits > 15) return false;
            mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            if (seen_point) --exponent;
        } else if (c == '.') {
            seen_point = true;
        } else {
            break;
        }
    }
    if (i < text.size()) {
        if (text[i] != 'e' && text[i] != 'E') return false;
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        int e = 0;
        for (; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            if (e > 1000) return false;
            e = e * 10 + (text[i] - '0');
        }
        exponent += exp_negative ? -e : e;
    }
    double value = static_cast<double>(mantissa);
    if (mantissa != 0) {
        if (exponent < -22 || exponent > 22) return false;
        value = exponent < 0 ? value / kPow10[-exponent] : value * kPow10[exponent];
    }
    out = negative ? -value : value;
    return true;
}

// The double a number's text stands for, rounded correctly; false for one
// too large to be a double. Too small rounds to zero; Boost's estimate
// `approx` is close enough to tell the two apart.
bool double_of_text(double approx, std::string_view text, double& d) {
    if (fast_exact_double(text, d)) return true;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
        if (std::fabs(approx) >= 1.0) return false;
        d = text.front() == '-' ? -0.0 : 0.0;
    }
    return true;
}

// The same for a number the parser gave in pieces: `parts` holds those met
// before its last piece `last` (and the whole text afterwards).
bool double_of_parts(double approx, std::string& parts, bj::string_view last, double& d) {
    if (parts.empty()) return double_of_text(approx, std::string_view(last.data(), last.size()), d);
    parts.append(last.data(), last.size());
    return double_of_text(approx, parts, d);
}

// A member of the root read on a value stack of its own, so that its object is
// whole, and at a fixed place, as soon as its text ends (see
// DocumentBuilder::when_member_read). Only the last copy of a repeated key
// goes back into the root.
class SetAside {
public:
    SetAside(std::string key, DocumentBuilder::MemberRead read, bj::storage_ptr storage)
        : key_(std::move(key)), read_(std::move(read)), storage_(std::move(storage)) {}

    // Whether the root member `key` is a copy of this one; a later copy
    // replaces the one read before.
    bool begins(std::string_view key) {
        if (key != key_) return false;
        value_.reset();
        return true;
    }
    bj::value_stack& begin() {
        stack_.reset(storage_);
        return stack_;
    }
    void end() {
        value_.emplace(stack_.release());
        const Object& object = value_->get_object();
        read_(std::span<const bj::key_value_pair>(object.begin(), object.end()));
    }
    // Puts the member back in its place in the finished root.
    void restore(Value& root) {
        if (!value_) return;
        if (Value* place = root.is_object() ? root.get_object().if_contains(key_) : nullptr) {
            *place = std::move(*value_);  // one memory: the tables stay where they are
        }
        value_.reset();
    }

private:
    std::string key_;
    DocumentBuilder::MemberRead read_;
    bj::storage_ptr storage_;
    bj::value_stack stack_;
    std::optional<Value> value_;
};

// Builds the tree like Boost's own parser does, except for doubles: Boost 1.81
// converts decimal text to double with a fast but inexact method (off by an ulp
// for about a quarter of all doubles), so we convert the number's text again
// with std::from_chars, which rounds correctly.
struct TreeBuilder {
    static constexpr std::size_t max_object_size = Object::max_size();
    static constexpr std::size_t max_array_size = Array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    bj::value_stack st;
    bj::value_stack* top = &st;  // the stack values go to: st, or the set-aside member's
    SetAside* aside = nullptr;   // a root member read on a stack of its own
    bool aside_next = false;     // the root member being read is the one set aside
    std::string number_parts;    // a number's text split over several calls
    bool out_of_range = false;   // set when a double does not fit
    MemberTracker* members = nullptr;  // told where each root member starts
    std::size_t depth = 0;
    std::string key_parts;       // a root key's text split over several calls

    TreeBuilder(bj::storage_ptr sp, unsigned char* buffer, std::size_t size)
        : st(std::move(sp), buffer, size) {}

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) {
        if (depth++ == 1 && aside_next) top = &aside->begin();
        return true;
    }
    bool on_object_end(std::size_t n, bj::error_code&) {
        if (--depth == 0 && members != nullptr) members->begin_root();
        if (depth == 1 && members != nullptr && members->in_nested()) members->end_nested();
        top->push_object(n);
        if (depth == 1 && top != &st) {
            // The root holds a null in its place until the parse is done.
            top = &st;
            st.push_null();
            aside->end();
        }
        return true;
    }
    bool on_array_begin(bj::error_code&) {
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t n, bj::error_code&) {
        --depth;
        top->push_array(n);
        return true;
    }
    bool tracked_key() const { return members != nullptr && (depth == 1 || (depth == 2 && members->in_nested())); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (tracked_key()) key_parts.append(s.data(), s.size());
        top->push_chars(s);
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        if (!tracked_key()) {
            top->push_key(s);
            return true;
        }
        const bool nested = depth == 2;
        if (nested) {
            members->begin_nested_key();
        } else {
            members->begin_key();
        }
        top->push_key(s);
        key_parts.append(s.data(), s.size());
        if (nested) {
            members->begin_nested_member(key_parts);
        } else {
            members->begin_member(key_parts);
            aside_next = aside != nullptr && aside->begins(key_parts);
        }
        key_parts.clear();
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        top->push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        top->push_string(s);
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_parts.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
        number_parts.clear();
        top->push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        number_parts.clear();
        top->push_uint64(u);
        return true;
    }
    bool on_double(double approx, bj::string_view s, bj::error_code& ec) {
        double d = 0.0;
        if (!double_of_parts(approx, number_parts, s, d)) {
            out_of_range = true;
            ec = bj::error::exponent_overflow;
            return false;
        }
        number_parts.clear();
        top->push_double(d);
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        top->push_bool(b);
        return true;
    }
    bool on_null(bj::error_code&) {
        top->push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

struct Position {
    std::size_t line;
    std::size_t column;
};

// Line and column after consuming the first `consumed` bytes; the column
// counts bytes since the line's start.
Position position_after(std::string_view text, std::size_t consumed) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, consumed - line_start};
}

struct ErrorAt {
    std::string what;
    std::size_t consumed;  // bytes consumed at the reported position
};

// `size`: the bytes of the text known so far; `offset`: where the parser stopped.
ErrorAt describe_error(bj::error_code ec, std::size_t size, std::size_t offset, bool number_out_of_range) {
    // Up to and including the offending byte, or everything for an unexpected end.
    ErrorAt out{{}, std::min(offset + 1, size)};
    if (ec == bj::error::incomplete) {
        out.what = "EOF while parsing a value";
        out.consumed = size;
    } else if (ec == bj::error::syntax) {
        out.what = "expected value";
    } else if (ec == bj::error::extra_data) {
        out.what = "trailing characters";
    } else if (ec == bj::error::too_deep) {
        out.what = "recursion limit exceeded";
    } else if (ec == bj::error::exponent_overflow) {
        out.what = "number out of range";
        // Our own range check stops after the number; point at its last digit.
        if (number_out_of_range) out.consumed = offset;
    } else {
        out.what = ec.message();
    }
    return out;
}

std::string with_position(std::string what, Position at) {
    what += " at line ";
    what += std::to_string(at.line);
    what += " column ";
    what += std::to_string(at.column);
    return what;
}

std::string error_text(bj::error_code ec, std::string_view text, std::size_t offset,
                       bool number_out_of_range) {
    ErrorAt error = describe_error(ec, text.size(), offset, number_out_of_range);
    return with_position(std::move(error.what), position_after(text, error.consumed));
}

// ---------------------------------------------------------------- writing

// For each byte: 0 = copy as is, 'u' = \u00XX, otherwise the letter after '\'.
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

// The high bit of each byte of `word` that may need an escape (a control
// character, a quote or a backslash) is set in the result.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t escape_flags(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
}

// Longest text: sign, "0.0000", 17 digits; or sign, 17 digits, '.', "e-324".
constexpr std::size_t kDoubleBuffer = 32;

// Writes `value` into `buf` as the writer prints it; returns the end.
char* format_double_into(char* buf, double value) {
    char* out = buf;
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    // Shortest round-trip digits and the exponent, e.g. "-1.2345e+17".
    char sci[kDoubleBuffer];
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    const char* const end = res.ptr;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[20];
    int n = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    while (n > 1 && digits[n - 1] == '0') --n;
    int exponent = 0;
    if (p < end) {
        ++p;  // 'e'
        bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
        if (negative) exponent = -exponent;
    }
    const int point = exponent + 1;

    if (n <= point && point <= 16) {
        std::memcpy(out, digits, n);
        out += n;
        std::memset(out, '0', point - n);
        out += point - n;
        *out++ = '.';
        *out++ = '0';
    } else if (0 < point && point <= 16) {
        std::memcpy(out, digits, point);
        out += point;
        *out++ = '.';
        std::memcpy(out, digits + point, n - point);
        out += n - point;
    } else if (-5 < point && point <= 0) {
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', -point);
        out += -point;
        std::memcpy(out, digits, n);
        out += n;
    } else {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, n - 1);
            out += n - 1;
        }
        *out++ = 'e';
        out = std::to_chars(out, buf + kDoubleBuffer, point - 1).ptr;
    }
    return out;
}

template <class Int>
void append_integer(std::string& out, Int value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// The bytes write_string() adds for one text.
std::size_t written_string_size(std::string_view text) {
    std::size_t size = text.size() + 2;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // Eight bytes at a time while none needs an escape, as write_string() does.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((escape_flags(word) & kHighBits) == 0) {
                p += 8;
                continue;
            }
        }
        const char escape = kEscapes[static_cast<unsigned char>(*p++)];
        if (escape != 0) size += escape == 'u' ? 5 : 1;
    }
    return size;
}

template <class Int>
std::size_t written_integer_size(Int value) {
    char buf[24];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf);
}

// What Writer writes, counted instead of written (the order of the keys
// does not change it).
// A part written already (WriteOptions::written_part) counts as its text.
struct WrittenPart {
    const Value* value = nullptr;
    std::size_t size = 0;
};

std::size_t written_size_at(const Value& v, bool pretty, std::size_t depth, WrittenPart part = {}) {
    if (&v == part.value) return part.size;
    // A newline and the indent of the level below, before each member or element.
    const auto item_start = [&] { return pretty ? 1 + (depth + 1) * 2 : 0; };
    switch (v.kind()) {
        case bj::kind::null: return 4;
        case bj::kind::bool_: return v.get_bool() ? 4 : 5;
        case bj::kind::int64: return written_integer_size(v.get_int64());
        case bj::kind::uint64: return written_integer_size(v.get_uint64());
        case bj::kind::double_: {
            char buf[kDoubleBuffer];
            return static_cast<std::size_t>(format_double_into(buf, v.get_double()) - buf);
        }
        case bj::kind::string: return written_string_size(std::string_view(v.get_string()));
        case bj::kind::array: {
            const Array& a = v.get_array();
            if (a.empty()) return 2;
            std::size_t size = 2 + (a.size() - 1) + (pretty ? 1 + depth * 2 : 0);
            for (const Value& item : a) size += item_start() + written_size_at(item, pretty, depth + 1, part);
            return size;
        }
        case bj::kind::object: {
            const Object& o = v.get_object();
            if (o.empty()) return 2;
            std::size_t size = 2 + (o.size() - 1) + (pretty ? 1 + depth * 2 : 0);
            for (const bj::key_value_pair& kv : o) {
                size += item_start() + written_string_size(std::string_view(kv.key())) + (pretty ? 2 : 1) +
                        written_size_at(kv.value(), pretty, depth + 1, part);
            }
            return size;
        }
    }
    return 0;
}

class Writer {
public:
    Writer(std::string& out, const WriteOptions& options)
        : out_(out),
          pretty_(options.pretty),
          sorted_(options.key_order == KeyOrder::sorted),
          written_part_(options.written_part),
          written_text_(options.written_text),
          depth_(options.depth) {}
    // The text so far goes to `each` whenever it reaches `piece` bytes
    // between two members or elements, and is cleared.
    Writer(std::string& out, const WriteOptions& options, std::size_t piece,
           const std::function<void(std::string_view)>& each)
        : Writer(out, options) {
        piece_ = piece;
        each_ = &each;
    }

    // The whole text: written into room it is given once it passes
    // kCountFrom bytes.
    void whole(const Value& v) {
        whole_ = &v;
        start_ = out_.size();
        depth_at_start_ = depth_;
        value(v);
    }

    void value(const Value& v) {
        if (&v == written_part_) {
            out_.append(written_text_);
            return;
        }
        switch (v.kind()) {
            case bj::kind::null: out_.append("null", 4); break;
            case bj::kind::bool_:
                if (v.get_bool()) {
                    out_.append("true", 4);
                } else {
                    out_.append("false", 5);
                }
                break;
            case bj::kind::int64: append_integer(out_, v.get_int64()); break;
            case bj::kind::uint64: append_integer(out_, v.get_uint64()); break;
            case bj::kind::double_: {
                char buf[kDoubleBuffer];
                out_.append(buf, format_double_into(buf, v.get_double()));
                break;
            }
            case bj::kind::string: {
                const bj::string& s = v.get_string();
                write_string(out_, std::string_view(s.data(), s.size()));
                break;
            }
            case bj::kind::array: array(v.get_array()); break;
            case bj::kind::object: object(v.get_object()); break;
        }
    }

private:
    void array(const Array& a) {
        if (a.empty()) {
            out_.append("[]", 2);
            return;
        }
        out_.push_back('[');
        ++depth_;
        bool first = true;
        for (const Value& item : a) {
            if (!first) out_.push_back(',');
            first = false;
            newline();
            value(item);
            spill();
        }
        --depth_;
        newline();
        out_.push_back(']');
    }

    void object(const Object& o) {
        if (o.empty()) {
            out_.append("{}", 2);
            return;
        }
        out_.push_back('{');
        ++depth_;
        // Drafts and most built records already hold their keys in order:
        // checking costs one comparison per member, sorting several.
        if (!sorted_ || o.size() == 1 || keys_ascending(o)) {
            bool first = true;
            for (const bj::key_value_pair& kv : o) {
                if (!first) out_.push_back(',');
                first = false;
                member(kv);
                spill();
            }
        } else {
            // One scratch vector serves every level: each object sorts its own
            // slice at the end and gives it back when done. Indices, not
            // iterators, because nested objects may grow the vector.
            const std::size_t base = order_.size();
            for (const bj::key_value_pair& kv : o) order_.push_back(&kv);
            std::sort(order_.begin() + base, order_.end(),
                      [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
                          return key_of(*a) < key_of(*b);
                      });
            const std::size_t stop = order_.size();
            for (std::size_t i = base; i < stop; ++i) {
                if (i != base) out_.push_back(',');
                member(*order_[i]);
                spill();
            }
            order_.resize(base);
        }
        --depth_;
        newline();
        out_.push_back('}');
    }

    void member(const bj::key_value_pair& kv) {
        newline();
        write_string(out_, key_of(kv));
        if (pretty_) {
            out_.append(": ", 2);
        } else {
            out_.push_back(':');
        }
        value(kv.value());
    }

    void spill() {
        if (each_ == nullptr) {
            make_room();
            return;
        }
        if (out_.size() < piece_) return;
        (*each_)(out_);
        out_.clear();
    }

    // A large text is counted and given its room at once: grown by doubling,
    // it would hold the old copy beside the new one and fill twice its pages.
    // Counting a small one would cost more than its growth. A compact text
    // (a reply) gets the power of two its doubling would have ended at: an
    // exact room fitted into the free blocks the analysis left in its heap,
    // and a reply, freed on the HTTP side after the pool's trim, kept them
    // in memory (about 10 MB after analysing a generated 20 MB draft).
    void make_room() {
        if (whole_ == nullptr || out_.size() - start_ < kCountFrom) return;
        const std::size_t room =
            start_ + written_size_at(*whole_, pretty_, depth_at_start_, {written_part_, written_text_.size()});
        out_.reserve(pretty_ ? room : std::bit_ceil(room));
        whole_ = nullptr;
    }

    void newline() {
        if (!pretty_) return;
        out_.push_back('\n');
        out_.append(depth_ * 2, ' ');
    }

    static std::string_view key_of(const bj::key_value_pair& kv) {
        const auto k = kv.key();
        return {k.data(), k.size()};
    }

    static bool keys_ascending(const Object& o) {
        return std::is_sorted(o.begin(), o.end(), [](const bj::key_value_pair& a, const bj::key_value_pair& b) {
            return key_of(a) < key_of(b);
        });
    }

    std::string& out_;
    bool pretty_;
    bool sorted_;
    const Value* written_part_ = nullptr;
    std::string_view written_text_;
    std::size_t depth_ = 0;
    std::vector<const bj::key_value_pair*> order_;
    std::size_t piece_ = 0;
    const std::function<void(std::string_view)>* each_ = nullptr;
    static constexpr std::size_t kCountFrom = 64 << 10;
    const Value* whole_ = nullptr;
    std::size_t start_ = 0;
    std::size_t depth_at_start_ = 0;
};

}  // namespace

namespace {
constexpr std::size_t kArenaThreshold = 64 * 1024;
}  // namespace

namespace {

Result<Value> parse_into(std::string_view text, bj::storage_ptr storage, std::size_t max_depth,
                         MemberTracker* members) {
    bj::parse_options options;
    options.max_depth = max_depth;
    unsigned char buffer[4096];
    try {
        bj::basic_parser<TreeBuilder> parser(options, bj::storage_ptr(), buffer, sizeof buffer);
        parser.handler().st.reset(std::move(storage));
        parser.handler().members = members;
        bj::error_code ec;
        const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
        if (!ec && used < text.size()) ec = bj::error::extra_data;
        if (ec) return fail(error_text(ec, text, used, parser.handler().out_of_range));
        return parser.handler().st.release();
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

namespace {

struct ParseErrorSentence {
    std::string_view reader;
    std::string_view sentence;
};

// The faults describe_error() names; anything else reads as the general one.
constexpr ParseErrorSentence kParseErrorSentences[] = {
    {"EOF while parsing a value", "JSON 内容不完整"},
    {"expected value", "JSON 格式错误"},
    {"trailing characters", "JSON 之后还有多余的内容"},
    {"recursion limit exceeded", "JSON 嵌套层数过多"},
    {"number out of range", "JSON 中的数字超出范围"},
};

}  // namespace

std::string parse_error_text(std::string_view reader_error) {
    std::string_view what = reader_error;
    std::string where;
    // with_position() ends every positioned text with " at line N column M".
    if (const auto at = reader_error.rfind(" at line "); at != std::string_view::npos) {
        const std::string_view position = reader_error.substr(at + 9);
        const auto space = position.find(" column ");
        if (space != std::string_view::npos) {
            what = reader_error.substr(0, at);
            where = "，位于第 " + std::string(position.substr(0, space)) + " 行第 " +
                    std::string(position.substr(space + 8)) + " 列";
        }
    }
    std::string_view sentence = "JSON 无法解析";
    for (const auto& entry : kParseErrorSentences) {
        if (entry.reader == what) sentence = entry.sentence;
    }
    return std::string(sentence) + where + "（" + std::string(reader_error) + "）";
}

Result<Value> parse(std::string_view text, std::size_t max_depth) {
    // Large documents (drafts, indexes) are built in one arena: allocating
    // every node from the general heap costs several times the parse itself.
    // The tree holds the arena, so it lives exactly as long as the values.
    bj::storage_ptr storage;
    if (text.size() >= kArenaThreshold) {
        try {
            storage = bj::make_shared_resource<bj::monotonic_resource>(text.size() + text.size() / 2);
        } catch (const std::bad_alloc&) {
            return fail("out of memory");
        }
    }
    return parse_into(text, std::move(storage), max_depth, nullptr);
}

Result<Value> parse_with(std::string_view text, bj::storage_ptr storage, std::size_t max_depth) {
    return parse_into(text, std::move(storage), max_depth, nullptr);
}

namespace {

// Keeps, per open object it looks into, the keys seen so far.
class DuplicateKeyScan {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit DuplicateKeyScan(std::string_view records) : records_(records) {}

    std::optional<std::string> duplicate;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) {
        frames_.push_back(Frame{true, looked_into(), false, {}});
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        frames_.pop_back();
        return true;
    }
    bool on_array_begin(bj::error_code&) {
        // The records' array: the member named so, of the top object.
        const bool records = !records_.empty() && frames_.size() == 1 && frames_[0].object && top_key_ == records_;
        frames_.push_back(Frame{false, false, records, {}});
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        frames_.pop_back();
        return true;
    }
    bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
        key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(bj::string_view part, std::size_t, bj::error_code& ec) {
        key_.append(part.data(), part.size());
        Frame& frame = frames_.back();
        if (frame.checked && !frame.keys.insert(key_).second) {
            duplicate = std::move(key_);
            ec = bj::error::syntax;  // the answer is known: stop here
            return false;
        }
        if (frames_.size() == 1 && !records_.empty()) top_key_ = key_;
        key_.clear();
        return true;
    }
    bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_double(double, bj::string_view, bj::error_code&) { return true; }
    bool on_bool(bool, bj::error_code&) { return true; }
    bool on_null(bj::error_code&) { return true; }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    struct Frame {
        bool object;
        bool checked;  // an object whose keys are compared
        bool records;  // the array of records
        std::unordered_set<std::string> keys;
    };
    // Whether an object opening now has its keys compared: every one, or with
    // a records' array named only the top object and those records.
    bool looked_into() const {
        if (records_.empty() || frames_.empty()) return true;
        return frames_.size() == 2 && frames_[1].records;
    }

    std::string_view records_;
    std::vector<Frame> frames_;
    std::string key_;
    std::string top_key_;  // the last key of the top object
};

}  // namespace

namespace {

// Follows the document only as deep as the members asked for: the rest is
// read (and refused) as parse() reads it, and dropped.
class TopMemberScan {
public:
    static constexpr std::size_t max_object_size = Object::max_size();
    static constexpr std::size_t max_array_size = Array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    TopMemberScan(std::span<const std::string_view> names, TopMembers& out) : names_(names), out_(out) {
        out_.members.assign(names.size(), TopMember{});
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) {
        if (depth_ == 0) out_.object = true;
        value_begins(TopMember::Kind::other);
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(bj::error_code&) {
        value_begins(TopMember::Kind::array);
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t n, bj::error_code&) {
        if (--depth_ == 1 && current_ != nullptr) current_->elements = n;
        if (depth_ == 1) current_ = nullptr;
        return true;
    }
    bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
        if (depth_ == 1) key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(bj::string_view part, std::size_t, bj::error_code&) {
        if (depth_ != 1) return true;
        key_.append(part.data(), part.size());
        asked_ = nullptr;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == key_) asked_ = &out_.members[i];
        }
        key_.clear();
        return true;
    }
    bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
        string_piece(part);
        return true;
    }
    bool on_string(bj::string_view part, std::size_t, bj::error_code&) {
        string_piece(part);
        if (depth_ == 1) current_ = nullptr;
        return true;
    }
    bool on_number_part(bj::string_view part, bj::error_code&) {
        number_parts_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return scalar(); }
    bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return scalar(); }
    bool on_double(double approx, bj::string_view s, bj::error_code& ec) {
        double d = 0.0;
        if (!double_of_parts(approx, number_parts_, s, d)) {
            ec = bj::error::exponent_overflow;
            return false;
        }
        return scalar();
    }
    bool on_bool(bool, bj::error_code&) { return scalar(); }
    bool on_null(bj::error_code&) { return scalar(); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // A value of the top object starts: a member asked for takes it, in
    // place of what an earlier copy of its key held.
    void value_begins(TopMember::Kind kind) {
        if (depth_ != 1 || asked_ == nullptr) return;
        *asked_ = TopMember{.kind = kind};
        current_ = kind == TopMember::Kind::other ? nullptr : asked_;
        asked_ = nullptr;
    }
    // A piece of a string value; the first piece of one asked for begins it.
    void string_piece(bj::string_view part) {
        if (depth_ != 1) return;
        if (current_ == nullptr) value_begins(TopMember::Kind::string);
        if (current_ != nullptr) current_->text.append(part.data(), part.size());
    }
    bool scalar() {
        number_parts_.clear();
        value_begins(TopMember::Kind::other);
        return true;
    }

    std::span<const std::string_view> names_;
    TopMembers& out_;
    std::size_t depth_ = 0;
    std::string key_;
    std::string number_parts_;
    TopMember* asked_ = nullptr;    // the member whose value comes next
    TopMember* current_ = nullptr;  // the string or array being read into it
};

}  // namespace

std::optional<TopMembers> read_top_members(std::string_view text, std::span<const std::string_view> names,
                                           std::size_t max_depth) {
    bj::parse_options options;
    options.max_depth = max_depth;
    TopMembers out;
    try {
        bj::basic_parser<TopMemberScan> parser(options, names, out);
        bj::error_code ec;
        const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
        if (ec || used < text.size()) return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return out;
}

namespace {

// Builds what a Keep names on a value stack and only steps over the rest;
// every number is still converted, so a text parse() refuses is refused.
class FilteredTreeBuilder {
public:
    static constexpr std::size_t max_object_size = Object::max_size();
    static constexpr std::size_t max_array_size = Array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    // The stack's own room is taken from `storage` too: the values it holds
    // until their container ends are most of what the read takes.
    FilteredTreeBuilder(const Keep& keep, bj::storage_ptr storage) : st(storage), root_(&keep) {
        st.reset(std::move(storage));
    }

    bj::value_stack st;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) {
        open(true);
        return true;
    }
    bool on_object_end(std::size_t n, bj::error_code&) {
        const Frame frame = close();
        if (frame.mode == Mode::whole) st.push_object(n);
        if (frame.mode == Mode::filter) st.push_object(frame.kept);
        return true;
    }
    bool on_array_begin(bj::error_code&) {
        open(false);
        return true;
    }
    bool on_array_end(std::size_t n, bj::error_code&) {
        if (close().mode != Mode::skip) st.push_array(n);
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        const Mode mode = frames_.back().mode;
        if (mode == Mode::whole) st.push_chars(s);
        if (mode == Mode::filter) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        Frame& frame = frames_.back();
        if (frame.mode == Mode::whole) st.push_key(s);
        if (frame.mode != Mode::filter) return true;
        // Most keys come in one part: only a split one is put together.
        if (!key_.empty()) key_.append(s.data(), s.size());
        const std::string_view key = key_.empty() ? std::string_view(s.data(), s.size()) : std::string_view(key_);
        member_ = {Mode::skip, nullptr};
        const auto named = std::find_if(frame.keep->members.begin(), frame.keep->members.end(),
                                        [&](const Keep::Member& m) { return m.name == key; });
        if (named != frame.keep->members.end()) {
            member_ = {named->keep == nullptr ? Mode::whole : Mode::filter, named->keep};
        } else if (frame.keep->others != nullptr) {
            member_ = {Mode::filter, frame.keep->others};
        }
        if (member_.mode != Mode::skip) {
            st.push_key(key);
            ++frame.kept;
        }
        key_.clear();
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (kept()) st.push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        if (kept()) st.push_string(s);
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_parts_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
        number_parts_.clear();
        if (kept()) st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        number_parts_.clear();
        if (kept()) st.push_uint64(u);
        return true;
    }
    bool on_double(double approx, bj::string_view s, bj::error_code& ec) {
        double d = 0.0;
        if (!double_of_parts(approx, number_parts_, s, d)) {
            ec = bj::error::exponent_overflow;
            return false;
        }
        number_parts_.clear();
        if (kept()) st.push_double(d);
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        if (kept()) st.push_bool(b);
        return true;
    }
    bool on_null(bj::error_code&) {
        if (kept()) st.push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    enum class Mode { skip, whole, filter };
    struct Place {
        Mode mode;
        const Keep* keep;
    };
    struct Frame {
        Mode mode;
        const Keep* keep;
        bool object;
        std::size_t kept = 0;  // members kept of a filtered object
    };

    // How the value that starts now is read.
    Place next() const {
        if (frames_.empty()) return {Mode::filter, root_};
        const Frame& parent = frames_.back();
        if (parent.mode != Mode::filter) return {parent.mode, nullptr};
        if (!parent.object) return {Mode::filter, parent.keep};
        return member_;
    }
    bool kept() const { return next().mode != Mode::skip; }
    void open(bool object) {
        const Place place = next();
        frames_.push_back(Frame{place.mode, place.keep, object});
    }
    Frame close() {
        const Frame frame = frames_.back();
        frames_.pop_back();
        return frame;
    }

    const Keep* root_;
    std::vector<Frame> frames_;
    Place member_{Mode::skip, nullptr};  // the member of a filtered object whose value comes next
    std::string key_;
    std::string number_parts_;
};

}  // namespace

struct FilteredBuilder::Parse {
    Parse(const Keep& keep, bj::storage_ptr storage, std::size_t max_depth)
        : parser(options_for(max_depth), keep, std::move(storage)) {}
    static bj::parse_options options_for(std::size_t max_depth) {
        bj::parse_options options;
        options.max_depth = max_depth;
        return options;
    }
    bj::basic_parser<FilteredTreeBuilder> parser;
    bool failed = false;
};

FilteredBuilder::FilteredBuilder(const Keep& keep, bj::storage_ptr storage, std::size_t max_depth)
    : parse_(std::make_unique<Parse>(keep, std::move(storage), max_depth)) {}

FilteredBuilder::~FilteredBuilder() = default;

bool FilteredBuilder::add(std::string_view piece) {
    Parse& p = *parse_;
    if (p.failed) return false;
    try {
        std::size_t used = 0;
        if (!p.parser.done()) {
            bj::error_code ec;
            used = p.parser.write_some(true, piece.data(), piece.size(), ec);
            if (ec) p.failed = true;
        }
        // The parser stops only after the whole document: white space may follow it.
        if (!p.failed) p.failed = !skip_json_space(piece.substr(used)).empty();
    } catch (const std::exception&) {
        p.failed = true;
    }
    return !p.failed;
}

std::optional<Value> FilteredBuilder::finish() && {
    Parse& p = *parse_;
    if (p.failed) return std::nullopt;
    try {
        if (!p.parser.done()) {
            bj::error_code ec;
            p.parser.write_some(false, nullptr, 0, ec);
            if (ec) return std::nullopt;
        }
        return p.parser.handler().st.release();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> duplicate_key(std::string_view text, std::size_t max_depth, std::string_view records) {
    bj::parse_options options;
    options.max_depth = max_depth;
    try {
        bj::basic_parser<DuplicateKeyScan> parser(options, records);
        bj::error_code ec;
        parser.write_some(false, text.data(), text.size(), ec);
        return std::move(parser.handler().duplicate);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

Document::Document(std::unique_ptr<Arena> arena, MemberGroups groups, NestedGroups nested, Value root)
    : arena_(std::move(arena)), groups_(std::move(groups)), nested_(std::move(nested)), root_(std::move(root)) {}

Document::Document(Document&& other) noexcept
    : arena_(std::move(other.arena_)),
      groups_(std::move(other.groups_)),
      nested_(std::move(other.nested_)),
      root_(std::move(other.root_)) {}

Document::~Document() = default;

void Document::release_group(std::size_t group, SpareBlocks* spare) {
    if (spare != nullptr) {
        arena_->release_group_to(group, *spare);
    } else {
        arena_->release_group(group);
    }
}

void Document::release_member(std::string_view key, SpareBlocks* spare) {
    if (arena_ == nullptr) return;
    if (Object* object = root_.if_object()) {
        if (Value* member = object->if_contains(key)) member->emplace_null();
    }
    for (const auto& [name, group] : groups_) {
        if (name == key) release_group(group, spare);
    }
    for (const NestedGroup& nested : nested_) {
        if (nested.parent == key) release_group(nested.group, spare);
    }
    std::erase_if(nested_, [&](const NestedGroup& nested) { return nested.parent == key; });
}

void Document::release_nested_member(std::string_view parent, std::string_view key, SpareBlocks* spare) {
    const auto of_parent = [&](const NestedGroup& nested) { return nested.parent == parent; };
    if (arena_ == nullptr || std::none_of(nested_.begin(), nested_.end(), of_parent)) return;
    Object* object = root_.if_object();
    Value* holder = object != nullptr ? object->if_contains(parent) : nullptr;
    Object* members = holder != nullptr ? holder->if_object() : nullptr;
    if (members == nullptr) return;
    if (Value* member = members->if_contains(key)) member->emplace_null();
    for (const NestedGroup& nested : nested_) {
        if (nested.parent == parent && nested.key == key) release_group(nested.group, spare);
    }
    std::erase_if(nested_, [&](const NestedGroup& nested) { return nested.parent == parent && nested.key == key; });
}

struct DocumentBuilder::Parse {
    Parse(std::size_t max_depth, ArenaSizing sizing)
        : arena(std::make_unique<Arena>(sizing)), tracker{arena.get(), &groups, &nested}, parser(options_for(max_depth),
                                                                                   bj::storage_ptr(), buffer,
                                                                                   sizeof buffer) {
        parser.handler().st.reset(bj::storage_ptr(arena.get()));
        parser.handler().members = &tracker;
    }
    static bj::parse_options options_for(std::size_t max_depth) {
        bj::parse_options options;
        options.max_depth = max_depth;
        return options;
    }

    // The error at `offset` of `piece`, the piece being the last one given.
    void fail_at(bj::error_code ec, std::string_view piece, std::size_t offset) {
        ErrorAt at = describe_error(ec, before + piece.size(), before + offset, parser.handler().out_of_range);
        const std::string_view seen = piece.substr(0, at.consumed - before);
        Position position{1 + lines + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n')), 0};
        const std::size_t last_newline = seen.rfind('\n');
        const std::size_t start = last_newline == std::string_view::npos ? line_start : before + last_newline + 1;
        position.column = at.consumed - start;
        error = with_position(std::move(at.what), position);
    }

    std::unique_ptr<Arena> arena;  // declared first: outlives the tree
    Document::MemberGroups groups;
    Document::NestedGroups nested;
    MemberTracker tracker;
    unsigned char buffer[4096];
    bj::basic_parser<TreeBuilder> parser;
    std::size_t before = 0;      // bytes of the pieces before
    std::size_t lines = 0;       // line ends in them
    std::size_t line_start = 0;  // where the line after the last of them starts
    std::string held;            // a UTF-8 sequence cut by the end of the last piece
    std::optional<std::string> error;
    std::optional<SetAside> aside;

    // Parses the next bytes; false once the text is bad.
    bool feed(std::string_view piece);
};

DocumentBuilder::DocumentBuilder(std::size_t max_depth) : parse_(std::make_unique<Parse>(max_depth, ArenaSizing{})) {}

DocumentBuilder::DocumentBuilder(std::size_t max_depth, std::uintmax_t text_size)
    : parse_(std::make_unique<Parse>(max_depth, arena_sizing_for(text_size))) {}

DocumentBuilder::~DocumentBuilder() = default;

void DocumentBuilder::group_members_of(std::string_view key) { parse_->tracker.nested_in = std::string(key); }

void DocumentBuilder::when_member_read(std::string_view key, MemberRead read) {
    Parse& p = *parse_;
    p.aside.emplace(std::string(key), std::move(read), bj::storage_ptr(p.arena.get()));
    p.parser.handler().aside = &*p.aside;
}

namespace {

// Where a UTF-8 sequence begins that the end of `piece` cuts short, or the
// piece's size. The parser reports a bad sequence cut by the end of a piece
// at the byte where it goes on, not where it starts: such a tail waits for
// the next piece.
// The bytes of the UTF-8 sequence a lead byte starts (1 for ASCII).
std::size_t sequence_length(char lead) {
    const auto byte = static_cast<unsigned char>(lead);
    return byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
}

std::size_t start_of_cut_sequence(std::string_view piece) {
    for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
        const char byte = piece[piece.size() - back];
        if ((static_cast<unsigned char>(byte) & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        return sequence_length(byte) > back ? piece.size() - back : piece.size();
    }
    return piece.size();
}

}  // namespace

bool DocumentBuilder::add(std::string_view piece) {
    Parse& p = *parse_;
    if (p.error) return false;
    if (!p.held.empty()) {
        // The held sequence with what it lacks (or all there is, to wait again).
        const std::size_t length = sequence_length(p.held.front());
        const std::size_t taken = std::min(length - p.held.size(), piece.size());
        p.held.append(piece.substr(0, taken));
        piece.remove_prefix(taken);
        if (p.held.size() < length && piece.empty()) return true;
        const std::string sequence = std::move(p.held);
        p.held.clear();
        if (!p.feed(sequence)) return false;
    }
    const std::size_t cut = start_of_cut_sequence(piece);
    if (!p.feed(piece.substr(0, cut))) return false;
    p.held.assign(piece.substr(cut));
    return true;
}

bool DocumentBuilder::Parse::feed(std::string_view piece) {
    try {
        std::size_t used = 0;
        if (!parser.done()) {
            bj::error_code ec;
            used = parser.write_some(true, piece.data(), piece.size(), ec);
            if (ec) {
                fail_at(ec, piece, used);
                return false;
            }
        }
        // The parser stops only after the whole document: white space may follow it.
        for (std::size_t i = used; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                fail_at(bj::error::extra_data, piece, i);
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    const std::size_t newlines = static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
    if (newlines > 0) {
        lines += newlines;
        line_start = before + piece.rfind('\n') + 1;
    }
    before += piece.size();
    return true;
}

Result<Document> DocumentBuilder::finish() && {
    Parse& p = *parse_;
    if (!p.error && !p.held.empty()) p.feed(p.held);
    if (p.error) return fail(std::move(*p.error));
    try {
        if (!p.parser.done()) {
            bj::error_code ec;
            p.parser.write_some(false, nullptr, 0, ec);
            if (ec) {
                p.fail_at(ec, std::string_view(), 0);
                return fail(std::move(*p.error));
            }
        }
        Value root = p.parser.handler().st.release();
        if (p.aside) p.aside->restore(root);
        return Document(std::move(p.arena), std::move(p.groups), std::move(p.nested), std::move(root));
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<Document> parse_document(std::string_view text, std::size_t max_depth) {
    DocumentBuilder builder(max_depth);
    builder.add(text);
    return std::move(builder).finish();
}

RecordWriter& RecordWriter::key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += name;
    out_ += "\":";
    return *this;
}

RecordWriter& RecordWriter::string(std::string_view text) {
    write_string(out_, text);
    return *this;
}

RecordWriter& RecordWriter::number(std::uint64_t value) {
    append_integer(out_, value);
    return *this;
}

RecordWriter& RecordWriter::boolean(bool value) {
    out_ += value ? "true" : "false";
    return *this;
}

RecordWriter& RecordWriter::value(const Value& value) {
    Writer(out_, {.key_order = KeyOrder::insertion}).value(value);
    return *this;
}

RecordWriter& RecordWriter::value_or_null(const Value* value) {
    if (value == nullptr) {
        out_ += "null";
        return *this;
    }
    return this->value(*value);
}

void write_to(std::string& out, const Value& value, const WriteOptions& options) {
    Writer(out, options).whole(value);
}

std::pair<std::string, std::string> write_around(const Value& value, const WriteOptions& options) {
    // The part is written as one control byte, which the writer writes
    // nowhere else (a string's are escaped), and cut out there.
    WriteOptions marked = options;
    marked.written_text = "\x01";
    std::string text = write(value, marked);
    const std::size_t at = text.find('\x01');
    if (at == std::string::npos) return {std::move(text), std::string()};
    std::string after = text.substr(at + 1);
    text.resize(at);
    return {std::move(text), std::move(after)};
}

void write_in_pieces(const Value& value, const WriteOptions& options, std::size_t piece,
                     const std::function<void(std::string_view)>& each) {
    std::string out;
    out.reserve(piece + piece / 4);
    Writer(out, options, piece, each).value(value);
    if (!out.empty()) each(out);
}

std::string write_side_by_side(const Array& array, const WriteOptions& options, std::size_t runs) {
    if (array.empty()) return "[]";
    runs = std::clamp<std::size_t>(runs, 1, array.size());
    WriteOptions inner = options;
    inner.depth = options.depth + 1;
    const std::string indent = options.pretty ? "\n" + std::string(inner.depth * 2, ' ') : std::string();
    std::vector<std::string> texts(runs);
    auto run = [&](std::size_t r) {
        std::string& out = texts[r];
        for (std::size_t i = array.size() * r / runs; i < array.size() * (r + 1) / runs; ++i) {
            if (i > 0) out.push_back(',');
            out += indent;
            Writer(out, inner).value(array[i]);
        }
    };
    std::vector<std::future<void>> others;
    for (std::size_t r = 1; r < runs; ++r) others.push_back(std::async(std::launch::async, run, r));
    run(0);
    for (auto& other : others) other.get();
    std::size_t size = 2 + (options.pretty ? 1 + options.depth * 2 : 0);
    for (const auto& text : texts) size += text.size();
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (const auto& text : texts) out += text;
    if (options.pretty) {
        out.push_back('\n');
        out.append(options.depth * 2, ' ');
    }
    out.push_back(']');
    return out;
}

void append_pretty_of_compact(std::string& out, std::string_view compact, std::size_t depth) {
    // The bytes the white space goes around; all others are copied in runs.
    static constexpr auto kMarks = [] {
        std::array<bool, 256> marks{};
        for (const unsigned char c : std::string_view("\"{}[],:")) marks[c] = true;
        return marks;
    }();
    const auto newline = [&] {
        out.push_back('\n');
        out.append(depth * 2, ' ');
    };
    const std::size_t n = compact.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t plain = i;
        while (plain < n && !kMarks[static_cast<unsigned char>(compact[plain])]) ++plain;
        out.append(compact.data() + i, plain - i);
        if (plain == n) break;
        i = plain;
        const char c = compact[i];
        switch (c) {
            case '"': {
                // A string as it stands, up to its closing quote.
                std::size_t end = i + 1;
                while (end < n && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
                end = std::min(end + 1, n);
                out.append(compact.data() + i, end - i);
                i = end;
                continue;
            }
            case '{':
            case '[':
                out.push_back(c);
                if (i + 1 < n && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    out.push_back(compact[++i]);  // an empty one stays on its line
                } else {
                    ++depth;
                    newline();
                }
                break;
            case '}':
            case ']':
                --depth;
                newline();
                out.push_back(c);
                break;
            case ',':
                out.push_back(',');
                newline();
                break;
            default: out.append(": ", 2);  // ':'
        }
        ++i;
    }
}

std::size_t written_size(const Value& value, const WriteOptions& options) {
    return written_size_at(value, options.pretty, 0);
}

std::string write(const Value& value, const WriteOptions& options) {
    std::string out;
    out.reserve(4096);
    write_to(out, value, options);
    return out;
}

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = run; p < end; ++p) {
        // Eight bytes at a time while none of them needs an escape (most
        // texts need none): no control character, no quote, no backslash.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((escape_flags(word) & kHighBits) != 0) break;
            p += 8;
        }
        if (p >= end) break;
        const unsigned char c = static_cast<unsigned char>(*p);
        const char escape = kEscapes[c];
        if (escape == 0) continue;
        out.append(run, p);
        run = p + 1;
        if (escape == 'u') {
            const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(seq, 6);
        } else {
            const char seq[2] = {'\\', escape};
            out.append(seq, 2);
        }
    }
    out.append(run, end);
    out.push_back('"');
}

std::string format_double(double value) {
    char buf[kDoubleBuffer];
    return std::string(buf, format_double_into(buf, value));
}

}  // namespace tarvo::json
