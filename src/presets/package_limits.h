#pragma once
// The limits every preset package and preset folder taken from outside is
// held to, whether it becomes a JianyingPro preset or a local template: a
// small archive must not unpack into gigabytes or a tree too deep to walk.

#include <cstddef>
#include <cstdint>

namespace tarvo::presets {

inline constexpr std::uint64_t kMaxWalkEntries = 100000;
inline constexpr std::uint64_t kMaxWalkBytes = 8589934592ULL;  // 8 GiB
inline constexpr std::uint64_t kMaxZipEntries = 100000;
inline constexpr std::size_t kMaxZipComponents = 32;

inline constexpr const char* kTooManyZipEntries = "ZIP 文件数量超过导入限制。";
inline constexpr const char* kZipTooDeep = "ZIP 目录层级超过限制。";
inline constexpr const char* kImportTooLarge = "预设超过导入限制（100000 个文件或 8 GB）。";
inline constexpr const char* kImportSizeOverflow = "预设文件大小溢出。";

}  // namespace tarvo::presets
