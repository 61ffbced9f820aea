/*
 * Checks, through tables of JSON texts, how an analysis document is normalised in place and how
 * its subtitle list and material plan are read back. The first test parses each input, lets the
 * builder change it and compares the whole document with the expected one, so an unexpected extra
 * or missing key fails too. The second runs both readers on a const value and follows their
 * fallbacks down to the empty defaults. Each case parses its own document, so the cases share no
 * state.
 */
#include "workbench/video_template_subtitles.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"

namespace tarvo::workbench {
namespace {

using testing::parse_json;

// Documents are compared as compact text, so line breaks and indentation in the raw literals drop
// out once those are parsed and written again.
std::string compact(const json::Value& value) { return json::write_compact(value); }

TEST(VideoTemplateSubtitles, CleansTitleAndSubtitlesAndMirrorsThemIntoThePlan) {
    struct Case {
        const char* name;
        const char* analysis;
        const char* expected;
    };
    // In the first case " 片头 " is trimmed to 2 characters, the empty string and the number 3 are
    // dropped, and "第二行" counts 3. That gives `line_chars` [2,3] and a `text` joined without a
    // separator. The counts are characters, not UTF-8 bytes, which would be 6 and 9.
    const Case cases[] = {
        {"title lines cleaned, subtitle text becomes its one line",
         R"({"title":{"lines":[" 片头 ","",3,"第二行"]},"subtitles":[{"text":" 你好 ","lines":[]}]})",
         R"({"subtitles":[{"line_chars":[2],"lines":["你好"],"text":"你好"}],
             "title":{"line_chars":[2,3],"lines":["片头","第二行"],"text":"片头第二行"}})"},
        {"title without lines keeps its text",
         R"({"title":{"text":"只有文字"},"subtitles":[]})", R"({"subtitles":[],"title":{"text":"只有文字"}})"},
        {"style 02 shows the first line, 03 all of them; the old text plays no part",
         R"({"subtitles":[{"text":"旧","lines":["第一行","第二行"],"style_level":"02"},
                          {"text":"旧","lines":["第一行","第二行"],"style_level":"03"}]})",
         R"({"subtitles":[{"line_chars":[3,3],"lines":["第一行","第二行"],"style_level":"02","text":"第一行"},
                          {"line_chars":[3,3],"lines":["第一行","第二行"],"style_level":"03","text":"第一行第二行"}]})"},
        {"a numeric 3 and a padded 03 are not the whole-text style",
         R"({"subtitles":[{"lines":["甲","乙"],"style_level":3},{"lines":["甲","乙"],"style_level":" 03"}]})",
         R"({"subtitles":[{"line_chars":[1,1],"lines":["甲","乙"],"style_level":3,"text":"甲"},
                          {"line_chars":[1,1],"lines":["甲","乙"],"style_level":" 03","text":"甲"}]})"},
        {"nothing usable, other elements untouched, extra keys kept",
         R"({"subtitles":[{"text":5,"lines":"x","start_ms":10},"字",7]})",
         R"({"subtitles":[{"line_chars":[],"lines":[],"start_ms":10,"text":""},"字",7]})"},
        {"everything present is mirrored into the plan, a null selection too",
         R"({"title":{"lines":["T"]},"subtitles":[{"lines":["a"]},"s"],"favorite_selection":null,
             "subtitle_strategy":{"k":1},"generation_plan":{"title":"old","keep":true,"subtitles":[]}})",
         R"({"favorite_selection":null,
             "generation_plan":{"favorite_selection":null,"keep":true,"subtitle_strategy":{"k":1},
                                "subtitles":[{"line_chars":[1],"lines":["a"],"text":"a"},"s"],
                                "title":{"line_chars":[1],"lines":["T"],"text":"T"}},
             "subtitle_strategy":{"k":1},
             "subtitles":[{"line_chars":[1],"lines":["a"],"text":"a"},"s"],
             "title":{"line_chars":[1],"lines":["T"],"text":"T"}})"},
        {"absent keys leave the plan's own",
         R"({"subtitles":[],"generation_plan":{"favorite_selection":"mine"}})",
         R"({"generation_plan":{"favorite_selection":"mine","subtitles":[]},"subtitles":[]})"},
        {"without a subtitles array the title is cleaned but nothing is mirrored",
         R"({"title":{"lines":[" T "]},"subtitles":{},"generation_plan":{}})",
         R"({"generation_plan":{},"subtitles":{},"title":{"line_chars":[1],"lines":["T"],"text":"T"}})"},
        {"a plan that is no object receives nothing",
         R"({"subtitles":[],"generation_plan":[1]})", R"({"generation_plan":[1],"subtitles":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value analysis = parse_json(c.analysis);
        build_video_template_subtitles(analysis);
        EXPECT_EQ(compact(analysis), compact(parse_json(c.expected)));
    }
    // An array at the top level has nothing to clean and must come back unchanged, not turned into
    // an object.
    json::Value not_object = parse_json(R"(["x"])");
    build_video_template_subtitles(not_object);
    EXPECT_EQ(compact(not_object), R"(["x"])");
}

// With both places filled, the subtitles are the top-level [1] and not [2], while the material
// plan is the one inside `generation_plan`. A value of the wrong type counts as absent and passes
// the lookup on, as `{}` and `[3]` do in the second case.
TEST(VideoTemplateSubtitles, ListAndMaterialPlanTakeOppositePrecedence) {
    struct Case {
        const char* analysis;
        const char* subtitles;
        const char* material;
    };
    const Case cases[] = {
        {R"({"subtitles":[1],"material_plan":{"top":1},"generation_plan":{"subtitles":[2],"material_plan":{"plan":1}}})",
         "[1]", R"({"plan":1})"},
        {R"({"subtitles":{},"material_plan":{"top":1},"generation_plan":{"subtitles":[2],"material_plan":[3]}})", "[2]",
         R"({"top":1})"},
        {R"({"material_plan":"x","generation_plan":{"material_plan":"y"}})", "[]", R"({"items":[]})"},
        {R"({"material_plan":{"top":1},"generation_plan":7})", "[]", R"({"top":1})"},
        {R"("text")", "[]", R"({"items":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.analysis);
        const json::Value analysis = parse_json(c.analysis);
        // The subtitle literal is compared as it stands, so it must already be in compact form;
        // the material literal is parsed and rewritten first and may be spaced freely.
        EXPECT_EQ(compact(video_template_subtitle_list(analysis)), c.subtitles);
        EXPECT_EQ(compact(video_template_material_plan(analysis)), compact(parse_json(c.material)));
    }
}

}  // namespace
}  // namespace tarvo::workbench
