/*
 * Decides whether a local path named by a draft material may be packed, answering with the refusal
 * text or with nothing. The path and the template, draft and editor folders are resolved through
 * links first, so containment is tested on real locations. Location rules run before content: a
 * file outside those three folders must also show, by its first bytes, a media kind its bucket
 * accepts, and the size bound comes last. Separately, refusals recorded in an analysis document
 * are gathered back into a list of distinct messages.
 */
#include "draft/resource_packing.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "app/fs.h"
#include "app/paths.h"

namespace tarvo::draft {

namespace fs = std::filesystem;

namespace {

// Must stay above 376, because transport_stream looks at the byte at offset 376.
constexpr std::size_t kHeadBytes = 512;

// The length test comes first, so a short head is a plain mismatch and substr never gets an offset
// past the end. For example, "WEBP" at offset 8 needs at least 12 bytes.
bool at(std::string_view head, std::size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
}

// ISO base media files (MP4, MOV, M4A, HEIC, AVIF) say what they hold by
// their major brand.
std::optional<MediaKind> iso_media_kind(std::string_view head) {
    if (!at(head, 4, "ftyp") || head.size() < 12) return std::nullopt;
    const std::string_view brand = head.substr(8, 4);
    // Brands are four bytes padded with spaces, so the trailing space is part of the match.
    for (const std::string_view audio : {"M4A ", "M4B ", "M4P ", "F4A "}) {
        if (brand == audio) return MediaKind::audio;
    }
    for (const std::string_view image : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1", "avif", "avis"}) {
        if (brand == image) return MediaKind::image;
    }
    // Any brand not listed above counts as video, so a new audio or image brand has to be added to
    // its list to be told apart.
    return MediaKind::video;
}

// MPEG audio frames (MP3, ADTS AAC) begin with an 11-bit sync word.
bool mpeg_audio_frame(std::string_view head) {
    // The casts matter where char is signed: 0xFF would otherwise compare as -1. Bytes FF FB
    // match, since FB & E0 is E0; the JPEG start FF D8 does not, since D8 & E0 is C0.
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

// An MPEG transport stream: packets of 188 bytes, each beginning with 0x47.
bool transport_stream(std::string_view head) {
    return head.size() > 376 && head[0] == 0x47 && head[188] == 0x47 && head[376] == 0x47;
}

// weakly_canonical also accepts a path whose tail does not exist: it resolves the existing part
// and normalizes the rest. When it fails, the fallback is purely lexical and leaves links
// unresolved.
std::string canonical_or_absolute(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) resolved = fs::absolute(path, ec).lexically_normal();
    return resolved.native();
}

// A component of `path` after those of `base` that names a hidden entry.
bool hidden_below(const fs::path& path, const fs::path& base) {
    // Components of base are skipped by count, not compared, so path must already lie within base.
    // With base "/home/u/.x" the path "/home/u/.x/a" leaves only "a" and is not hidden; with base
    // "/" the ".x" is found. The empty component of a trailing slash is not counted.
    auto i = path.begin();
    for (auto o = base.begin(); o != base.end() && i != path.end(); ++o) {
        if (!o->empty()) ++i;
    }
    for (; i != path.end(); ++i) {
        const std::string& name = i->native();
        if (name.size() > 1 && name.front() == '.' && name != "..") return true;
    }
    return false;
}

// The folder of the client's own configuration (the login key lives there).
fs::path client_config_dir() {
    // A relative value is ignored and HOME is tried instead. With neither usable the result is
    // empty, which the caller must test before comparing paths.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return fs::path(xdg) / std::string(kAppIdentifier);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return fs::path(home) / ".config" / std::string(kAppIdentifier);
    }
    return {};
}

// The template's own folder: the one that holds preset_draft, else the
// draft's folder itself.
fs::path template_root_of(const fs::path& draft_dir) {
    // For example, "/t/preset_draft" gives "/t", so files beside the draft folder count as the
    // template's own.
    if (draft_dir.filename() == "preset_draft" && draft_dir.has_parent_path()) return draft_dir.parent_path();
    return draft_dir;
}

// The media kinds a material of the bucket holds; an empty list is any.
std::vector<MediaKind> expected_kinds(std::string_view bucket) {
    if (bucket == "videos") return {MediaKind::video, MediaKind::image};
    if (bucket == "audios" || bucket == "audio_effects") return {MediaKind::audio, MediaKind::video};
    if (bucket == "images" || bucket == "stickers") return {MediaKind::image};
    if (bucket == "font" || bucket == "fonts") return {MediaKind::font};
    return {};
}

// Tied to the exact lists expected_kinds returns: a single kind other than image reads as a font,
// and a pair not starting with video reads as audio or video. Change both together.
std::string_view kind_text(const std::vector<MediaKind>& kinds) {
    if (kinds.empty()) return "视频、音频、图片或字体";
    if (kinds.size() == 2 && kinds[0] == MediaKind::video) return "视频或图片";
    if (kinds.size() == 2) return "音频或视频";
    if (kinds[0] == MediaKind::image) return "图片";
    return "字体";
}

std::optional<MediaKind> file_media_kind(const fs::path& path) {
    auto opened = open_regular_file(path, OpenRegularOptions{.follow_last_link = true});
    if (!opened) return std::nullopt;
    std::array<char, kHeadBytes> head{};
    std::size_t filled = 0;
    // pread may return fewer bytes than asked, so reading goes on until the buffer is full. End of
    // file and a read error both stop it, and the bytes gathered so far are judged.
    while (filled < head.size()) {
        const ssize_t n = ::pread(opened->fd.get(), head.data() + filled, head.size() - filled,
                                  static_cast<off_t>(filled));
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return sniff_media_kind(std::string_view(head.data(), filled));
}

std::string refused(const fs::path& path, std::string_view why) {
    return "未打包：" + display_path(path) + "（" + std::string(why) + "）";
}

}  // namespace

// Magics containing a zero byte are given an explicit length, since a string_view made from a bare
// literal would end at the first zero. RIFF and FORM are shared containers, so the type at offset
// 8 decides the kind.
std::optional<MediaKind> sniff_media_kind(std::string_view head) {
    if (at(head, 0, "\x89PNG\r\n\x1a\n") || at(head, 0, "\xFF\xD8\xFF") || at(head, 0, "GIF87a") ||
        at(head, 0, "GIF89a") || (at(head, 0, "RIFF") && at(head, 8, "WEBP")) || at(head, 0, "BM") ||
        at(head, 0, std::string_view("II*\0", 4)) || at(head, 0, std::string_view("MM\0*", 4))) {
        return MediaKind::image;
    }
    if (auto iso = iso_media_kind(head)) return iso;
    for (const std::string_view atom : {"moov", "mdat", "wide", "free", "skip", "pnot"}) {
        if (at(head, 4, atom)) return MediaKind::video;  // QuickTime without ftyp
    }
    if (at(head, 0, "\x1A\x45\xDF\xA3") || (at(head, 0, "RIFF") && at(head, 8, "AVI ")) || at(head, 0, "FLV\x01") ||
        at(head, 0, std::string_view("\0\0\x01\xBA", 4)) || at(head, 0, std::string_view("\0\0\x01\xB3", 4)) ||
        at(head, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11") || transport_stream(head)) {
        return MediaKind::video;
    }
    if (at(head, 0, "ID3") || (at(head, 0, "RIFF") && at(head, 8, "WAVE")) || at(head, 0, "fLaC") ||
        at(head, 0, "OggS") || (at(head, 0, "FORM") && (at(head, 8, "AIFF") || at(head, 8, "AIFC"))) ||
        at(head, 0, "#!AMR") || at(head, 0, "caff") || mpeg_audio_frame(head)) {
        return MediaKind::audio;
    }
    if (at(head, 0, std::string_view("\0\x01\0\0", 4)) || at(head, 0, "OTTO") || at(head, 0, "true") ||
        at(head, 0, "ttcf") || at(head, 0, "wOFF") || at(head, 0, "wOF2")) {
        return MediaKind::font;
    }
    return std::nullopt;
}

// A missing or oddly shaped document gives an empty list, and malformed entries are passed over.
// Repeats are dropped by a linear search, which keeps the order of first appearance.
std::vector<std::string> not_packed_messages(const json::Value& analysis) {
    std::vector<std::string> messages;
    const json::Object* document = analysis.if_object();
    const json::Value* diagnostics = document != nullptr ? document->if_contains("resource_diagnostics") : nullptr;
    if (diagnostics == nullptr || !diagnostics->is_array()) return messages;
    for (const json::Value& entry : diagnostics->get_array()) {
        const json::Object* object = entry.if_object();
        if (object == nullptr) continue;
        const json::Value* status = object->if_contains("status");
        const json::Value* message = object->if_contains("message");
        if (status == nullptr || !status->is_string() || status->get_string() != kNotPackedStatus) continue;
        if (message == nullptr || !message->is_string()) continue;
        std::string text(message->get_string());
        if (std::find(messages.begin(), messages.end(), text) == messages.end()) messages.push_back(std::move(text));
    }
    return messages;
}

std::optional<std::string> resource_size_refusal(const fs::path& path, std::uint64_t size) {
    // The bound is inclusive: exactly 8589934592 bytes pass, one more is refused.
    if (size <= kMaxPackedResourceBytes) return std::nullopt;
    return refused(path, "超过 8 GB 的打包上限");
}

std::optional<std::string> resource_packing_refusal(const fs::path& path, bool is_directory, std::uint64_t size,
                                                    std::string_view bucket, const fs::path& draft_dir,
                                                    bool ask_for_home_files) {
    // Rules judge the resolved path while messages show the one the material named. A link called
    // song.mp3 that leads into /etc is therefore refused as a system file.
    const fs::path resolved = canonical_or_absolute(path);
    // Tested before the own folders are considered, so a template lying in one of these gets no
    // exemption.
    for (const char* system : {"/etc", "/proc", "/dev", "/sys"}) {
        if (path_within(resolved, system)) return refused(path, "系统目录中的文件不随模板打包");
    }
    const fs::path draft_root = canonical_or_absolute(draft_dir);
    const fs::path template_root = canonical_or_absolute(template_root_of(draft_dir));
    // The editor keeps its effects, stickers and text templates beside the
    // data root (its resources and cache), below a hidden folder on Linux.
    const fs::path editor_root = canonical_or_absolute(app_data_dir().parent_path() / "JianyingPro");
    // The template's own files and the editor's may lie anywhere below their
    // folders, the template's even in the data root, where every imported
    // template is kept.
    std::optional<fs::path> own_root;
    // The draft folder is tested separately because it may be a link: if "/t/preset_draft" leads
    // to "/d", its files resolve below "/d", outside the template root "/t".
    for (const fs::path* root : {&template_root, &draft_root, &editor_root}) {
        if (path_within(resolved, *root)) {
            own_root = *root;
            break;
        }
    }
    if (!own_root) {
        if (path_within(resolved, canonical_or_absolute(app_data_dir()))) {
            return refused(path, "本程序数据目录中的文件不随模板打包");
        }
        if (const fs::path config = client_config_dir(); !config.empty() && path_within(resolved, canonical_or_absolute(config))) {
            return refused(path, "本程序配置目录中的文件不随模板打包");
        }
    }
    // For own files the search starts below the matched root, so a hidden folder above it does not
    // count. Other files are searched from the filesystem root.
    if (hidden_below(resolved, own_root.value_or(fs::path("/")))) {
        return refused(path, "隐藏文件夹中的文件不随模板打包");
    }
    // Comes after the hidden and configuration checks, so leaving this flag off does not admit
    // what those refuse.
    if (!own_root && ask_for_home_files) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/' &&
                                                    path_within(resolved, canonical_or_absolute(home))) {
            return refused(path, kHomeFileNotPackedWhy);
        }
    }
    if (is_directory) {
        if (!own_root) return refused(path, "文件夹不在模板、草稿或剪映的资源目录中");
    } else if (!own_root) {
        // The template's own files travel with it anyway; anything else of
        // the computer must show itself to be the media its material names.
        const std::vector<MediaKind> kinds = expected_kinds(bucket);
        // An unreadable or unrecognised file yields no kind and is refused, even when the bucket
        // is unknown and its empty list accepts any recognised kind.
        const std::optional<MediaKind> kind = file_media_kind(resolved);
        const bool fits = kind && (kinds.empty() || std::find(kinds.begin(), kinds.end(), *kind) != kinds.end());
        if (!fits) return refused(path, "内容不是" + std::string(kind_text(kinds)) + "文件");
    }
    // A folder passed with size 0 because its total is not yet known gets through here, so
    // resource_size_refusal has to be asked again once it is.
    return resource_size_refusal(path, size);
}

}  // namespace tarvo::draft
