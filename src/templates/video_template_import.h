#pragma once
// Turning a packed preset folder into a template of the local video template
// library: copy, analysis, the two configuration files (twice: the draft
// template analysis decides replica or standard in between), cover and
// preview, and the index record.

#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "templates/local_index.h"
#include "templates/template_copy.h"
#include "templates/local_library.h"

namespace tarvo::templates {

// The import warning that names why the draft could not be analysed whole.
inline constexpr std::string_view kNotAnalysedPrefix = "草稿未能完整分析：";

// The outcome of the draft-template analysis of the template just written:
// its manifest, or nothing when the analysis failed.
bool detect_replica_template(const std::optional<json::Value>& manifest);
bool is_replica_manifest(const json::Value& manifest);

// Gives the record stored in video-templates-local/index.json. The new
// template folder is built beside the current one (starting as its copy, so
// the user's manifest edits carry over) and put in its place whole before the
// record is stored: a failure, or a kill, leaves the previous template folder
// and record. Imports of one template take turns across clients. `files`
// and `finish` as for import_preset_as_local_hot_template.
//
// What a caller that staged the preset folder itself hands over with it.
struct BegunVideoTemplateAnalysis;
struct StagedPreset {
    // The folder's preset_draft/draft_content.json as the caller parsed it,
    // or null; emptied as soon as the template's analysis has read it (a
    // moved-from tree would keep the tree's memory).
    std::optional<json::Value>* draft = nullptr;
    // The caller's `finish` puts the folder in the place of the template's
    // copy of the preset: the configurations name that place for the folder
    // and what lies below it.
    bool becomes_template_copy = false;
    // The template's analysis of `draft`, made by the caller beside its own
    // steps; taken when it was made under the names the import decides.
    BegunVideoTemplateAnalysis* analysed = nullptr;
};

struct BegunVideoTemplateAnalysis {
    std::string preset_dir;
    std::string slug;
    std::string name;
    Result<json::Value> assembly;
    // The assembly's excluded media slots, still being made from the draft
    // (see analyze_video_template); invalid when the assembly holds them.
    std::future<json::Array> excluded_media;
};

// The analysis the import of `preset_folder` would make, run when its result
// is taken (on the taker's thread), so a caller can run its own steps beside
// it. `draft` must stay unchanged until then, and alive until its excluded
// media are taken, by the import or by the end of the result. No future when
// the folder or its name would be refused: the import then tells why.
std::future<BegunVideoTemplateAnalysis> begin_video_template_analysis(
    std::string_view preset_folder, const std::optional<std::string>& template_name, const json::Value& draft);
Result<LocalHotTemplateRecord> import_preset_as_local_video_template(const KitFolders& kit,
                                                                     std::string_view preset_folder,
                                                                     const std::optional<std::string>& template_name,
                                                                     PresetFiles files = PresetFiles::copy,
                                                                     const FinishStagedTemplate& finish = {},
                                                                     bool from_outside = false,
                                                                     const StagedPreset& staged = {});

}  // namespace tarvo::templates
