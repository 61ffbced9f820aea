// The complete draft-template analysis: finds and reads the draft, picks the
// main draft, refills the package and assembles the two documents.

#include "draft_template/analyzer.h"
#include "draft_template/template_origin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unistd.h>

#include "app/allocator.h"
#include "app/fs.h"
#include "app/text.h"
#include "app/text_map.h"
#include "draft/resources_package.h"
#include "draft/style_pairing.h"
#include "draft/walkers.h"
#include "draft_template/analyzer_builders.h"
#include "draft_template/validation.h"

namespace tarvo::draft_template {

namespace fs = std::filesystem;
using draft::at_pointer;
using draft::elements;
using draft::member;

namespace {

Result<fs::path> locate_draft(const fs::path& template_dir, const fs::path& package_dir) {
    for (const fs::path& candidate : {template_dir / "preset_draft" / "draft_content.json",
                                      package_dir / "preset_draft" / "draft_content.json"}) {
        if (is_regular_file_at(candidate)) return candidate;
    }
    std::vector<fs::path> found;
    TRY(find_draft_content_file(template_dir, 0, found));
    if (found.empty()) return fail("本地 AI 剪辑模板缺少 preset_draft/draft_content.json：" + template_dir.string());
    // fs::path compares component by component.
    return *std::min_element(found.begin(), found.end());
}

struct ParsedDraft {
    std::string sha256;
    json::Document document;
};

// Parts of the documents are kept packed while the draft's tree is alive,
// in less room than their text and a fraction of their trees', and built
// once it is gone, into the documents' memory: a value put into a container
// of another memory would be copied.

// Room for packed parts, reserved and not yet touched. Such a buffer is a
// mapping of its own, whose pages are taken only as they are written, so it
// does not move while it grows (a move holds the old and the new copy at
// once, beside the draft's tree) and leaves no freed blocks behind in the
// heap. On a small draft it is grown as usual, and so is one that outgrows
// its room.
json::Packed packed_with_room(std::uintmax_t room) {
    std::string bytes;
    if (room >= kOwnMappingFrom) bytes.reserve(room);
    return json::Packed(std::move(bytes));
}

std::uintmax_t draft_size_of(const fs::path& draft) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(draft, ec);
    return ec ? 0 : size;
}

// The room for each packed part of one draft (see packed_with_room): a
// quarter of the draft, more than the largest part (the track records of a
// subtitle draft) takes, and no more address space than that set aside four
// times.
std::uintmax_t parked_room(std::uintmax_t draft_size) { return draft_size / 4; }

class ParkedValue {
public:
    ParkedValue() = default;
    explicit ParkedValue(json::Packed packed) : packed_(std::move(packed)) {}
    Result<Value> restore(json::bj::storage_ptr memory) && { return std::move(packed_).build(std::move(memory)); }

private:
    json::Packed packed_;
};

// An array that grows while the tree is read, packed element by element.
class ParkedList {
public:
    explicit ParkedList(std::uintmax_t room) : packed_(packed_with_room(room)) { packed_.begin_array(); }
    void add(const Value& item) { packed_.value(item); }
    void add(const draft::ResourceDiagnostic& diagnostic) { draft::pack_diagnostic(packed_, diagnostic); }
    Result<Value> restore(json::bj::storage_ptr memory) && {
        packed_.end_array();
        return std::move(packed_).build(std::move(memory));
    }

private:
    json::Packed packed_;
};

struct TemplateEvents {
    ParkedValue events;
    Repairs repairs;  // those of the events, after the assets' own
};

struct MainDraft {
    const Value* draft;
    std::string label;
};

// The position in `materials.drafts` of the compound clip that wraps the
// whole root: the root's timeline holds that one segment and nothing else,
// from its start over its whole length. Such a root is a template kept in a
// compound clip (how the app moves or shares one); any other root is the
// timeline itself, its compound clips parts of it like any clip.
std::optional<std::size_t> wrapping_compound_clip(const Value& root, const Array& entries) {
    const Value* only = nullptr;
    for (const Value& track : elements(member(root, "tracks"))) {
        for (const Value& segment : elements(member(track, "segments"))) {
            if (only != nullptr) return std::nullopt;
            only = &segment;
        }
    }
    if (only == nullptr) return std::nullopt;
    const Value* range = member(*only, "target_timerange");
    const std::uint64_t start = draft::unsigned_integer(member(range, "start")).value_or(0);
    const std::uint64_t length = draft::unsigned_integer(member(range, "duration")).value_or(0);
    const std::uint64_t root_length = draft::unsigned_integer(member(root, "duration")).value_or(0);
    if (start != 0 || length < root_length) return std::nullopt;
    const std::string_view shown = trim_unicode(draft::string_or_empty(member(*only, "material_id")));
    const std::span<const Value> refs = elements(member(*only, "extra_material_refs"));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (member(entries[i], "draft") == nullptr) continue;
        const std::string_view id = trim_unicode(draft::string_or_empty(member(entries[i], "id")));
        if (id.empty()) continue;
        const bool names_it = id == shown || std::any_of(refs.begin(), refs.end(), [&](const Value& ref) {
                                  return ref.is_string() && trim_unicode(draft::string_or_empty(&ref)) == id;
                              });
        if (names_it) return i;
    }
    return std::nullopt;
}

bool has_any_segment(const Value& root) {
    for (const Value& track : elements(member(root, "tracks"))) {
        if (!elements(member(track, "segments")).empty()) return true;
    }
    return false;
}

std::string nested_label(std::size_t index) { return "root.materials.drafts[" + std::to_string(index) + "].draft"; }

MainDraft choose_main_draft(const Value& root) {
    const Value* drafts = at_pointer(&root, "/materials/drafts");
    if (drafts == nullptr || !drafts->is_array()) return {&root, "root"};
    const Array& entries = drafts->get_array();
    if (const auto wrapper = wrapping_compound_clip(root, entries)) {
        return {member(entries[*wrapper], "draft"), nested_label(*wrapper)};
    }
    // A root with a timeline of its own is the template, compound clips and all.
    if (has_any_segment(root)) return {&root, "root"};
    // A root that shows nothing itself: its richest nested draft.
    std::optional<DraftSummary> best;
    auto key = [](const DraftSummary& s) {
        return std::tuple(s.text_count, s.audio_count, s.media_count, s.track_count, s.duration_us);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value* nested = member(entries[i], "draft");
        if (nested == nullptr) continue;
        DraftSummary summary = summarize_draft(i, *nested);
        if (!best || key(summary) >= key(*best)) best = summary;  // the later one wins a tie
    }
    if (!best) return {&root, "root"};
    return {best->draft, nested_label(best->index)};
}

// The generated package's place holds a folder or nothing.
Status usable_package_folder(const fs::path& generated) {
    std::error_code ec;
    const fs::file_status status = fs::status(generated, ec);
    if (!ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::directory) {
        return fail("模板生成资源路径不是目录，无法重新分析：" + generated.string());
    }
    return {};
}

// A package that is only looked at is never built: its entries (names,
// digests, sizes) are made without a byte of the media copied anywhere, so
// neither the template folder nor a shared folder holds a trace of it.
fs::path staging_root(const fs::path& generated, PackageUse use) {
    return use == PackageUse::refill ? unique_sibling_path(generated, "staging") : fs::path();
}

// The package is built below a staging root beside `_ai_package` and swapped
// in at the end; the staging root goes away on every path out.
class PackageStaging {
public:
    PackageStaging(fs::path generated, fs::path staging_root)
        : generated_(std::move(generated)), root_(std::move(staging_root)) {}
    ~PackageStaging() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    PackageStaging(const PackageStaging&) = delete;
    PackageStaging& operator=(const PackageStaging&) = delete;

    const fs::path& root() const { return root_; }

    // Removes what interrupted runs left beside the package: an older
    // client's fixed staging folder, and the staging, retired and kept copies of
    // processes no longer running (a second client keeps its own).
    Status clear_leftovers() {
        const fs::path legacy = generated_.parent_path() / ".ai_package-staging";
        std::error_code ec;
        fs::remove_all(legacy, ec);
        if (ec) return fail(cleanup_error(legacy, ec));
        remove_leftover_siblings(generated_);
        return {};
    }

    // New package in with one rename (an exchange over the old one), so a
    // kill never leaves the template without a whole package; a failure
    // keeps the old one. Without a new package the old one goes.
    Status swap_in(Repairs& repairs) {
        std::error_code ec;
        const fs::path staged = root_ / "Resources" / "_ai_package";
        if (exists_no_follow(staged)) {
            if (auto placed = replace_dir(staged, generated_); !placed) {
                return fail("清理模板自动生成资源失败（" + generated_.string() + "）：" + placed.error());
            }
            return {};
        }
        if (!exists_no_follow(generated_)) return {};
        const fs::path retired = unique_sibling_path(generated_, "retired");
        fs::rename(generated_, retired, ec);
        if (ec) return fail(cleanup_error(generated_, ec));
        fs::remove_all(retired, ec);
        // A leftover of the old package only wastes space.
        if (ec) repairs.push_back("旧的模板生成资源未能删除：" + retired.string());
        return {};
    }

    static std::string cleanup_error(const fs::path& path, const std::error_code& ec) {
        return "清理模板自动生成资源失败（" + path.string() + "）：" + os_error_text(ec);
    }

private:
    fs::path generated_;
    fs::path root_;
};

struct CollectedResources {
    Array resources;
    ParkedList diagnostics;
};

// One note per font file the package leaves out, with the number of
// materials that use it: a draft of a thousand subtitles in one font would
// otherwise say the same a thousand times. The notes follow the other
// diagnostics, in the order their fonts were first met.
// A material's notes come together, and no material comes twice (the index
// holds each id once): it counts once however many of its notes name the font.
class FontNotes {
public:
    void take(const draft::ResourceDiagnostic& note) {
        auto at = by_path_.find(note.original_path);
        if (at == by_path_.end()) {
            at = by_path_.emplace(std::string(note.original_path), notes_.size()).first;
            notes_.emplace_back(draft::diagnostic_object(note));
            users_.emplace_back();
        }
        Users& users = users_[at->second];
        if (users.count == 0 || users.last != note.material_id) {
            ++users.count;
            users.last = note.material_id;
        }
    }

    void add_to(ParkedList& out) {
        for (std::size_t i = 0; i < notes_.size(); ++i) {
            if (Object* note = notes_[i].if_object()) (*note)["text_count"] = users_[i].count;
            out.add(notes_[i]);
        }
    }

private:
    std::vector<Value> notes_;
    TextMap<std::size_t> by_path_;
    struct Users {
        std::uint64_t count = 0;
        std::string_view last;  // a view of the tree, which outlives the walk
    };
    std::vector<Users> users_;
};

// The walk's diagnostics, packed as they are made; the font notes go aside.
class WalkDiagnostics final : public draft::ResourceDiagnosticSink {
public:
    WalkDiagnostics(ParkedList& list, FontNotes& fonts) : list_(list), fonts_(fonts) {}
    void add(const draft::ResourceDiagnostic& diagnostic) override {
        if (diagnostic.status == "external_font") {
            fonts_.take(diagnostic);
        } else {
            list_.add(diagnostic);
        }
    }

private:
    ParkedList& list_;
    FontNotes& fonts_;
};

// The material index and the resource walk over it, which need only the
// main draft's `materials`. With threads they may start as soon as the
// parser has read the root's `materials` (saved drafts keep them before
// `tracks`, most of the text), on a thread of their own beside the parse of
// the rest. Whether those were the main draft's materials is known only once
// the parse is done (a repeated key may replace them, a nested draft may be
// the main one): a walk of others is thrown away, with the files it copied.
class MaterialWalk {
public:
    // The resources are built in `memory`, the manifest's: they move into it.
    MaterialWalk(fs::path package_root, fs::path draft_dir, std::launch launch, std::uintmax_t draft_size,
                 bool ask_for_home_files, json::bj::storage_ptr memory)
        : memory_(std::move(memory)),
          package_root_(std::move(package_root)),
          draft_dir_(std::move(draft_dir)),
          launch_(launch),
          draft_size_(draft_size),
          ask_for_home_files_(ask_for_home_files) {}
    MaterialWalk(const MaterialWalk&) = delete;
    MaterialWalk& operator=(const MaterialWalk&) = delete;
    // The walk reads the tree and writes the package folder: it ends first.
    ~MaterialWalk() { stop(); }

    // On the parsing thread, with the root's `materials` just read.
    void start_early(std::span<const json::bj::key_value_pair> materials) {
        if (walk_.valid() || holds_nested_drafts(materials)) return;
        early_ = materials;
        try {
            walk_ = std::async(std::launch::async, [this] {
                try {
                    index_.emplace(DraftMaterialIndex::build(early_));
                } catch (...) {
                    index_ready_.set_exception(std::current_exception());
                    throw;
                }
                index_ready_.set_value();
                return walk();
            });
        } catch (const std::system_error&) {
            // No thread to be had: the walk comes after the parse.
        }
    }

    // After the parse, with the main draft's materials.
    Status settle(const Value& materials) {
        const Object& object = materials.get_object();
        if (walk_.valid() && object.begin() == early_.data() && object.size() == early_.size()) {
            index_ready_.get_future().get();
            return {};
        }
        if (walk_.valid()) {
            stop();
            std::error_code ec;
            if (!package_root_.empty()) fs::remove_all(package_root_, ec);
            if (ec) return fail(PackageStaging::cleanup_error(package_root_, ec));
            stopped_ = false;
        }
        index_.emplace(DraftMaterialIndex::build(&materials));
        walk_ = std::async(launch_, [this] { return walk(); });
        return {};
    }

    const DraftMaterialIndex& index() const { return *index_; }
    Result<CollectedResources> resources() { return walk_.get(); }
    // Once the walk is done and no builder reads the index any more.
    void release_index() { index_.reset(); }

    void stop() {
        stopped_ = true;
        // A deferred walk that never ran is left unrun.
        if (walk_.valid() && walk_.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) walk_.wait();
    }

private:
    // A draft whose materials hold drafts of its own may have another main draft.
    static bool holds_nested_drafts(std::span<const json::bj::key_value_pair> materials) {
        for (const auto& item : materials) {
            if (item.key() != "drafts" || !item.value().is_array()) continue;
            for (const Value& entry : item.value().get_array()) {
                if (member(entry, "draft") != nullptr) return true;
            }
        }
        return false;
    }

    // JSON inside strings goes to a cache of the walk's own (the other is
    // not shared between threads), one material at a time: what it parses
    // goes when its material is done.
    Result<CollectedResources> walk() {
        CollectedResources out{.resources = Array(memory_), .diagnostics = ParkedList(parked_room(draft_size_))};
        draft::PackagedResourceIndex packaged;
        JsonTextCache material_texts(json::arena_sizing_for(draft_size_));
        FontNotes fonts;
        WalkDiagnostics found(out.diagnostics, fonts);
        draft::MissingFolders missing;
        for (const draft::IndexedMaterial& entry : index_->entries()) {
            if (stopped_.load(std::memory_order_relaxed)) return fail("资源整理已中止。");
            TRY(draft::collect_template_resources(*entry.material, entry.bucket, entry.id, package_root_, draft_dir_,
                                                  packaged, out.resources, found, &material_texts, &missing,
                                                  ask_for_home_files_));
            material_texts.forget();
        }
        fonts.add_to(out.diagnostics);
        return out;
    }

    json::bj::storage_ptr memory_;
    fs::path package_root_;
    fs::path draft_dir_;
    std::launch launch_;
    std::uintmax_t draft_size_;
    bool ask_for_home_files_;
    std::span<const json::bj::key_value_pair> early_;
    std::optional<DraftMaterialIndex> index_;
    std::promise<void> index_ready_;
    std::atomic<bool> stopped_{false};
    std::future<Result<CollectedResources>> walk_;
};

// The file is hashed and parsed a piece at a time: its whole text is never
// in memory beside the tree. With a walk, its materials are handed to it as
// soon as they are read.
Result<ParsedDraft> read_draft(const fs::path& path, std::uintmax_t size, MaterialWalk* walk) {
    json::DocumentBuilder builder(json::kDefaultMaxDepth, size);
    // Buckets the raw copy does not read go before it (see analyze_draft).
    builder.group_members_of("materials");
    if (walk != nullptr) builder.when_member_read("materials", [walk](auto members) { walk->start_early(members); });
    // On a failure the walk ends before the tree it reads goes.
    const auto failed = [&](std::string error) -> Result<ParsedDraft> {
        if (walk != nullptr) walk->stop();
        return fail(std::move(error));
    };
    auto source = read_source_draft(path, [&](std::string_view piece) { builder.add(piece); });
    if (!source) return failed("读取完整草稿失败（" + path.string() + "）：" + source.error());
    auto document = std::move(builder).finish();
    if (!document) return failed("解析完整草稿 JSON 失败：" + document.error());
    return ParsedDraft{std::move(source->sha256), std::move(*document)};
}

Array notes() {
    return Array{
        "运行时仅使用内部预设目录中的 Resources 相对路径。",
        "原始绝对路径只保留在本分析文件中，用于资源缺失诊断。",
        "文字模板按完整模板素材复用；其内部动画、装饰和音效不拆成独立事件。",
        "重新分析会重建解析字段，目前只自动保留 manifest 顶层 overrides；需要长期保留的人工调整应写入 overrides。",
    };
}

// The analysis's list of the material buckets, by name.
Array material_buckets(const Object& materials, json::bj::storage_ptr memory) {
    std::vector<std::string_view> names;
    for (const auto& item : materials) names.push_back(item.key());
    std::sort(names.begin(), names.end());
    Array buckets(std::move(memory));
    for (const std::string_view name : names) {
        if (auto entry = draft::material_bucket_entry(name, materials.at(name))) buckets.emplace_back(std::move(*entry));
    }
    return buckets;
}

// What both documents say of the draft they were made from.
struct SourceFacts {
    std::string draft_content;  // its path below the template folder
    std::string sha256;
    std::string main_label;     // where the main draft is in it
};

// The manifest's parts, built beforehand in its memory (or copied in).
struct ManifestParts {
    Value canvas;
    std::uint64_t duration_us = 0;
    Value tracks;
    Value slots;
    Value assets;
    Value events;
    Value catalog;
    Value raw_buckets;
    Array resources;
};

Value build_manifest(std::string_view slug, std::string base_dir, const SourceFacts& facts, ManifestParts parts,
                     const json::bj::storage_ptr& memory) {
    Object source(memory);
    source["draft_content"] = facts.draft_content;
    source["source_sha256"] = facts.sha256;
    source["main_draft_json_path"] = facts.main_label;
    Object package(memory);
    package["root"] = "Resources";
    package["base_dir"] = std::move(base_dir);
    package["resources"] = std::move(parts.resources);
    package["runtime_path_policy"] = "package_only";

    Object manifest(memory);
    manifest["schema_version"] = std::uint64_t{1};
    manifest["template_type"] = "complete_draft_template";
    manifest["template_slug"] = slug;
    manifest["source"] = std::move(source);
    manifest["canvas"] = std::move(parts.canvas);
    manifest["duration_us"] = parts.duration_us;
    manifest["tracks"] = std::move(parts.tracks);
    manifest["slots"] = std::move(parts.slots);
    manifest["assets"] = std::move(parts.assets);
    manifest["events"] = std::move(parts.events);
    manifest["semantic_catalog"] = std::move(parts.catalog);
    manifest["raw_material_buckets"] = std::move(parts.raw_buckets);
    manifest["resource_package"] = std::move(package);
    manifest["overrides"] = Object{};
    return Value(std::move(manifest));
}

Value build_analysis(std::string_view slug, const fs::path& draft_path, const SourceFacts& facts, Array buckets,
                     Value resource_diagnostics, const json::bj::storage_ptr& memory) {
    Object analysis(memory);
    analysis["schema_version"] = std::uint64_t{1};
    analysis["template_slug"] = slug;
    analysis["source_draft_path"] = to_valid_utf8(draft_path.string());
    analysis["source_sha256"] = facts.sha256;
    analysis["main_draft_json_path"] = facts.main_label;
    analysis["material_buckets"] = std::move(buckets);
    analysis["resource_diagnostics"] = std::move(resource_diagnostics);
    analysis["notes"] = notes();
    return Value(std::move(analysis));
}

// The documents' memory. Each part, built on a thread or in turn, goes into
// a lane of it, so that they are put together without copies and freed at
// once; the manifest and the analysis never share a lane. The memory of the
// members of the draft's tree let go before most parts are built is theirs
// to fill: it is the process's already. What they leave of it is given back
// when the analysis ends.
class DocumentMemory {
public:
    explicit DocumentMemory(std::uintmax_t draft_size)
        : spare_(std::make_shared<json::SpareBlocks>()), lanes_(spare_, json::arena_sizing_for(draft_size)) {}
    DocumentMemory(const DocumentMemory&) = delete;
    DocumentMemory& operator=(const DocumentMemory&) = delete;
    ~DocumentMemory() { spare_->close(); }

    // The documents' values hold no count: built and freed without touching
    // one, a tree of them goes without a walk. Only the roots hold the memory.
    json::bj::storage_ptr lane() { return lanes_.uncounted_lane(); }
    Value holding(Value root) { return lanes_.holding(std::move(root)); }
    // A member of the root let go, while no lane is being filled: the lanes
    // go on in its memory (see ArenaLanes::fill_spare_first).
    void let_go(json::Document& document, std::string_view member) {
        document.release_member(member, spare_.get());
        lanes_.fill_spare_first();
    }
    // The same for the root's material buckets the raw copy does not read.
    void let_go_unraw_buckets(json::Document& document, const Object& materials) {
        std::vector<std::string> read;
        for (const auto& item : materials) {
            if (!in_raw_material_buckets(item.key())) read.emplace_back(item.key());
        }
        for (const std::string& bucket : read) document.release_nested_member("materials", bucket, spare_.get());
        lanes_.fill_spare_first();
    }
    // The member kept with the documents, for its parts to move in without
    // a copy; the document's other members are let go.
    Value* take(json::Document& document, std::string_view member) {
        return lanes_.take_member(document, member, spare_.get());
    }

private:
    std::shared_ptr<json::SpareBlocks> spare_;
    json::ArenaLanes lanes_;
};

// What was parked while the whole tree was there.
struct ParkedParts {
    ParkedValue tracks;
    ParkedValue slots;
    ParkedList diagnostics;
    ParkedValue events;
};

struct BuiltParts {
    Value slot_groups;
    Array buckets;
    Value raw_buckets;
    Value track_records;
    Value resource_diagnostics;
    Value events;
};

// The other buckets are copied, and then the parked parts built, once the
// timeline is gone: nothing of theirs then sits beside it. When the
// materials are the root's (`document` is then given), the buckets the
// assets and the package read go first, and the raw copy fills their
// memory; the rest go once it is done, and the parked parts fill theirs.
// When the raw buckets are most of the materials, they are taken out of the
// tree instead, which the documents then keep.
Result<BuiltParts> build_parked_parts(ParkedParts parked, const Value& materials, std::span<const Value> resource_list,
                                      DocumentMemory& memory, json::Document* document, std::uintmax_t draft_size,
                                      std::launch beside, const json::bj::storage_ptr& manifest_lane,
                                      const json::bj::storage_ptr& analysis_lane) {
    // The caches and indexes of the assets were the heap's: the parts are
    // built in mapped memory, beside what those left.
    give_back_free_pages();
    Array buckets = material_buckets(materials.get_object(), analysis_lane);
    Value* const taken = document != nullptr && raw_buckets_hold_most_of(materials, draft_size)
                             ? memory.take(*document, "materials")
                             : nullptr;
    if (document != nullptr && taken == nullptr) memory.let_go_unraw_buckets(*document, materials.get_object());
    auto raw = std::async(beside, [&] {
        return taken != nullptr ? take_raw_material_buckets(*taken, resource_list, memory.lane())
                                : build_raw_material_buckets(materials, resource_list, memory.lane());
    });
    Value slot_groups = TRY(std::move(parked.slots).restore(manifest_lane));
    Value raw_buckets = raw.get();
    // The raw buckets were the materials' last readers.
    if (document != nullptr && taken == nullptr) memory.let_go(*document, "materials");
    auto tracks = std::async(beside, [&] { return std::move(parked.tracks).restore(memory.lane()); });
    // The diagnostics and the events, each in a lane of its own (they go to
    // different documents).
    Value resource_diagnostics = TRY(std::move(parked.diagnostics).restore(memory.lane()));
    Value events = TRY(std::move(parked.events).restore(memory.lane()));
    Value track_records = TRY(tracks.get());
    // Moved, not assigned: a value assigned to one of another memory is copied.
    return BuiltParts{std::move(slot_groups),   std::move(buckets),
                      std::move(raw_buckets),   std::move(track_records),
                      std::move(resource_diagnostics), std::move(events)};
}

Result<CompleteDraftTemplate> analyze_draft(const fs::path& template_dir, std::string_view slug,
                                            PackageUse package_use, std::optional<std::launch> builders,
                                            const ParsedDraftFile& given) {
    const fs::path package_dir = template_dir / std::string(slug);
    const fs::path draft_path = TRY(locate_draft(template_dir, package_dir));
    const fs::path draft_dir = draft_path.parent_path();
    const fs::path generated = package_dir / "Resources" / "_ai_package";
    // The package folder is looked at before the parse, so that the walk may
    // start during it; its errors are still told after those of the draft.
    Status package_ready = usable_package_folder(generated);
    PackageStaging staging(generated, staging_root(generated, package_use));
    if (package_ready && package_use == PackageUse::refill) package_ready = staging.clear_leftovers();

    // The builders run in the order that keeps the least beside the tree:
    // the readers of the parsed strings first, so that the cache goes early,
    // and the large parts are packed as soon as they are done. With
    // threads, the resource walk, the track and event records and the
    // parking run beside the styles; they only read the tree, and each
    // writes its own results.
    const std::uintmax_t draft_size = draft_size_of(draft_path);
    const std::uintmax_t room = parked_room(draft_size);
    const std::launch beside = builders.value_or(std::launch::deferred);
    const bool threaded = beside == std::launch::async;
    // The tree lives in this frame only and goes before the documents are
    // put together: nothing they hold refers to its memory (every copy goes
    // to the documents' own). It outlives the walk, which reads it.
    std::optional<ParsedDraft> parsed;
    std::optional<Value>* const given_tree =
        given.tree != nullptr && given.tree->has_value() && given.path == draft_path ? given.tree : nullptr;
    // The digest of a tree given is of the file, read beside the analysis.
    std::future<Result<SourceDraft>> given_digest;
    DocumentMemory memory(draft_size);
    MaterialWalk walk(staging.root(), draft_dir, beside, draft_size, asks_for_home_files(template_dir), memory.lane());
    if (given_tree != nullptr) {
        given_digest = std::async(std::launch::async, [&draft_path] { return read_source_draft(draft_path, {}); });
    } else {
        parsed.emplace(TRY(read_draft(draft_path, draft_size, threaded && package_ready ? &walk : nullptr)));
    }
    const Value& root = given_tree != nullptr ? **given_tree : parsed->document.root();
    std::string source_sha256 = given_tree != nullptr ? std::string() : std::move(parsed->sha256);
    // JSON inside the draft's strings, each parsed once for every builder.
    JsonTextCache json_texts(json::arena_sizing_for(draft_size));

    const MainDraft main = choose_main_draft(root);
    const Value& main_draft = *main.draft;
    const Value* materials = member(main_draft, "materials");
    if (materials == nullptr || !materials->is_object()) return fail("完整草稿缺少 materials 对象。");
    TRY(package_ready);
    TRY(walk.settle(*materials));
    const DraftMaterialIndex& index = walk.index();

    Repairs repairs;

    const std::uint64_t duration = draft::unsigned_integer(member(main_draft, "duration")).value_or(0);
    // The segments' members as the builders read them, found once for all of them.
    std::optional<draft::TimelineSegments> timeline_holder(std::in_place, main_draft, index);
    const draft::TimelineSegments& timeline = *timeline_holder;
    // Built as trees, the records would stay beside the slots' tree and the
    // cache: the track records and the events are packed at once (with
    // threads, each on a thread of its own).
    auto tracks_packing = std::async(beside, [&] {
        json::Packed tracks = packed_with_room(room);
        draft::write_track_records(tracks, timeline);
        return ParkedValue(std::move(tracks));
    });
    auto events_packing = std::async(beside, [&] {
        TemplateEvents out;
        json::Packed events = packed_with_room(room);
        write_template_events(events, main_draft, timeline, index, slug, out.repairs);
        out.events = ParkedValue(std::move(events));
        return out;
    });
    // The slots are packed as they are met, like the records.
    TextStylePresets styles = build_text_style_presets(timeline, index, beside, packed_with_room(room));
    // The records and the styles were the timeline's readers: it goes before
    // the catalog, the resources and the assets are built.
    ParkedValue parked_tracks = tracks_packing.get();
    TemplateEvents template_events = events_packing.get();
    timeline_holder.reset();
    Value catalog = build_semantic_catalog(root, main_draft, duration, styles.subtitle, styles.presets, &json_texts);
    ParkedValue parked_slots(std::move(styles.slots_packed));
    styles.subtitle = {};
    styles.style_refs = {};
    // The catalog's compound drafts were the cache's readers: its documents
    // go now, and the few text assets that follow parse theirs again into
    // the emptied cache.
    json_texts.clear();
    // The timeline and the cache were small blocks of the heap, which
    // nothing that follows fills (a fifth of a subtitle draft).
    give_back_free_pages();
    CollectedResources collected = TRY(walk.resources());
    Array& resources = collected.resources;
    const std::span<const Value> resource_list(resources.data(), resources.size());
    // The assets are built on this thread, into the manifest's lane: built
    // on the walk's, the tree kept that thread's heap large in the client
    // after the analysis.
    const json::bj::storage_ptr manifest_lane = memory.lane();
    const json::bj::storage_ptr analysis_lane = memory.lane();
    const ResourceRefIndex resource_refs = build_resource_ref_index(resource_list);
    Array text_assets =
        TRY(classify_text_assets(main_draft, *materials, index, resource_refs, slug, &json_texts, manifest_lane));
    // The timeline is most of a draft; what is left reads the materials only,
    // and the other assets (one or two for each clip) fill its memory.
    json::Document* const root_document = parsed && main.draft == &root ? &parsed->document : nullptr;
    if (root_document != nullptr) memory.let_go(*root_document, "tracks");
    Value assets = TRY(group_template_assets(std::move(text_assets), *materials, index, resource_refs, slug, repairs,
                                             &json_texts, manifest_lane));
    json_texts.clear();
    if (Object* groups = assets.if_object()) (*groups)["subtitle_styles"] = std::move(styles.presets);
    repairs.insert(repairs.end(), std::make_move_iterator(template_events.repairs.begin()),
                   std::make_move_iterator(template_events.repairs.end()));
    walk.release_index();
    const Value* canvas_value = member(main_draft, "canvas_config");
    Value canvas = canvas_value != nullptr ? Value(*canvas_value, manifest_lane) : Value(Object(manifest_lane));
    BuiltParts built = TRY(build_parked_parts(
        ParkedParts{std::move(parked_tracks), std::move(parked_slots), std::move(collected.diagnostics),
                    std::move(template_events.events)},
        *materials, resource_list, memory, root_document, draft_size, beside, manifest_lane, analysis_lane));
    parsed.reset();
    if (given_tree != nullptr) {
        if (given.spent != nullptr) *given.spent = std::move(*given_tree);
        given_tree->reset();
        auto source = given_digest.get();
        if (!source) return fail("读取完整草稿失败（" + draft_path.string() + "）：" + source.error());
        source_sha256 = std::move(source->sha256);
    }
    const SourceFacts facts{.draft_content =
                                relative_slash_path(template_dir, draft_path).value_or(default_main_draft_path()),
                            .sha256 = source_sha256, .main_label = main.label};
    Value manifest = build_manifest(slug, relative_slash_path(template_dir, package_dir).value_or(std::string(slug)),
                                    facts,
                                    ManifestParts{.canvas = std::move(canvas),
                                                  .duration_us = duration,
                                                  .tracks = std::move(built.track_records),
                                                  .slots = std::move(built.slot_groups),
                                                  .assets = std::move(assets),
                                                  .events = std::move(built.events),
                                                  .catalog = std::move(catalog),
                                                  .raw_buckets = std::move(built.raw_buckets),
                                                  .resources = std::move(resources)},
                                    manifest_lane);
    Value analysis = build_analysis(slug, draft_path, facts, std::move(built.buckets),
                                    std::move(built.resource_diagnostics), analysis_lane);

    // Only now, with both documents built, does the new package replace the old.
    if (package_use == PackageUse::refill) TRY(staging.swap_in(repairs));
    return CompleteDraftTemplate{memory.holding(std::move(manifest)), memory.holding(std::move(analysis)),
                                 std::move(repairs)};
}

}  // namespace

Result<CompleteDraftTemplate> analyze_complete_draft_template(const fs::path& template_dir, std::string_view slug,
                                                              PackageUse package_use) {
    return analyze_complete_draft_template(template_dir, slug, package_use, std::nullopt);
}

Result<CompleteDraftTemplate> analyze_complete_draft_template(const fs::path& template_dir, std::string_view slug,
                                                              PackageUse package_use,
                                                              std::optional<std::launch> builders) {
    return analyze_draft(template_dir, slug, package_use, builders, ParsedDraftFile{});
}

Result<CompleteDraftTemplate> analyze_complete_draft_template(const fs::path& template_dir, std::string_view slug,
                                                              PackageUse package_use, const ParsedDraftFile& parsed) {
    return analyze_draft(template_dir, slug, package_use, parsed.builders, parsed);
}

void recover_package_look_leftovers() {
    // Older releases built a look's package in the system's temporary folder.
    remove_leftover_siblings(fs::temp_directory_path() / "tarvo-package");
}

}  // namespace tarvo::draft_template
