/*
 * Connects three page commands to the template test, the packing and the share upload. The first
 * two take one "input" object, which a record type here turns into a typed request; the upload
 * reads its fields straight from the arguments. Each handler stops at the first failed TRY,
 * whether in reading or in the work itself, and that error becomes the command's result.
 */
#include "commands/template_test/commands.h"

#include "ipc/args.h"
#include "ipc/replies.h"
#include "template_test/packing.h"
#include "template_test/share.h"
#include "template_test/test_bench.h"

namespace tarvo::template_test {

namespace {

// kFieldCount equals the number of reads below, three required and three optional; a new field
// means changing both.
struct TemplateTestInputRecord {
    static constexpr std::string_view kRecordName = "TemplateTestInput";
    static constexpr std::size_t kFieldCount = 6;
    // Fields are read in this order, so when several are wrong the first one decides the error.
    static Result<TemplateTestInput> read(json::RecordReader& r) {
        TemplateTestInput input;
        input.template_type = TRY(r.text("templateType"));
        input.zip_path = TRY(r.text("zipPath"));
        input.draft_output_dir = TRY(r.text("draftOutputDir"));
        input.material_dir = TRY(r.optional_text("materialDir"));
        input.mp4_file = TRY(r.optional_text("mp4File"));
        input.srt_file = TRY(r.optional_text("srtFile"));
        return input;
    }
};

struct TemplatePackInputRecord {
    static constexpr std::string_view kRecordName = "TemplatePackInput";
    static constexpr std::size_t kFieldCount = 1;
    static Result<TemplatePackInput> read(json::RecordReader& r) {
        TemplatePackInput input;
        input.preset_dir = TRY(r.text("presetDir"));
        return input;
    }
};

}  // namespace

void register_template_test_commands(ipc::CommandRegistry& registry) {
    registry.add_blocking("test_template_zip", [](ipc::Call& call) -> Result<std::string> {
        const auto input = TRY(call.args().record<TemplateTestInputRecord>("input"));
        const auto reply = TRY(test_template_zip(&call.app(), input));
        return ipc::reply_json(reply);
    });
    registry.add_blocking("pack_template_folder", [](ipc::Call& call) -> Result<std::string> {
        const auto input = TRY(call.args().record<TemplatePackInputRecord>("input"));
        const auto reply = TRY(pack_template_folder(input));
        return ipc::reply_record(reply);
    });
    registry.add_blocking("upload_share_source", [](ipc::Call& call) -> Result<std::string> {
        ShareUploadRequest request;
        request.path = TRY(call.args().text("path"));
        request.api_base_url = TRY(call.args().text("apiBaseUrl"));
        request.auth_token = TRY(call.args().text("authToken"));
        request.note = TRY(call.args().optional_text("note"));
        // An absent flag is passed on as absent, not as false, so the upload can tell the two
        // apart.
        request.is_original = TRY(call.args().optional_boolean("isOriginal"));
        // The base URL comes from the call's arguments, whereas the allowed origin is obtained
        // here and not from them.
        const auto reply = TRY(upload_share_source(request, allowed_share_origin()));
        return ipc::reply_json(reply);
    });
}

}  // namespace tarvo::template_test
