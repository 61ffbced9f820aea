/*
 * Loads, saves and rebuilds the index.json of the hot and video libraries. Reading falls back to
 * records rebuilt from the template folders, without touching the disk. Writers take the index's
 * lock, load, change and then replace the file whole, and a damaged file is moved aside before
 * anything is written in its place. The helpers in the unnamed namespace take no lock themselves,
 * apart from lock_index, so their callers must hold it when they write.
 */
#include "templates/index_store.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "app/fs.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/store_lock.h"
#include "app/store_notices.h"
#include "app/text.h"
#include "draft/draft_model.h"
#include "presets/preset_paths.h"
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

struct LoadedIndex {
    LocalHotTemplateIndex index;
    // Something stands at the path that did not read as an index.
    bool unreadable = false;
    // Nothing stands at the path.
    bool missing = false;
};

// Keeps absent and unreadable apart, since only an unreadable file has to be set aside before a
// save.
LoadedIndex load_checked(LocalLibrary library) {
    const fs::path path = local_library_index_path(library);
    // The check does not follow links, so a link with a missing target counts as something
    // standing there and ends up unreadable, not missing.
    if (!exists_no_follow(path)) return {.missing = true};
    auto text = read_file(path);
    if (!text) return {.unreadable = true};
    auto index = parse_local_template_index(*text);
    if (!index) return {.unreadable = true};
    return {std::move(*index), false};
}

std::string missing_rebuilt_notice(std::size_t rebuilt) {
    return "本地模板索引缺失，已按模板目录重建（" + std::to_string(rebuilt) + " 个模板）";
}

// The user's only list of their imported templates: moved aside, never
// replaced by whatever the next save holds. Nothing when it could not be
// moved: then it must not be written over either. Whichever writer met it
// (a listing, an import, a deletion), the page is told once where it went.
Status set_aside_unreadable(const fs::path& path, std::optional<std::size_t> rebuilt) {
    auto aside = set_aside_broken(path);
    if (!aside) {
        std::fprintf(stderr, "本地模板索引无法读取，也无法移开，未改写：%s（%s）\n", display_path(path).c_str(),
                     aside.error().c_str());
        return fail("本地模板索引无法读取，也无法移开：" + aside.error());
    }
    std::string notice = "本地模板索引无法读取，已移到 " + display_path(*aside);
    // No count is passed when a caller's own list is about to be saved, and the notice then does
    // not speak of a rebuild.
    if (rebuilt) notice += "，并按模板目录重建（" + std::to_string(*rebuilt) + " 个模板）";
    tell_store_notice(path, std::move(notice));
    return {};
}

// The caller must hold the index's lock and have dealt with an unreadable file, because this
// replaces whatever stands at the path.
Status save_unlocked(LocalLibrary library, const LocalHotTemplateIndex& index) {
    const LibraryTexts& t = texts(library);
    std::error_code ec;
    fs::create_directories(local_library_dir(library), ec);
    if (ec) return fail(t.create + os_error_text(ec));

    // Works on copies so that the caller's records keep their template_config; update callers such
    // as the imports still return theirs afterwards.
    LocalHotTemplateIndex stored;
    stored.templates.reserve(index.templates.size());
    for (const LocalHotTemplateRecord& record : index.templates) {
        LocalHotTemplateRecord copy = record;
        copy.template_config = nullptr;
        stored.templates.push_back(std::move(copy));
    }
    auto text = serialize_local_template_index(stored);
    if (!text) return fail(t.serialize + text.error());

    text->push_back('\n');
    if (auto written = write_file_atomic(local_library_index_path(library), *text); !written) {
        return fail(t.write + written.error());
    }
    return {};
}

Result<StoreLock> lock_index(LocalLibrary library) {
    auto lock = StoreLock::acquire(local_library_index_path(library));
    if (!lock) return fail(texts(library).create + lock.error());
    return lock;
}

// Gives 0 when the file cannot be examined or its time lies before 1970, which puts such a
// template last in the newest-first order.
std::uint64_t modified_seconds(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtime);
}

// One template folder as its record, or nothing when it is no template.
std::optional<LocalHotTemplateRecord> record_from_folder(LocalLibrary library, const fs::path& folder) {
    const std::string slug = folder.filename().string();
    if (!is_valid_utf8(slug)) return std::nullopt;
    // A name that validation would alter is refused too, because the slug must match the folder
    // name and the names of the files inside it.
    if (auto valid = validate_folder_name(slug, "模板"); !valid || *valid != slug) return std::nullopt;
    const fs::path config_path = folder / (slug + ".template.json");
    // This file must exist, but it need not parse: a template with damaged configuration still
    // gets a record, with the slug as its name.
    if (!is_regular_file_at(config_path)) return std::nullopt;
    const std::optional<json::Value> config = read_json_file(config_path);
    const std::optional<json::Value> assembly = read_json_file(folder / (slug + ".assembly.json"));
    // The assembly is preferred and the brief stands in when the assembly cannot be read. With
    // neither, the name is the slug and the record gets no tags.
    const json::Value* described = assembly ? &*assembly : (config ? &*config : nullptr);

    LocalHotTemplateRecord record;
    record.slug = slug;
    const auto name = described ? json::non_empty_member(*described, "template_name") : std::nullopt;
    record.name = name ? std::string(*name) : slug;
    record.template_dir = display_path(folder);
    record.template_config_file = display_path(config_path);
    const fs::path copy = template_copy_dir(folder, slug);
    if (auto cover = presets::find_media_file_by_extensions(copy, slug, {"jpeg", "jpg", "png"})) {
        record.cover_url = display_path(*cover);
    }
    if (auto preview = presets::find_media_file_by_extensions(copy, slug, {"mp4", "mov"})) {
        record.preview_url = display_path(*preview);
    }
    if (described != nullptr) describe_record_from_assembly(library, *described, record);
    record.template_kind = library == LocalLibrary::video ? local_video_template_kind(folder, config_path) : "standard";
    record.updated_at = modified_seconds(config_path);
    if (const auto report = read_json_file(folder / "import-report.json")) {
        for (const json::Value& warning : draft::elements(draft::member(*report, "warnings"))) {
            if (warning.is_string()) record.import_warnings.emplace_back(warning.get_string());
        }
        // The report's time beats the file's: a brief modified at 2000 with imported_at 1500 gives
        // 1500. A value that is no number leaves the file's time.
        if (const json::Value* at = draft::member(*report, "imported_at"); at != nullptr && at->is_number()) {
            record.updated_at = draft::json_u64(at);
        }
    }
    // The folder holds no separate creation time that is read here, so both start out equal.
    record.created_at = record.updated_at;
    return record;
}

}  // namespace

fs::path local_library_dir(LocalLibrary library) {
    return library == LocalLibrary::hot ? local_hot_template_dir() : local_video_template_dir();
}

fs::path local_library_index_path(LocalLibrary library) {
    return library == LocalLibrary::hot ? local_hot_template_index_path() : local_video_template_index_path();
}

LocalHotTemplateIndex load_local_template_index(LocalLibrary library) {
    LoadedIndex loaded = load_checked(library);
    if (loaded.unreadable || loaded.missing) return rebuild_local_template_index(library);
    return std::move(loaded.index);
}

Status save_local_template_index(LocalLibrary library, const LocalHotTemplateIndex& index) {
    const StoreLock lock = TRY(lock_index(library));
    // The file is loaded only to learn whether it is damaged. Its records are dropped, since the
    // given list replaces them, so a caller that wants to keep them should go through
    // update_local_template_index.
    if (load_checked(library).unreadable) {
        TRY(set_aside_unreadable(local_library_index_path(library), std::nullopt));
    }
    return save_unlocked(library, index);
}

// The lock is held through load, change and save. An error from `change` returns before the save,
// but a damaged file has been moved aside by then, and the next load rebuilds from the folders.
Status update_local_template_index(LocalLibrary library, const IndexChange& change, bool tell_rebuilt) {
    const StoreLock lock = TRY(lock_index(library));
    LoadedIndex loaded = load_checked(library);
    Status set_aside;
    bool rebuilt = false;
    if (loaded.unreadable) {
        loaded.index = rebuild_local_template_index(library);
        // A failure to move the file is kept and not returned yet, so that `change` still runs and
        // a listing gets its records.
        set_aside = set_aside_unreadable(local_library_index_path(library), loaded.index.templates.size());
        rebuilt = true;
    } else if (loaded.missing) {
        // Folders without an index (an index deleted, a library copied in
        // by hand): the folders are the truth, and the next save must not
        // write an index that hides them for good.
        loaded.index = rebuild_local_template_index(library);
        // A missing index with no template folders is no rebuild, so a change that answers false
        // then leaves the library without an index file.
        rebuilt = !loaded.index.templates.empty();
        if (rebuilt && tell_rebuilt) {
            tell_store_notice(local_library_index_path(library), missing_rebuilt_notice(loaded.index.templates.size()));
        }
    }
    // `change` may already have altered folders when the save is refused or fails, so a caller
    // that does this has to undo it on an error, as store_imported_template does.
    const bool save = TRY(change(loaded.index));
    // A listing still shows the rebuilt records; only the write is refused.
    if (!set_aside) return set_aside;
    // A rebuilt index is saved even without a change, because no usable file stands at the path
    // any more and each later load would have to rebuild again.
    if (!save && !rebuilt) return {};
    return save_unlocked(library, loaded.index);
}

LocalHotTemplateIndex rebuild_local_template_index(LocalLibrary library) {
    LocalHotTemplateIndex index;
    for (const auto& entry : list_dir_sorted(local_library_dir(library))) {
        // Names beside a template (staging, lock files) start with a dot.
        if (entry.path().filename().string().starts_with(".") || !is_dir_at(entry.path())) continue;
        // A folder that yields no record is passed over, and the rest of the library is still
        // listed.
        if (auto record = record_from_folder(library, entry.path())) index.templates.push_back(std::move(*record));
    }
    sort_by_updated_at(index.templates);
    return index;
}

// Used on fresh and on filled records alike, so the tags are cleared first and do not pile up.
void describe_record_from_assembly(LocalLibrary library, const json::Value& assembly, LocalHotTemplateRecord& record) {
    const auto count = [&](std::string_view key) { return draft::elements(draft::member(assembly, key)).size(); };
    record.tags.clear();
    if (library == LocalLibrary::hot) {
        record.tags.push_back("本地模板");
        // Empty groups get no tag: three text slots and no media slots give 本地模板 and 文字3段 only.
        if (const std::size_t n = count("text_slots"); n > 0) record.tags.push_back("文字" + std::to_string(n) + "段");
        if (const std::size_t m = count("media_slots"); m > 0) record.tags.push_back("素材" + std::to_string(m) + "段");
    } else {
        record.tags.push_back("本地视频模板");
        // A video template's text is counted from title_slots, not from text_slots.
        if (const std::size_t n = count("title_slots"); n > 0) record.tags.push_back("文字" + std::to_string(n) + "段");
    }
    // A missing or non-string orientation leaves the record's value as it was, whereas duration_ms
    // is assigned in every case.
    if (const json::Value* orientation = draft::member(assembly, "orientation");
        orientation != nullptr && orientation->is_string()) {
        record.orientation = std::string(orientation->get_string());
    }
    record.duration_ms = draft::json_u64(draft::member(assembly, "duration_ms"));
}

}  // namespace tarvo::templates
