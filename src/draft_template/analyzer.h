#pragma once
// The complete draft-template analysis: one template draft turned into the
// manifest (draft_template_manifest.json) and the analysis
// (draft_template_analysis.json) of its template folder. Both documents are
// generic JSON objects: write them with the sorted-key writer.

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::draft_template {

struct CompleteDraftTemplate {
    // Each root holds the memory of both documents; the values below it do
    // not (they go without a walk), so a member copied or moved out by
    // construction is only valid while a root is: one that is to outlive
    // them is copied into memory of its own (json::Value(member, storage)).
    json::Value manifest;  // DraftTemplateManifest
    json::Value analysis;  // DraftTemplateAnalysis
    // What the analysis mended on the way (an id listed twice, a cycle cut
    // short); for logs only, never stored.
    std::vector<std::string> repairs;
};

// What becomes of the package an analysis builds.
enum class PackageUse {
    refill,  // swapped in for <template>/<slug>/Resources/_ai_package
    discard, // a look, not a save: nothing is copied, the template folder ends as it began
};

// Reads the draft below the template folder and, with PackageUse::refill,
// refills <template>/<slug>/Resources/_ai_package. The package is built in a
// sibling staging folder and swapped in only when the whole analysis
// succeeded, so a failure leaves the previous package as it was. Writes
// neither document.
Result<CompleteDraftTemplate> analyze_complete_draft_template(const std::filesystem::path& template_dir,
                                                              std::string_view slug,
                                                              PackageUse package_use = PackageUse::refill);

// The draft as its caller parsed it already, with the file it was read from.
// The analysis reads this tree instead of parsing the file again when that
// file is the draft it would read (the file is still read for its digest),
// and empties it as soon as it has done with it.
struct ParsedDraftFile {
    std::filesystem::path path;
    std::optional<json::Value>* tree = nullptr;
    // How the builders run over it (see analyzer_builders.h).
    std::optional<std::launch> builders;
    // Where the emptied tree goes, for a caller that frees it beside its own
    // later steps (a large tree takes long to free); else it is freed here.
    std::optional<json::Value>* spent = nullptr;
};
Result<CompleteDraftTemplate> analyze_complete_draft_template(const std::filesystem::path& template_dir,
                                                              std::string_view slug, PackageUse package_use,
                                                              const ParsedDraftFile& parsed);

// Removes the look packages that killed runs of older releases left in the
// system's temporary folder (readable by every account there).
void recover_package_look_leftovers();

}  // namespace tarvo::draft_template
