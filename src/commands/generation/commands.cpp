/*
 * Registers the two commands that turn a generation plan into a draft. Each handler reads its
 * arguments one by one, builds a fresh environment from the app and passes both on to the
 * generator, whose result becomes the JSON reply. TRY ends a handler at the first error, so a bad
 * argument is answered before any generation starts.
 */
#include "commands/generation/commands.h"

#include "generation/generators.h"
#include "ipc/replies.h"

namespace tarvo::generation {

void register_generation_commands(ipc::CommandRegistry& registry) {
    registry.add_blocking("generate_hot_template_draft", [](ipc::Call& call) -> Result<std::string> {
        const auto template_dir = TRY(call.args().path("templateDir"));
        const auto config_file = TRY(call.args().text("templateConfigFile"));
        const auto drafts = TRY(call.args().path("draftOutputDir"));
        const auto plan = TRY(call.args().text("generationPlanJson"));
        const GenerationEnv env = generation_env(&call.app());
        // This command offers no argument for the last parameter, so it is passed as nullopt.
        return ipc::reply_json(TRY(run_hot_template_generation(env, template_dir, config_file, drafts, plan, std::nullopt)));
    });
    registry.add_blocking("generate_draft_with_new_engine", [](ipc::Call& call) -> Result<std::string> {
        DraftEngineCommand command;
        command.generation_plan_json = TRY(call.args().text("generationPlanJson"));
        command.draft_output_dir = TRY(call.args().path("draftOutputDir"));
        // Unlike the plan and output directory, a missing resource root or manifest is no error
        // and reaches the engine as an empty optional.
        command.resource_root = TRY(call.args().optional_text("resourceRoot"));
        command.template_manifest = TRY(call.args().optional_text("templateManifest"));
        // Both switches may be left out (or null) and are then off.
        command.legacy_plan = TRY(call.args().optional_boolean("legacyPlan")).value_or(false);
        command.overwrite = TRY(call.args().optional_boolean("overwrite")).value_or(false);
        const GenerationEnv env = generation_env(&call.app());
        return ipc::reply_json(TRY(generate_draft_with_new_engine(env, command)));
    });
}

}  // namespace tarvo::generation
