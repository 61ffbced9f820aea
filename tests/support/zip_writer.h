#pragma once
// A small ZIP writer for tests. It writes what archiving tools refuse to:
// any raw name bytes, any Unix mode, the encrypted flag without encryption, a
// false uncompressed size, and entries in every method the extractor reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::testing {

// Compression methods as numbered in the ZIP format.
inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflate = 8;
inline constexpr std::uint16_t kZipBzip2 = 12;
inline constexpr std::uint16_t kZipLzma = 14;
inline constexpr std::uint16_t kZipZstd = 93;
inline constexpr std::uint16_t kZipXz = 95;

struct ZipTestEntry {
    std::string name;  // raw bytes, written as they are
    std::string data;  // uncompressed content
    std::uint16_t method = kZipDeflate;
    // Stored in the high half of the external attributes, with "made by Unix".
    std::optional<std::uint32_t> unix_mode;
    // Sets flag bit 0 and puts a 12-byte header before the (plain) data.
    bool encrypted = false;
    bool utf8_flag = true;
    // Replaces the true uncompressed size in both headers.
    std::optional<std::uint32_t> declared_size;
    // A different name in the local header only.
    std::optional<std::string> local_name;
};

struct ZipLayout {
    // ZIP64 end records and ZIP64 extra fields for every entry.
    bool zip64 = false;
    std::string comment;
    // The central directory lists the entries last to first (valid; some
    // tools write it so).
    bool reverse_directory = false;
};

std::string build_zip(const std::vector<ZipTestEntry>& entries, const ZipLayout& layout = {});
void write_zip(const std::filesystem::path& path, const std::vector<ZipTestEntry>& entries,
               const ZipLayout& layout = {});

// The bytes of `data` compressed as the method stores them in an entry.
std::string zip_compress(std::uint16_t method, const std::string& data);

}  // namespace tarvo::testing
