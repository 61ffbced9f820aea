#pragma once
// The checks between an untrusted package or folder and the extension folder:
// the ZIP package, entry names, SKILL.md, extension.json, and the listing and
// hashing of an unpacked folder.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::runtime {

inline constexpr std::uint64_t kMaxPackageBytes = 134'217'728;       // 128 MiB
inline constexpr std::size_t kMaxPackageEntries = 10'000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 536'870'912;      // 512 MiB
inline constexpr std::uint64_t kMaxCompressionRatio = 1'000;
inline constexpr std::uint64_t kRatioCheckedAbove = 1'048'576;       // 1 MiB
inline constexpr std::uint64_t kMaxSkillMdBytes = 1'048'576;
inline constexpr std::size_t kMaxFolderEntries = 10'000;

struct PackageEntryRecord {
    std::string path;  // checked, '/' separators, no trailing '/'
    bool directory = false;
    std::size_t index = 0;
    std::uint64_t declared_size = 0;
};

// The normalized relative path of an entry name, or the refusal.
Result<std::string> check_package_entry_name(std::string_view name);

// Checks the package and unpacks it into `payload`, an existing empty folder.
Status validate_extension_zip(const std::filesystem::path& package, const std::filesystem::path& payload);

std::set<std::string> find_package_roots(const std::vector<PackageEntryRecord>& records);

struct SkillMdFields {
    std::string name;
    std::string version;
};
Result<SkillMdFields> parse_skill_md(const std::filesystem::path& path);
// The same rules over text already read.
Result<SkillMdFields> parse_skill_md_text(std::string_view text);

// Semantic Versioning 2.0.0, 1 to 128 bytes.
bool is_valid_skill_version(std::string_view text);

Status check_extension_json(const std::filesystem::path& folder, const json::Object& entry, std::string_view version);

// {"<relative path>": {"size": n, "sha256": hex}, ...} of every file below
// `folder` but the install marker and caches the system leaves behind.
Result<json::Object> collect_extension_files(const std::filesystem::path& folder);

struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
};
Result<FileDigest> hash_file_limited(const std::filesystem::path& file, std::uint64_t limit);

// Copies a folder that holds only folders and regular files into `target`,
// which must not exist yet.
Status copy_extension_tree(const std::filesystem::path& source, const std::filesystem::path& target);

namespace detail {
// How many files the digest cache let collect_extension_files skip reading
// (for tests of the cache itself).
std::uint64_t digest_cache_hits();
void clear_digest_cache();
}  // namespace detail

}  // namespace tarvo::runtime
