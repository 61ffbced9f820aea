#pragma once
// The JSON documents of a preset copy: which texts name a file below a
// Resources folder, the materials copied in from the resource root, and the
// official audio cache taken out.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "draft/side_files.h"
#include "template_import/import_checks.h"

namespace tarvo::template_import {

// (before, after) the last "/Resources/" of the text (exact case), or nothing.
std::optional<std::pair<std::string, std::string>> split_at_resources_segment(std::string_view text);

// The files below a Resources folder that a text names, one suffix (the path
// below Resources, "/"-separated) per path, in text order. Old drafts keep
// styled text as tag markup (<font path="C:/…/Resources/Font/a.ttf"><color=…>),
// so a path ends at a quote (also a JSON-escaped \"), '<', '>' or a line break,
// and of several "/Resources/" (any "\" read as "/") within one path the last
// counts. A path whose suffix is empty, begins with white space or holds a
// character no file name can hold (':', '*', '?', '|', a control character) is
// prose or a folder, not a reference. An unsafe suffix ("../x") is a reference:
// the callers refuse it.
std::vector<std::string> find_resources_references(std::string_view text);

// Appends the distinct Resources suffixes of the value's texts (JSON held in
// a text is walked instead of the text; object members in key byte order).
// A text that names a file of the draft's own folder through its placeholder
// is no such reference: its path below the draft folder goes to
// `draft_files` when given.
void collect_resource_suffixes(const json::Value& value, std::vector<std::string>& suffixes,
                               std::vector<std::string>* draft_files = nullptr);

// Every *.json (any case) below the folder, sub-folders first where they
// stand. The checked form refuses links and special files on the way.
Status collect_json_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);
Status collect_json_files_checked(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// The JSON files of a preset copy as one step of the import last read or
// wrote them, so that the next step need not read them again. Only what is
// still on disk as it stands here may be kept; a step that lets another
// program change the copy (the packer) starts without them.
using PresetDocuments = std::map<std::filesystem::path, draft::SideJsonFile>;

// Copies what the JSON files of preset_draft name below a Resources folder
// from the resource root into the copy's own Resources. Only the resource
// root is ever read: a reference elsewhere is a warning, never a copy.
// TreeFiles::link only for a resource root inside the job's own extraction.
// The caller has checked the copy's main draft (read_preset_json_checked).
Result<std::vector<std::string>> copy_preset_materials(const std::filesystem::path& copy_root,
                                                       const std::optional<std::filesystem::path>& resource_root,
                                                       ImportTotals& totals, TreeFiles files = TreeFiles::copy,
                                                       const PresetDocuments* documents = nullptr);

// Empties the path members of the editor's own music and sound materials in
// every JSON file of the copy and deletes the cached files they named, unless
// another text of the preset still names them. Never touches anything
// outside the copy root. The caller has checked the copy's main draft.
// With `documents`, the files found there are taken from it, and every file
// read ends there as it now stands.
Result<std::vector<std::string>> remove_official_audio_cache(const std::filesystem::path& source_dir,
                                                             const std::filesystem::path& copy_root,
                                                             PresetDocuments* documents = nullptr);

bool json_field_is_set(const json::Object& object, std::string_view key);
// Which of the texts that stay a strip gathers: every one, or only those
// that name a path below a Resources folder (either slash), the ones that
// may refuse an import.
enum class KeptTexts { every, naming_resources };
// With `kept`, the texts that stay are gathered in the same walk, as
// collect_json_strings() of the stripped value would gather them (of those,
// the ones `gather` names).
bool strip_official_audio_paths(json::Value& value, bool inside, std::vector<std::string>& removed,
                                std::vector<std::string>* kept = nullptr, KeptTexts gather = KeptTexts::every);
void collect_json_strings(const json::Value& value, std::vector<std::string>& texts);

}  // namespace tarvo::template_import
