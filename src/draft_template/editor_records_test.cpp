#include "draft_template/editor_records.h"

#include <gtest/gtest.h>

#include "app/json.h"

namespace tarvo::draft_template {
namespace {

TEST(EditorRecords, WriteEveryFieldInDeclarationOrderAndMoveOrCopyAlike) {
    DraftTemplateEditorData data;
    data.manifest = json::parse(R"({"z":1,"a":2})").value();
    data.template_dir = "/t";
    data.validation.errors = {"模板清单的 template_slug 与当前本地模板不一致。"};
    // Nested documents keep their own order; `valid` follows the errors.
    const std::string expected =
        R"({"manifest":{"z":1,"a":2},"analysis":{},"template_dir":"/t","manifest_path":"","analysis_path":"",)"
        R"("validation":{"valid":false,"errors":["模板清单的 template_slug 与当前本地模板不一致。"],"warnings":[]},"stored":true})";
    EXPECT_EQ(json::write_compact_ordered(data.to_json()), expected);
    // The copy left the record whole; the move gives the same reply.
    EXPECT_EQ(json::write_compact_ordered(std::move(data).to_json()), expected);
}

}  // namespace
}  // namespace tarvo::draft_template
