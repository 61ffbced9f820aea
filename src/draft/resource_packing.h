#pragma once
// Which local files a draft's materials name may go into its Resources
// package. A template draft may come from anyone (a friend's ZIP, a
// download), so its paths are outside input, and the package is what sharing
// zips and uploads: a path to the user's keys or a system file must never be
// copied into it. A media file is packed only when its bytes are media of the
// kind its material says, unless it is one of the template's own files; a
// folder (effects, stickers, text templates) only from the template's or the
// draft's own folder or the editor's folders; and
// nothing from a hidden folder, the data root, the client's configuration
// folder or a system folder, nor anything beyond the size bound.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace tarvo::draft {

// No single packed file or folder may hold more than the import limit: a
// package larger than that could not be imported again.
inline constexpr std::uint64_t kMaxPackedResourceBytes = 8589934592ULL;  // 8 GiB

enum class MediaKind { video, audio, image, font };

// The kind of media the first bytes of a file show (a few hundred bytes are
// enough), or nothing for anything else (text, keys, archives, programs).
std::optional<MediaKind> sniff_media_kind(std::string_view head);

// The reason the path may not be packed, as the text the user reads
// ("未打包：<path>（<why>）"), or nothing when it may. `path` is the path the
// material names, a relative one already taken against `draft_dir` (the
// folder of the draft file); links are followed before anything is judged. A
// file is read for its first bytes. `size` is the file's size, or for a
// folder the size of what lies below it once it is known (0 before).
// With `ask_for_home_files` (a template from outside the user's own drafts,
// whose owner has not said to pack them) a file of the user's home folder
// that is not the template's, the draft's or the editor's is refused with
// kHomeFileNotPackedWhy: a stranger's draft may name the user's photos.
std::optional<std::string> resource_packing_refusal(const std::filesystem::path& path, bool is_directory,
                                                    std::uint64_t size, std::string_view bucket,
                                                    const std::filesystem::path& draft_dir,
                                                    bool ask_for_home_files = false);

inline constexpr const char* kHomeFileNotPackedWhy = "外来模板引用的个人文件，需您确认后才打包";

// The status of the diagnostic a refused path gets; its message is the refusal.
inline constexpr const char* kNotPackedStatus = "not_packed";

// The messages of the refused paths among an analysis' resource_diagnostics
// (the analysis document itself), each once, in order: what an import tells
// the user it left out.
std::vector<std::string> not_packed_messages(const json::Value& analysis);

// "未打包：<path>（超过 8 GB 的打包上限）" when `size` is beyond the bound.
std::optional<std::string> resource_size_refusal(const std::filesystem::path& path, std::uint64_t size);

}  // namespace tarvo::draft
