/*
 * Checks the reduction of an assembly object to the agent's brief, on small JSON sources. The
 * default case compares the whole compact text, the slot case compares the two reduced lists, and
 * the copy cases look for a single fragment each. Together they pin which values are copied
 * unchanged, which are replaced and which fall back to a default.
 */
#include "templates/hot_template_config.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"

namespace tarvo::templates {
namespace {

using testing::parse_json;

// The assembly file name is fixed, so it reappears in the expected text of the default case.
std::string brief_of(std::string_view source) {
    return json::write_compact(build_hot_template_config(parse_json(source), "s.assembly.json"));
}

constexpr std::string_view kRuntime =
    R"("runtime":{"generator_hint":"Agent 只读取本文件进行文案和素材计划；assembly_config_file 是相对本文件所在目录的组装参数文件名，由客户端/生成器读取。","skill_name":"tarvo-hot-template-skill"})";

// Arrays, strings and null must give exactly the brief of an empty object: lists become empty,
// copied values null, and the music flag and count false and 0.
TEST(HotTemplateConfig, AnEmptyOrNonObjectSourceGivesTheDefaults) {
    const std::string expected =
        R"({"assembly_config_file":"s.assembly.json","duration_ms":null,"has_template_bgm":false,"media_slots":[],)"
        R"("orientation":null,)" +
        std::string(kRuntime) +
        R"(,"schema_version":1,"template_bgm_count":0,"template_bgm_resources":[],"template_name":null,)"
        R"("template_slug":null,"template_type":"hot_template","text_group_hints":[],"text_group_summary":[],)"
        R"("text_grouping_policy":null,"text_slots":[]})";
    for (const char* source : {"{}", "[1,2]", "\"text\"", "null"}) EXPECT_EQ(brief_of(source), expected) << source;
}

TEST(HotTemplateConfig, SlotsAreFilteredAndReducedInSourceOrder) {
    // Of the text slots only the first goes, as its "enabled" is the boolean false. The string
    // "false", 0 and null all keep theirs. The repeated index 2 stays twice, the string entry
    // becomes five nulls, and keys such as material_id are left out.
    const json::Object brief = build_hot_template_config(
        parse_json(R"({"text_slots":[
            {"index":1,"enabled":false,"start_ms":0},
            {"index":2,"enabled":"false","material_id":"m","sample_text":"s","sample_chars":3,"start_ms":5,
             "duration_ms":10,"original_text":"原文","suggest_chars":"1-2字"},
            {"index":2,"enabled":0},{"index":4,"enabled":null},"not an object"],
          "media_slots":[{"index":1,"enabled":true,"material_type":"video","orientation":"portrait","width":5},
            {"index":2,"enabled":false}]})"),
        "a.json");
    EXPECT_EQ(json::write_compact(brief.at("text_slots")),
              R"([{"duration_ms":10,"index":2,"original_text":"原文","start_ms":5,"suggest_chars":"1-2字"},)"
              R"({"duration_ms":null,"index":2,"original_text":null,"start_ms":null,"suggest_chars":null},)"
              R"({"duration_ms":null,"index":4,"original_text":null,"start_ms":null,"suggest_chars":null},)"
              R"({"duration_ms":null,"index":null,"original_text":null,"start_ms":null,"suggest_chars":null}])");
    EXPECT_EQ(json::write_compact(brief.at("media_slots")),
              R"([{"duration_ms":null,"index":1,"material_type":"video","min_duration_ms":null,"orientation":"portrait"}])");
    // An object in place of the slot array counts as no slots.
    EXPECT_EQ(brief_of(R"({"text_slots":{"index":1},"media_slots":"x"})").find(R"("text_slots":[])") != std::string::npos,
              true);
}

TEST(HotTemplateConfig, CopiedKeysAndMusic) {
    const struct {
        const char* source;
        const char* expected_fragment;
    } cases[] = {
        {R"({"text_group_summary":null})", R"("text_group_summary":null)"},
        {R"({"duration_ms":"12"})", R"("duration_ms":"12")"},
        {R"({"template_bgm":"yes"})", R"("has_template_bgm":false)"},
        {R"({"template_bgm":[1]})", R"("template_bgm_count":0)"},
        {R"({"template_bgm":{"has_bgm":"yes","count":3}})", R"("has_template_bgm":"yes")"},
        {R"({"template_bgm":{"has_bgm":true,"count":3}})", R"("template_bgm_count":3)"},
        {R"({"template_bgm":{"template_bgm_resources":[1]}})", R"("template_bgm_resources":[])"},
        {R"({"template_bgm_resources":[{"id":"r"}]})", R"("template_bgm_resources":[{"id":"r"}])"},
        {R"({"template_type":"other","schema_version":7})", R"("schema_version":1,)"},
        {R"({"template_type":"other"})", R"("template_type":"hot_template")"},
        {R"({"text_grouping_policy":{"basis":"start_ms"}})", R"("text_grouping_policy":{"basis":"start_ms"})"},
    };
    // The fragments show that values are not converted: "12" stays a string, and so does a has_bgm
    // of "yes". A music value that is not an object gives the defaults. Resources nested inside it
    // are ignored in favour of the top-level list, and the source cannot override the schema
    // version or template type.
    for (const auto& c : cases) {
        const std::string brief = brief_of(c.source);
        EXPECT_NE(brief.find(c.expected_fragment), std::string::npos) << c.source << " gave " << brief;
    }
}

TEST(HotTemplateConfig, BuildingTwiceGivesTheSameBytes) {
    const auto source = parse_json(R"({"z":1,"template_name":"名","text_slots":[{"index":1,"start_ms":3}]})");
    EXPECT_EQ(json::write_pretty(build_hot_template_config(source, "x")),
              json::write_pretty(build_hot_template_config(source, "x")));
}

}  // namespace
}  // namespace tarvo::templates
