#pragma once
// Unpacking a ZIP package into a folder of its own, refusing every entry whose
// name would lead out of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/result.h"

namespace tarvo {

// The enclosed-name rule: both '/' and '\' separate components. Refused: a NUL
// anywhere, a leading separator, a drive letter with a colon, or a ".." that
// climbs above the start. On success gives the normalised relative path
// (components joined with '/', "." dropped, ".." applied); it may be empty.
Result<std::filesystem::path> zip_enclosed_name(std::string_view name);

// The bounds of a package from outside (an import, a template test), with
// the texts that name each refusal.
struct ZipPackageLimits {
    std::uint64_t max_entries = 0;
    std::uint64_t max_bytes = 0;
    const char* too_many_entries = "";
    const char* too_large = "";
};

struct ZipExtractOptions {
    // Gives a file entry whose Unix mode has the owner's execute bit the
    // execute bits its read bits allow (runtime packages carry programs).
    // setuid, setgid and sticky bits are never kept.
    bool keep_execute_bits = false;
    // Runtime packages carry relative links (bin/python3 -> python3.9). With
    // this set, a link entry whose text stays inside the target is made a
    // real symbolic link, and every other link entry (an absolute text, one
    // that climbs out, a ".." after a normal component) stops the extraction
    // with "zip 中包含指向解压目录之外的链接：<name> -> <text>". Without
    // it a link entry is written as a plain file holding its text.
    bool contained_links = false;
    // With limits, the archive is outside input: before a byte is written its
    // directory is held to the entry count, the total of the declared sizes
    // and check_zip_proportions, a link or special entry is refused
    // (kZipLinkOrSpecial), and no entry may unpack to more than its declared
    // size ("ZIP 解压大小与目录信息不一致。").
    std::optional<ZipPackageLimits> limits;
};

// Unpacks every entry of the archive open on `fd` into `target`. Takes the
// descriptor over and closes it on every path.
// replace_existing: true removes an existing target first; false requires an
// existing target to be empty and then changes nothing when it is not.
Status extract_zip_archive(int fd, const std::filesystem::path& target, bool replace_existing);
Status extract_zip_archive(int fd, const std::filesystem::path& target, bool replace_existing,
                           const ZipExtractOptions& options);

// Opens the archive at `archive_path` and unpacks it with replace_existing true.
Status extract_zip_file(const std::filesystem::path& archive_path, const std::filesystem::path& target);
Status extract_zip_file(const std::filesystem::path& archive_path, const std::filesystem::path& target,
                        const ZipExtractOptions& options);

}  // namespace tarvo
