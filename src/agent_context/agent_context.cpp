/*
 * Turns the page's input and the folders and programs found on the machine into one JSON document,
 * and turns such a document back into page input. build_agent_context_document normalizes the AI
 * service list first, because the services catalog, the speech section and the stored list are all
 * made from that one result. The remaining sections come from small helpers that leave a key out,
 * write null or use a default when a source is missing. page_input_of goes the other way and lays
 * the document's values over a fallback, so its result can be built again. The two directions
 * share key names and value shapes, so a section that changes in one has to change in the other.
 */
#include "agent_context/agent_context.h"

#include "app/fs.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/query_string.h"
#include "app/text.h"
#include "agent_context/ai_services_catalog.h"
#include "agent_context/api_presence.h"
#include "agent_context/runtime_context.h"

namespace tarvo::agent_context {

using json::member;

namespace {

std::string trim_copy(std::string_view text) { return std::string(trim_unicode(text)); }

// Removes the whole run of `c` at each end and keeps those inside: with '"', `""a"b"` gives `a"b`.
// Text made only of `c` becomes empty.
std::string strip_char(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return std::string(text);
}

// The version in the folder's SKILL.md wins; `fallback` is used only when none can be read there.
json::Object skill(const std::filesystem::path& folder, std::string fallback) {
    json::Object out;
    out["install_dir"] = display_path(folder);
    out["version"] = read_skill_version(folder).value_or(std::move(fallback));
    return out;
}

// Expects entries already normalized. The voice entries are searched in list order and each
// setting is looked up separately, so the key may come from one entry and the voice id from
// another.
json::Object speech(const json::Array& entries) {
    // Points into `entries` and copies nothing, so the pointers hold only while that array is
    // alive and unchanged.
    std::vector<const json::Value*> voices;
    for (const auto& entry : entries) {
        if (is_voice_service_entry(entry)) voices.push_back(&entry);
    }
    // The outer loop runs over entries, not keys: an earlier entry that has only `resource_id` is
    // taken before a later one that has `asr_resource_id`.
    auto first = [&](const std::vector<std::string_view>& keys) -> std::optional<std::string> {
        for (const auto* entry : voices) {
            if (auto value = third_party_api_param(*entry, keys)) return value;
        }
        return std::nullopt;
    };
    // One key serves both halves: `asr` and `tts` always report the same `configured`. The ids
    // below get their defaults even when no key is found, so their presence doesn't mean the
    // service can be used.
    const bool configured = first({"api_key", "key", "x-api-key"}).has_value();
    json::Object asr;
    asr["configured"] = configured;
    asr["resource_id"] = first({"asr_resource_id", "resource_id"}).value_or("volc.seedasr.auc");
    json::Object tts;
    tts["configured"] = configured;
    tts["default_voice_id"] = first({"voice_id", "speaker", "voice"}).value_or("zh_female_vv_uranus_bigtts");
    tts["resource_id"] = first({"tts_resource_id", "resource_id"}).value_or("seed-tts-2.0");
    json::Object out;
    out["asr"] = std::move(asr);
    out["tts"] = std::move(tts);
    return out;
}

// The two paths come from `sources` and are written even when the context is not an object. The
// other keys appear only when the context has a usable value for them.
json::Object sucai(const json::Value& sucai_context, const AgentContextSources& sources) {
    json::Object out;
    out["db_path"] = display_path(sources.sucai_db);
    out["library_base_dir"] = display_path(sources.sucai_library_base_dir);
    const auto* context = sucai_context.if_object();
    if (context == nullptr) return out;
    // Each key with the sources tried in order.
    struct Field {
        std::string_view key, first, second;
    };
    // The `current_` names are tried before the plain ones. The plain names are also the output
    // keys, which lets a finished section be passed in again as context and give the same fields.
    // An empty `second` means there is no other source.
    constexpr Field kFields[] = {
        {"library_id", "current_library_id", "library_id"},
        {"library_name", "current_library_name", "library_name"},
        {"library_root", "current_library_root", "library_root"},
        {"collection_id", "collection_id", ""},
        {"collection_name", "collection_name", ""},
    };
    for (const auto& field : kFields) {
        // A usable source is a string with text after trimming; the trimmed text is kept.
        auto value = json::filled_member(*context, field.first);
        if (!value && !field.second.empty()) value = json::filled_member(*context, field.second);
        if (value) out[field.key] = std::move(*value);
    }
    // Copied whole and unchecked inside; a policy that is not an object is left out.
    if (const auto* policy = context->if_contains("matching_policy"); policy != nullptr && policy->is_object()) {
        out["matching_policy"] = *policy;
    }
    return out;
}

}  // namespace

// The index path is percent-encoded because it travels as a query value, where characters such as
// `&` or `#` would otherwise cut it short.
std::string cover_template_preview_url(std::string_view base, const std::filesystem::path& cover_template_index) {
    return std::string(base) + "/tarvo/cover-templates/?index=" + query_percent_encode(display_path(cover_template_index));
}

// Every address starts from the one base read at the top, so they all agree on host and port.
// `{task_id}` and `{job_id}` stay in the text as literal placeholders for the reader of the
// document to fill in.
json::Object agent_api_local_section(const AgentContextSources& sources) {
    const std::string base = agent_api_base_url();
    json::Object out;
    out["base_url"] = base;
    out["cover_template_preview_url"] = cover_template_preview_url(base, sources.cover_template_index);
    out["editing_workbench_open_url"] = base + "/ai-editing/workbench/open";
    out["editing_workbench_url_format"] = base + "/tarvo/{task_id}";
    out["generate_url"] = base + "/ai-editing/generate";
    out["job_url_format"] = base + "/ai-editing/jobs/{job_id}";
    out["jobs_url"] = base + "/ai-editing/jobs";
    out["sucai_build_embeddings_url"] = base + "/sucai/embeddings/build";
    out["sucai_embeddings_url"] = base + "/sucai/embeddings";
    out["template_designer_generate_url"] = base + "/ai-editing/template-designer/generate";
    out["video_template_preview_url"] = base + "/ai-editing/video-template/preview";
    // Whether the API serves there at all, and the token by which the agent
    // makes sure the server there is this client (api_presence.h).
    const auto unavailable = agent_api_unavailable_reason();
    // Both keys are always written: with no reason, `available` is true and `unavailable_reason`
    // is null; with a reason, it is false and the text is given.
    out["available"] = !unavailable.has_value();
    out["unavailable_reason"] = unavailable ? json::Value(*unavailable) : json::Value(nullptr);
    out["install_token"] = agent_api_install_token();
    return out;
}

// A line scan, not a YAML parse: it starts at the first "metadata:" anywhere in the text and takes
// the first `version:` line after it that has a value. An unreadable file, invalid UTF-8 or no
// such line gives nothing, and the caller then uses its fallback.
std::optional<std::string> read_skill_version(const std::filesystem::path& folder) {
    auto text = read_file(folder / "SKILL.md");
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const auto start = text->find("metadata:");
    if (start == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(start);
    bool first_line = true;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto raw = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // The first piece is the remainder of the "metadata:" line itself, so a version is only
        // looked for from the next line on.
        if (first_line) {
            first_line = false;
            continue;
        }
        const auto line = trim_unicode(raw);
        if (line.empty()) continue;
        // A closing `---` or a line starting with `#` ends the search, so a `version:` further
        // down in the document's body is not taken for the skill's own.
        if (line == "---" || line.starts_with("#")) return std::nullopt;
        if (!line.starts_with("version:")) continue;
        // 8 is the length of `version:`. For `version: "1.2.0"` the rest is ` "1.2.0"`, which
        // trimming and quote stripping turn into `1.2.0`.
        auto value = trim_copy(line.substr(8));
        value = trim_copy(strip_char(strip_char(value, '"'), '\''));
        // A `version:` line with nothing after it doesn't end the search; later lines are still
        // tried.
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// Turns each entry's parameter list into an object and keeps only `name`, `parameters` and `type`.
// Entries without a usable name are dropped, and anything but an array gives an empty list.
// Parameters that are already an object are not read, which is why services_as_sent must run
// before a stored list comes back here.
json::Array normalize_third_party_apis(const json::Value& value) {
    json::Array out;
    const auto* list = value.if_array();
    if (list == nullptr) return out;
    for (const auto& element : *list) {
        const auto* object = element.if_object();
        if (object == nullptr) continue;
        auto name = json::filled_member(*object, "name");
        if (!name) continue;
        json::Object parameters;
        if (const auto* list_of_params = object->if_contains("parameters"); list_of_params && list_of_params->is_array()) {
            for (const auto& parameter : list_of_params->as_array()) {
                const auto* p = parameter.if_object();
                if (p == nullptr) continue;
                auto key = json::filled_member(*p, "key");
                if (!key) continue;
                const auto* v = p->if_contains("value");
                // A repeated key keeps its last value, and a value that is missing or not a string
                // becomes empty text. So `a` = "1" followed by `a` = 2 ends as `a` = "".
                parameters.insert_or_assign(*key, v != nullptr && v->is_string() ? v->as_string() : json::bj::string());
            }
        }
        json::Object entry;
        entry["name"] = std::move(*name);
        entry["parameters"] = std::move(parameters);
        entry["type"] = json::filled_member(*object, "type").value_or("custom");
        out.emplace_back(std::move(entry));
    }
    return out;
}

// The default cover template as the agent needs it to start a task.
json::Object cover_templates(const AgentContextSources& sources) {
    // Stays null when the library has an error, names no default as a string, or holds no record
    // with that id.
    json::Value default_template = nullptr;
    if (!sources.cover_library_error) {
        const auto* library = sources.cover_library.if_object();
        const auto* id = library ? library->if_contains("default_template_id") : nullptr;
        const auto* templates = library ? library->if_contains("templates") : nullptr;
        if (id != nullptr && id->is_string() && templates != nullptr && templates->is_array()) {
            for (const auto& record : templates->as_array()) {
                const auto* object = record.if_object();
                const auto* record_id = object ? object->if_contains("template_id") : nullptr;
                if (record_id == nullptr || !record_id->is_string() || record_id->as_string() != id->as_string()) {
                    continue;
                }
                // Missing fields become null, so a chosen template always has the same four keys.
                const auto copy = [&](std::string_view key) {
                    const auto* value = object->if_contains(key);
                    return value ? *value : json::Value(nullptr);
                };
                const auto* groups = object->if_contains("groups");
                const bool has_group = groups != nullptr && groups->is_array() && !groups->as_array().empty();
                json::Object chosen;
                chosen["first_group"] = has_group ? groups->as_array().front() : json::Value(nullptr);
                chosen["has_background"] = copy("has_background");
                chosen["name"] = copy("name");
                chosen["template_id"] = *record_id;
                default_template = std::move(chosen);
                break;
            }
        }
    }
    json::Object out;
    out["default_template"] = std::move(default_template);
    out["duration_frames"] = 5;
    out["new_task_policy"] = "default_template_v1";
    out["sync_error"] =
        sources.cover_library_error ? json::Value(*sources.cover_library_error) : json::Value(nullptr);
    return out;
}

// Works on what it is given and on each skill's SKILL.md; the page's folder texts are trimmed
// here, while the other paths come from `sources` as display text.
json::Object build_agent_context_document(const AgentContextFileInput& input, const AgentContextSources& sources) {
    const auto apis = normalize_third_party_apis(input.third_party_apis);

    // `extensions_catalog_file` is added by the extension merge that writes the file.
    json::Object paths;
    paths["ai_preset_index_file"] = display_path(sources.ai_preset_light_index);
    paths["cover_template_index_file"] = display_path(sources.cover_template_index);
    paths["draft_output_dir"] = trim_copy(input.draft_output_dir);
    paths["hot_templates_dir"] = display_path(sources.hot_templates_dir);
    paths["layout_template_agent_index_file"] = display_path(sources.layout_template_agent_index);
    paths["layout_template_index_file"] = display_path(sources.layout_template_index);
    paths["local_hot_template_index_file"] = display_path(sources.local_hot_template_index);
    paths["local_hot_templates_dir"] = display_path(sources.local_hot_templates_dir);
    paths["local_video_template_index_file"] = display_path(sources.local_video_template_index);
    paths["local_video_templates_dir"] = display_path(sources.local_video_templates_dir);
    paths["packaging_resource_index_file"] =
        display_path(sources.packaging_library_dir / "packaging-resource-index.json");
    paths["preset_dir"] = trim_copy(input.preset_dir);
    paths["user_bgm_index_file"] = display_path(sources.bgm_library_dir / "bgm-library.json");
    paths["video_templates_dir"] = display_path(sources.video_templates_dir);

    // The kit's own skills, as shipped; the skill-extension merge adds the
    // installed extensions when the file is written.
    json::Object skills;
    for (const auto& folder : sources.kit_skill_dirs) {
        // A fallback is chosen by folder name, then replaced by the page's version for the hot and
        // video template skills. Path equality compares the spelling and doesn't ask the file
        // system, so those two folders must be written the same way here as in `kit_skill_dirs`.
        std::string fallback = folder.filename() == "tarvo-sucai-skill" ? "0.2.0" : "0.1.0";
        if (folder == sources.hot_template_skill_dir) fallback = trim_copy(input.hot_template_skill_version);
        if (folder == sources.video_template_skill_dir) fallback = trim_copy(input.video_template_skill_version);
        // Keyed by the folder's last name, which skill_version_in uses to find the entry again.
        // Two folders with the same last name would share one entry, the later one winning.
        skills[folder.filename().string()] = skill(folder, std::move(fallback));
    }

    json::Object tools;
    // A program that was not found has no key at all, rather than a null, and the runtime folder
    // is named only together with an interpreter.
    if (sources.ffmpeg) tools["ffmpeg_path"] = display_path(*sources.ffmpeg);
    if (sources.ffprobe) tools["ffprobe_path"] = display_path(*sources.ffprobe);
    if (sources.python) {
        tools["python_path"] = display_path(*sources.python);
        if (sources.python_runtime_dir) tools["python_runtime_dir"] = display_path(*sources.python_runtime_dir);
    }

    json::Object layout_templates;
    layout_templates["sync_error"] =
        sources.layout_scan_error ? json::Value(*sources.layout_scan_error) : json::Value(nullptr);

    json::Object document;
    document["ai_services"] = build_ai_services_catalog(apis);
    document["cover_templates"] = cover_templates(sources);
    document["layout_templates"] = std::move(layout_templates);
    document["local_api"] = agent_api_local_section(sources);
    document["paths"] = std::move(paths);
    document["skills"] = std::move(skills);
    document["speech"] = speech(apis);
    document["sucai"] = sucai(input.sucai_context, sources);
    document["third_party_apis"] = apis;
    document["tools"] = std::move(tools);
    document["video_editing_settings"] = normalize_video_editing_settings(input.video_editing_settings);
    return document;
}

namespace {

// A missing section gives nothing, so the caller keeps its fallback.
std::optional<std::string> text_at(const json::Object& document, std::string_view section, std::string_view key) {
    const auto* outer = member(document, section);
    if (outer == nullptr) return std::nullopt;
    return std::optional<std::string>(json::string_member(*outer, key));
}

// Empty text stands for every way the version can be absent: no skills object, no entry for the
// folder, or a version that is not a string.
std::string skill_version_in(const json::Object& document, const std::filesystem::path& folder) {
    const auto* skills = member(document, "skills");
    const auto* entry = skills != nullptr && skills->is_object()
                            ? member(skills->as_object(), folder.filename().string())
                            : nullptr;
    const auto* version = entry != nullptr && entry->is_object() ? member(entry->as_object(), "version") : nullptr;
    return version != nullptr && version->is_string() ? std::string(version->as_string()) : std::string();
}

// The document's AI services in the form the page sends them (parameters
// as a list of key and value), which normalize_third_party_apis reads back
// to the same entries.
json::Value services_as_sent(const json::Value& entries) {
    // Undoes the parameter step of normalize_third_party_apis: `{"api_key": "k"}` becomes
    // `[{"key": "api_key", "value": "k"}]`. Parameters that are not an object become an empty
    // list.
    json::Array out;
    const auto* list = entries.if_array();
    if (list == nullptr) return out;
    for (const auto& entry : *list) {
        const auto* object = entry.if_object();
        if (object == nullptr) continue;
        // Starts from a copy of the whole entry, so `name` and `type` pass through and only
        // `parameters` is replaced.
        json::Object sent = *object;
        json::Array parameters;
        if (const auto* given = object->if_contains("parameters"); given != nullptr && given->is_object()) {
            for (const auto& [key, value] : given->as_object()) {
                json::Object pair;
                pair["key"] = key;
                pair["value"] = value;
                parameters.emplace_back(std::move(pair));
            }
        }
        sent["parameters"] = std::move(parameters);
        out.emplace_back(std::move(sent));
    }
    return out;
}

}  // namespace

AgentContextFileInput page_input_of(const json::Object& document, const AgentContextSources& sources,
                                    const AgentContextFileInput& fallback) {
    // Begins as a full copy of the fallback; each step below overwrites one field, and only when
    // the document has something for it.
    AgentContextFileInput input = fallback;
    if (auto dir = text_at(document, "paths", "preset_dir")) input.preset_dir = std::move(*dir);
    // A blank output folder in the document doesn't replace the fallback's, whereas `preset_dir`
    // above is taken even when blank.
    if (auto dir = text_at(document, "paths", "draft_output_dir"); dir && !is_blank(*dir)) {
        input.draft_output_dir = std::move(*dir);
    }
    // The version read back serves as the fallback of the next build, so a version that SKILL.md
    // declares by then still comes first.
    if (auto version = skill_version_in(document, sources.hot_template_skill_dir); !version.empty()) {
        input.hot_template_skill_version = std::move(version);
    }
    if (auto version = skill_version_in(document, sources.video_template_skill_dir); !version.empty()) {
        input.video_template_skill_version = std::move(version);
    }
    if (const auto* settings = member(document, "video_editing_settings"); settings != nullptr) {
        input.video_editing_settings = *settings;
    }
    // A list that is present but empty replaces the fallback's services too, so a page that had
    // none doesn't get old ones back.
    if (const auto* apis = member(document, "third_party_apis"); apis != nullptr) {
        input.third_party_apis = services_as_sent(*apis);
    }
    // The section's own keys are the second sources of its fields.
    if (const auto* sucai = member(document, "sucai"); sucai != nullptr && sucai->is_object()) {
        // Passed whole: sucai() ignores the section's two path keys and writes them anew from its
        // sources, so old locations are not carried over.
        input.sucai_context = *sucai;
    }
    return input;
}

}  // namespace tarvo::agent_context
