/*
 * Binds the page's command names to the functions that do the work, reading arguments on the way
 * in and shaping JSON replies on the way out. TRY leaves a handler at the first failure, so a bad
 * argument stops it before anything is written. The record structs turn JSON objects into typed
 * inputs. The two agent API commands share one runtime context, while settings and the session are
 * read from the app data folder on each call. Commands that may wait on locks, user folders or the
 * network go through add_blocking, off the serial thread.
 */
#include "commands/settings/commands.h"

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "ipc/replies.h"
#include "agent_context/agent_context.h"
#include "agent_context/agent_environment.h"
#include "agent_context/runtime_context.h"
#include "agent_context_file/context_file.h"
#include "settings/auth_session.h"
#include "settings/client_settings.h"

namespace tarvo::settings {

namespace {

// Both members are required: {"key":"k"} is refused with "missing field `value`". In each of these
// record structs kFieldCount equals the number of fields read() takes, so adding a field changes
// both.
struct AiServiceApiTestParamRecord {
    static constexpr std::string_view kRecordName = "AiServiceApiTestParam";
    static constexpr std::size_t kFieldCount = 2;
    static Result<AiServiceApiTestParam> read(json::RecordReader& r) {
        AiServiceApiTestParam p;
        p.key = TRY(r.text("key"));
        p.value = TRY(r.text("value"));
        return p;
    }
};

struct AiServiceApiTestInputRecord {
    static constexpr std::string_view kRecordName = "AiServiceApiTestInput";
    static constexpr std::size_t kFieldCount = 2;
    static Result<AiServiceApiTestInput> read(json::RecordReader& r) {
        AiServiceApiTestInput input;
        input.service_type = TRY(r.text("service_type"));
        // The list may be left out, as in {"service_type":"custom"}, but one bad entry refuses the
        // whole input.
        input.parameters = TRY(r.record_list<AiServiceApiTestParamRecord>("parameters"));
        return input;
    }
};

struct AgentApiContextInputRecord {
    static constexpr std::string_view kRecordName = "AgentApiContextInput";
    static constexpr std::size_t kFieldCount = 6;
    static Result<agent_context::AgentApiContextInput> read(json::RecordReader& r) {
        agent_context::AgentApiContextInput input;
        // A missing field takes the default given here, while an explicit null is refused. The
        // result does not record which fields were sent, so leaving out ai_editing_enabled reads
        // the same as sending false.
        input.ai_editing_enabled = TRY(r.boolean("ai_editing_enabled", false));
        input.draft_output_dir = TRY(r.text("draft_output_dir", std::string()));
        input.video_editing_settings = TRY(r.json_value("video_editing_settings"));
        input.auth_token = TRY(r.text("auth_token", std::string()));
        input.api_base_urls = TRY(r.text_list("api_base_urls"));
        input.ai_preset_index = TRY(r.json_value("ai_preset_index"));
        return input;
    }
};

struct AgentContextFileInputRecord {
    static constexpr std::string_view kRecordName = "AgentContextFileInput";
    static constexpr std::size_t kFieldCount = 7;
    static Result<agent_context::AgentContextFileInput> read(json::RecordReader& r) {
        agent_context::AgentContextFileInput input;
        input.preset_dir = TRY(r.text("preset_dir", std::string()));
        input.draft_output_dir = TRY(r.text("draft_output_dir", std::string()));
        input.hot_template_skill_version = TRY(r.text("hot_template_skill_version", std::string()));
        input.video_template_skill_version = TRY(r.text("video_template_skill_version", std::string()));
        input.video_editing_settings = TRY(r.json_value("video_editing_settings"));
        input.third_party_apis = TRY(r.json_value("third_party_apis"));
        input.sucai_context = TRY(r.json_value("sucai_context"));
        return input;
    }
};

// Reads the input before touching the disk, so a refused request creates neither folder nor file.
// The reply names the written file, and ok is set only once the write has succeeded.
Result<std::string> save_agent_context_file_command(ipc::Call& call) {
    auto input = TRY(call.args().record<AgentContextFileInputRecord>("input"));
    const auto target = agent_context::agent_context_file_path();
    std::error_code ec;
    // The error_code form reports failure through ec instead of throwing; a folder that already
    // exists is no error.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail("创建 Agent 索引目录失败：" + os_error_text(ec));
    // The page's input is one part of the document; the other sources are collected from the app
    // anew on each save.
    auto document =
        agent_context::build_agent_context_document(input, agent_context::collect_agent_context_sources(&call.app()));
    TRY(agent_context::write_agent_context_document(target, std::move(document)));
    json::Object reply;
    reply["agent_context_file"] = display_path(target);
    reply["ok"] = true;
    return ipc::reply_json(reply);
}

}  // namespace

namespace {

// The drafts folder the user typed, before it is saved: JianyingPro and the
// agent's jobs write drafts into it, so it must be a whole path to a folder.
// A missing folder is made only when the user said so.
Result<std::string> check_draft_output_dir(std::string_view typed, bool create) {
    // Trimmed first, so a path pasted with spaces around it passes. Nothing expands a tilde:
    // "~/drafts" is a relative path and is refused below.
    const std::string text = trim_unicode_copy(typed);
    const std::filesystem::path path(text);
    if (text.empty() || !path.is_absolute()) {
        return fail("剪映草稿目录必须是完整路径（以 / 开头），请粘贴完整的文件夹路径。");
    }
    std::error_code ec;
    // status() follows links, so a link to a folder counts as a folder. The path is looked up
    // once, and the next two tests judge that same result.
    const auto status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status)) return std::string("ready");
    if (std::filesystem::exists(status)) return fail("剪映草稿目录不是文件夹：" + display_path(path) + "，请填写文件夹的路径。");
    if (!create) return std::string("missing");
    // Makes missing parents too, and resets ec, which may still hold the not-found error of the
    // lookup.
    std::filesystem::create_directories(path, ec);
    if (ec) return fail("创建剪映草稿目录失败：" + display_path(path) + "，" + os_error_text(ec));
    return std::string("ready");
}

}  // namespace

void register_settings_commands(ipc::CommandRegistry& registry,
                                std::shared_ptr<agent_context::SharedRuntimeContext> context) {
    register_settings_commands(registry, std::move(context), default_ai_service_endpoints());
}

void register_settings_commands(ipc::CommandRegistry& registry,
                                std::shared_ptr<agent_context::SharedRuntimeContext> context,
                                AiServiceEndpoints endpoints) {
    registry.add_sync("save_client_setting", [](ipc::Call& call) -> Result<std::string> {
        auto key = TRY(call.args().text("key"));
        auto value = TRY(call.args().text("value"));
        auto only_if_missing = TRY(call.args().optional_boolean("onlyIfMissing")).value_or(false);
        return ipc::reply_text(TRY(save_client_setting(app_data_dir(), key, value, only_if_missing)));
    });
    // Stores no setting: the page saves the folder with a separate save_client_setting call.
    // Without create the command changes nothing on disk.
    registry.add_blocking("check_draft_output_dir", [](ipc::Call& call) -> Result<std::string> {
        const auto path = TRY(call.args().text("path"));
        const bool create = TRY(call.args().optional_boolean("create")).value_or(false);
        return ipc::reply_text(TRY(check_draft_output_dir(path, create)));
    });
    registry.add_sync("load_client_settings", [](ipc::Call&) -> Result<std::string> {
        json::Object out;
        std::vector<std::string> unreadable;
        // A row that cannot be read does not fail the load: a sentence about it is added to
        // unreadable, and the readable settings are still returned.
        for (auto& [key, value] : TRY(load_client_settings(app_data_dir(), kSettingsBusyTimeout, &unreadable))) {
            out[key] = value;
        }
        // Only known keys can be saved, so this member never hides a setting.
        if (!unreadable.empty()) {
            json::Array warnings;
            for (auto& sentence : unreadable) warnings.emplace_back(std::move(sentence));
            out["warnings"] = std::move(warnings);
        }
        return ipc::reply_json(out);
    });
    registry.add_sync("save_auth_session", [](ipc::Call& call) -> Result<std::string> {
        const auto now = unix_now_seconds();
        auto token = TRY(call.args().text("token"));
        auto only_if_missing = TRY(call.args().optional_boolean("onlyIfMissing")).value_or(false);
        // Trimmed before storing, so "  t " is saved as "t". clear_auth_session trims its expected
        // token too, which keeps the two comparable.
        auto session = TRY(save_auth_session(app_data_dir(), trim_unicode_copy(token), only_if_missing, now));
        return ipc::reply_record(auth_session_json(session));
    });
    registry.add_sync("load_auth_session", [](ipc::Call&) -> Result<std::string> {
        const auto now = unix_now_seconds();
        return ipc::reply_record(auth_session_json(TRY(read_auth_session(app_data_dir(), now))));
    });
    registry.add_sync("clear_auth_session", [](ipc::Call& call) -> Result<std::string> {
        const auto now = unix_now_seconds();
        auto expected = TRY(call.args().optional_text("expectedToken"));
        // An absent or null token stays unset here, and the stored session is then cleared without
        // a comparison.
        if (expected) expected = trim_unicode_copy(*expected);
        TRY(clear_auth_session_guarded(app_data_dir(), expected, now));
        return ipc::reply_null();
    });
    // Talks to the AI service over the network: off the serial thread.
    registry.add_blocking("test_ai_service_api", [endpoints](ipc::Call& call) -> Result<std::string> {
        auto input = TRY(call.args().record<AiServiceApiTestInputRecord>("input"));
        return ipc::reply_record(ai_service_test_result_json(TRY(test_ai_service_api(input, endpoints))));
    });
    // The lambda holds its own shared_ptr, as get_agent_api_context does, so both work on one
    // context and it lives as long as the registry keeps the handlers.
    registry.add_sync("update_agent_api_context", [context](ipc::Call& call) -> Result<std::string> {
        // The record is an object by key: read by position, a stray array
        // such as [true,"/x"] would turn the switch on.
        if (const auto given = TRY(call.args().json_value("input")); given.is_array()) {
            // Opens with the same words as the record reader's own refusals, so the page sees one
            // form of error for [true,"/x"] and for "x".
            return fail("invalid args `input` for command `update_agent_api_context`: " +
                        json::invalid_type(given, "struct AgentApiContextInput"));
        }
        auto input = TRY(call.args().record<AgentApiContextInputRecord>("input"));
        return ipc::reply_json(TRY(agent_context::update_agent_api_context(*context, input)));
    });
    // Both wait for the skill-extension lock, which an installation holds
    // while it reads the user's package, and look at the tools and folders:
    // off the serial thread. The FFmpeg status of the snapshot is the last
    // known one, so a poll never waits for a probe.
    registry.add_blocking("get_agent_api_context", [context](ipc::Call&) -> Result<std::string> {
        const auto environment = agent_context::collect_agent_api_environment();
        return ipc::reply_json(TRY(agent_context::get_agent_api_context(*context, environment)));
    });
    registry.add_blocking("save_agent_context_file", save_agent_context_file_command);
}

}  // namespace tarvo::settings
