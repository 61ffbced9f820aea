/*
 * Runs the analyzer on an already parsed or still unread draft and moves its manifest and analysis
 * into the pair the editor commands use; a failure returns before a pair is built.
 */
#include "draft_template/analyzer.h"
#include "draft_template/editor_commands.h"

namespace tarvo::draft_template {

Result<FreshDraftTemplate> run_draft_template_analysis(const std::filesystem::path& template_dir,
                                                       std::string_view slug, PackageUse package_use,
                                                       const ParsedDraftFile& parsed) {
    auto analysed = TRY(analyze_complete_draft_template(template_dir, slug, package_use, parsed));
    return FreshDraftTemplate{std::move(analysed.manifest), std::move(analysed.analysis)};
}

}  // namespace tarvo::draft_template
