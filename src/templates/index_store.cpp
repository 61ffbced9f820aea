#include "templates/index_store.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "app/fs.h"
#include "templates/library_paths.h"

namespace tarvo::templates {

namespace fs = std::filesystem;

namespace {

struct LibraryTexts {
    const char* create;
    const char* serialize;
    const char* write;
};

const LibraryTexts& texts(LocalLibrary library) {
    static const LibraryTexts hot{"创建本地模板目录失败：", "生成本地模板索引失败：", "写入本地模板索引失败："};
    static const LibraryTexts video{"创建本地视频模板目录失败：", "生成本地视频模板索引失败：",
                                    "写入本地视频模板索引失败："};
    return library == LocalLibrary::hot ? hot : video;
}

std::mutex& library_mutex(LocalLibrary library) {
    static std::mutex hot;
    static std::mutex video;
    return library == LocalLibrary::hot ? hot : video;
}

struct LoadedIndex {
    LocalHotTemplateIndex index;
    // Something stands at the path that did not read as an index.
    bool unreadable = false;
};

LoadedIndex load_checked(LocalLibrary library) {
    const fs::path path = local_library_index_path(library);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    auto text = read_file(path);
    if (!text) return {.unreadable = true};
    auto index = parse_local_template_index(*text);
    if (!index) return {.unreadable = true};
    return {std::move(*index), false};
}

// The user's only list of their imported templates: moved aside, never
// replaced by whatever the next save holds.
void set_aside_unreadable(const fs::path& path) {
    if (auto aside = set_aside_broken(path); !aside) {
        std::fprintf(stderr, "本地模板索引无法读取，也无法移开：%s（%s）\n", path.string().c_str(), aside.error().c_str());
    } else {
        std::fprintf(stderr, "本地模板索引无法读取，已移到 %s\n", aside->string().c_str());
    }
}

Status save_unlocked(LocalLibrary library, const LocalHotTemplateIndex& index, bool unreadable_on_disk) {
    const LibraryTexts& t = texts(library);
    std::error_code ec;
    fs::create_directories(local_library_dir(library), ec);
    if (ec) return fail(t.create + os_error_text(ec));

    LocalHotTemplateIndex stored;
    stored.templates.reserve(index.templates.size());
    for (const LocalHotTemplateRecord& record : index.templates) {
        LocalHotTemplateRecord copy = record;
        copy.template_config = nullptr;
        stored.templates.push_back(std::move(copy));
    }
    auto text = serialize_local_template_index(stored);
    if (!text) return fail(t.serialize + text.error());

    const fs::path path = local_library_index_path(library);
    if (unreadable_on_disk) set_aside_unreadable(path);
    text->push_back('\n');
    if (auto written = write_file_atomic(path, *text); !written) return fail(t.write + written.error());
    return {};
}

}  // namespace

fs::path local_library_dir(LocalLibrary library) {
    return library == LocalLibrary::hot ? local_hot_template_dir() : local_video_template_dir();
}

fs::path local_library_index_path(LocalLibrary library) {
    return library == LocalLibrary::hot ? local_hot_template_index_path() : local_video_template_index_path();
}

LocalHotTemplateIndex load_local_template_index(LocalLibrary library) { return load_checked(library).index; }

Status save_local_template_index(LocalLibrary library, const LocalHotTemplateIndex& index) {
    std::lock_guard guard(library_mutex(library));
    return save_unlocked(library, index, load_checked(library).unreadable);
}

Status update_local_template_index(LocalLibrary library, const IndexChange& change) {
    std::lock_guard guard(library_mutex(library));
    LoadedIndex loaded = load_checked(library);
    const bool save = TRY(change(loaded.index));
    if (!save) return {};
    return save_unlocked(library, loaded.index, loaded.unreadable);
}

}  // namespace tarvo::templates
