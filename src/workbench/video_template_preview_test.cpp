/*
 * Checks the preview page as finished text, searching the HTML for the exact forms in which the
 * analysis, its revision and its path must appear. The inputs carry markup, a closing script tag
 * and a placeholder name, so a value put in with the wrong escaping or searched a second time
 * changes a count or a match. The failure cases and the two escaping helpers are tested
 * separately.
 */
#include "workbench/video_template_preview.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "workbench/save_lock.h"
#include "workbench/project_analysis_save.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::write_text_file;

// Counts matches that do not overlap. The part must not be empty, as the search advances by its
// length.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

// Encodes just the characters a query parser would take for something else; the rest goes through
// raw, so "a&b<c" becomes "a%26b<c".
std::string query_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "%26";
        else if (c == '%') out += "%25";
        else if (c == '+') out += "%2B";
        else out.push_back(c);
    }
    return out;
}

TEST(VideoTemplatePreviewPage, EmbedsTheAnalysisItsRevisionAndItsPathSafely) {
    tarvo::testing::TempDataRoot root;
    // The '&' tests the query decoding, and together with '<' it tests the escaping of the path in
    // the page.
    const fs::path dir = make_temp_dir("a&b<c") / "output";
    const fs::path analysis = dir / "video_template_analysis.json";
    write_text_file(analysis, R"({"subtitles": [{"text": "</script><b>__ANALYSIS_FILE__</b>"}]})");
    const auto page = render_video_template_preview_page("analysis_file=" + query_text(analysis.string()));
    ASSERT_EQ(page.status, 200) << page.html;

    for (std::string_view placeholder : {"__ANALYSIS_JSON__", "__ANALYSIS_REVISION_JSON__", "__ANALYSIS_FILE_JSON__"}) {
        EXPECT_EQ(count_of(page.html, placeholder), 0u) << placeholder;
    }
    EXPECT_EQ(count_of(page.html, "__ANALYSIS_FILE__"), 1u) << "the one inside the analysis text stays as it was";
    EXPECT_EQ(count_of(page.html, "</script>"), 1u) << "only the page's own closing tag";
    // Only '<' is rewritten for script, so '>' stays as it is.
    EXPECT_NE(page.html.find(R"("\u003c/script>\u003cb>__ANALYSIS_FILE__\u003c/b>")"), std::string::npos);
    // The revision is computed again from the file, which rendering must have left unchanged.
    EXPECT_NE(page.html.find("let revision = \"" + project_analysis_revision(analysis).value() + "\";"), std::string::npos);

    std::string escaped_path = analysis.string();
    const std::string header = escape_html(escaped_path);
    EXPECT_NE(header.find("a&amp;b&lt;c"), std::string::npos);
    EXPECT_NE(page.html.find("id=\"analysis-path\">" + header + "</div>"), std::string::npos);
    EXPECT_NE(page.html.find("const ANALYSIS_FILE = " + json_for_script(json::Value(analysis.string())) + ";"), std::string::npos);
}

TEST(VideoTemplatePreviewPage, FailuresAreTheErrorPageWithTheMessageEscaped) {
    tarvo::testing::TempDataRoot root;
    const fs::path dir = make_temp_dir("broken");
    write_text_file(dir / "video_template_analysis.json", "{");
    struct Case {
        std::string query;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "缺少 analysis_file 参数。"},
        {"analysis_file=" + (dir / "video_template_analysis.json").string(), "解析分析 JSON 失败："},
        {"analysis_file=" + (dir / "<gone>.json").string(), "读取分析文件失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto page = render_video_template_preview_page(c.query);
        EXPECT_EQ(page.status, 400);
        EXPECT_NE(page.html.find("<title>视频模板预览</title>"), std::string::npos);
        EXPECT_NE(page.html.find("无法打开预览"), std::string::npos);
        // The match stops at the end of the fixed message, leaving the detail after it free to
        // vary.
        EXPECT_NE(page.html.find("<p>" + c.message), std::string::npos) << page.html;
        // The last case has this name in its path, so finding it raw would mean that the message
        // was not escaped.
        EXPECT_EQ(page.html.find("<gone>"), std::string::npos);
    }
}

TEST(VideoTemplatePreviewPage, HelpersWriteTheirExactForms) {
    EXPECT_EQ(escape_html(R"(&<>"')"), "&amp;&lt;&gt;&quot;&#39;");
    // Also pins the writer's form: members come out ordered by key, and 1.0 keeps its fraction.
    EXPECT_EQ(json_for_script(tarvo::testing::parse_json(R"({"b": "<x>", "a": [1.0]})")), R"({"a":[1.0],"b":"\u003cx>"})");
    const auto page = video_template_preview_template();
    for (std::string_view placeholder : {"__ANALYSIS_JSON__", "__ANALYSIS_REVISION_JSON__", "__ANALYSIS_FILE_JSON__", "__ANALYSIS_FILE__"}) {
        // The renderer does not report a placeholder that is absent from the template, so a page
        // edited without one would lose its data silently.
        EXPECT_GE(count_of(page, placeholder), 1u) << placeholder;
    }
}

}  // namespace
}  // namespace tarvo::workbench
