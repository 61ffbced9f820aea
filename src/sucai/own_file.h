#pragma once
// What the client's own files beside the material database are made of:
// records of numbers and texts, and a checksum, so that a file that lost or
// changed a byte is never taken for what it names.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo::sucai {

inline constexpr std::size_t kCheckLanes = 64;
inline constexpr std::size_t kCheckStep = kCheckLanes * 4;

// The same value however the bytes are cut into calls of add().
class Checksum {
public:
    Checksum();
    void add(const void* data, std::size_t size);
    std::uint64_t value() const;

private:
    std::uint32_t lane_[kCheckLanes];
    unsigned char step_[kCheckStep];
    std::size_t held_ = 0;
    std::uint64_t total_ = 0;
};

// Runs `write` for `path` on a background thread, one write after another.
// The file is named when the write is handed over, so a write that runs
// later still lands where the search's database lives; a newer write of the
// same file that comes while one waits replaces the waiting one.
void write_own_file_later(const std::filesystem::path& path, std::function<void(const std::filesystem::path&)> write);

// Returns once no write is waiting or running.
void wait_for_own_files();

inline void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
inline void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
inline void put_text(std::string& out, std::string_view text) {
    put_u64(out, text.size());
    out += text;
}

// Reads what the put_ functions wrote, refusing anything that runs past the
// end.
class RecordReader {
public:
    explicit RecordReader(std::string_view data) : data_(data) {}
    bool u64(std::uint64_t& v) {
        if (data_.size() - pos_ < 8) return false;
        std::memcpy(&v, data_.data() + pos_, 8);
        pos_ += 8;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (data_.size() - pos_ < 4) return false;
        std::memcpy(&v, data_.data() + pos_, 4);
        pos_ += 4;
        return true;
    }
    bool text(std::string& out) {
        std::string_view view;
        if (!text(view)) return false;
        out.assign(view);
        return true;
    }
    // The same as a view into the data.
    bool text(std::string_view& out) {
        std::uint64_t n = 0;
        if (!u64(n) || data_.size() - pos_ < n) return false;
        out = data_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    bool at_end() const { return pos_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace tarvo::sucai
