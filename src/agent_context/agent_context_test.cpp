/*
 * Pins down the agent context document that build_agent_context_document makes from page input and
 * source paths. golden_document feeds it one fixed, deliberately untidy input, and the resulting
 * text is compared with the golden constants, both whole and section by section, from the same
 * table. The remaining tests build from sparse input to check defaults, errors and the port, or
 * call the skill version reader and the third-party service catalog directly. The API port is
 * state shared by the whole process, so the test that changes it has to put it back, or the golden
 * URLs no longer match.
 */
#include "agent_context/agent_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_context/ai_services_catalog.h"
#include "agent_context/runtime_context.h"
#include "agent_context_file/context_file.h"
#include "app/query_string.h"
#include "support/temp_data_root.h"

namespace tarvo::agent_context {
namespace {

using testing::make_temp_dir;
using testing::write_text_file;

// Takes the value out of the parse result without checking it, so the text handed in has to be
// valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Replaces from left to right in one pass over its own copy of the text. The searched string must
// not be empty: an empty match is found at every position, so the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // searched string is not replaced again.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// The document of every source and page input below, its sections golden
// one by one; the data root's path is written <ROOT>.
struct GoldenDocument {
    // Kept beside the document because the folder differs between runs: the comparisons need its
    // path to turn it back into <ROOT>.
    std::filesystem::path root;
    json::Object document;
};

// Values are padded, left out or of the wrong type on purpose, so the golden texts also record how
// the builder trims, drops and fills in. Changing a value here means changing the golden section
// it feeds.
GoldenDocument golden_document() {
    const auto root = make_temp_dir("golden");
    AgentContextSources sources;
    sources.agent_kit_dir = root / "kit";
    sources.hot_template_skill_dir = root / "kit/skills/tarvo-hot-template-skill";
    sources.video_template_skill_dir = root / "kit/skills/tarvo-video-template-skill";
    // The order matters below: the SKILL.md is written into the folder at index 1, the handwrite
    // skill.
    sources.kit_skill_dirs = {root / "kit/skills/tarvo-cover-skill", root / "kit/skills/tarvo-handwrite-motion-skill",
                              sources.hot_template_skill_dir, sources.video_template_skill_dir};
    sources.ffmpeg = root / "rt/ffmpeg/bin/ffmpeg";
    // A runtime folder without an interpreter: the golden "tools" section has neither Python key,
    // while EmptyInputGivesDefaults sets both sources and gets both keys.
    sources.python_runtime_dir = root / "rt/python39";
    const auto data = root / "data";
    sources.ai_preset_light_index = data / "ai-presets/ai-preset-index.json";
    sources.cover_template_index = data / "cover-templates/cover-template-index.json";
    sources.layout_template_index = data / "layout/layout-template-index.json";
    sources.layout_template_agent_index = data / "layout/layout-template-index.agent.json";
    sources.hot_templates_dir = data / "hot-templates";
    sources.local_hot_templates_dir = data / "hot-templates-local";
    sources.video_templates_dir = data / "video-templates";
    sources.local_video_templates_dir = data / "video-templates-local";
    sources.local_hot_template_index = data / "hot-templates-local/index.json";
    sources.local_video_template_index = data / "video-templates-local/index.json";
    sources.bgm_library_dir = data / "ai-resources/bgm";
    sources.packaging_library_dir = data / "ai-resources/packaging";
    sources.sucai_db = data / "sucai/tarvo-sucai.db";
    sources.sucai_library_base_dir = data / "sucai/libraries";
    // The one skill file on disk. The quoted version under its metadata block is what appears as
    // 1.4.2 in the golden "skills" section.
    write_text_file(sources.kit_skill_dirs[1] / "SKILL.md", "---\nname: s\nmetadata:\n  version: \"1.4.2\"\n---\n");

    AgentContextFileInput input;
    // The outer blanks are trimmed in "paths", while the blank inside the name and the Chinese
    // characters stay as they are.
    input.preset_dir = "  /presets/我的 预设  ";
    input.hot_template_skill_version = " 2.0.0 ";
    input.video_editing_settings = parse(R"({"source_trim":{"video_head_ms":1000}})");
    // The blank current_library_id gives way to library_id, which is trimmed to "lib-1". The
    // collection name is trimmed to "夏天", and the numeric collection_id does not reach the
    // document.
    input.sucai_context = parse(R"({"current_library_id":"  ","library_id":" lib-1 ","current_library_name":"口播素材",
        "library_root":"/素材/口播","collection_id":7,"collection_name":" 夏天 ","matching_policy":{"min_score":0.6}})");
    // The three entries come out as two: the one with a blank name is dropped, and the one without
    // a type becomes "custom". Parameter keys are trimmed, so " api_key " becomes "api_key", but
    // values are not, so " sk " keeps its blanks. Of the two "n" parameters "later" remains, and
    // the parameter without a key disappears.
    input.third_party_apis = parse(R"([
        {"name":" 豆包语音 ","type":"doubao_speech","parameters":[{"key":" api_key ","value":" sk "},{"key":"speaker","value":"v2"}]},
        {"name":"   ","type":"pexels","parameters":[{"key":"key","value":"x"}]},
        {"name":"图库","parameters":[{"key":"n","value":5},{"key":"n","value":"later"},{"value":"no key"}]}
    ])");
    return {root, build_agent_context_document(input, sources)};
}

// One section of the document as the whole text writes it, between the
// document's braces.
std::string section_text(const GoldenDocument& golden, std::string_view key) {
    // Serialising an object with a single member gives that section the same indentation it has
    // inside the whole document, so one golden text serves both comparisons.
    json::Object one;
    one[key] = golden.document.at(key);
    auto text = replace_all(serialize_agent_context(one), golden.root.string(), "<ROOT>");
    // The preview URL carries the index path as a query value, where slashes are written %2F. The
    // plain replacement above cannot match that form, so the encoded root needs a pass of its own.
    text = replace_all(text, query_percent_encode(golden.root.string()), "<ROOT>");
    // Cuts the two characters of the opening brace and line break and the two of the closing line
    // break and brace, four in total.
    return text.substr(2, text.size() - 4);
}

// The voice "v2" comes from the speaker parameter of the speech entry. "pexels" is not configured,
// although the input has an entry of that type with a key, because that entry's blank name removed
// it. With no vector service entry, the embedding part falls to the service mode; the catalog test
// below covers "user_key".
constexpr std::string_view kAiServices = R"(  "ai_services": {
    "doubao_llm": {
      "api_key_source": "korrindo_service",
      "embedding": {
        "credit_cost": "按青禾 Tarvo 服务规则扣积分",
        "model": "doubao-embedding-vision-251215",
        "provider": "volcengine",
        "url": "http://127.0.0.1:17651/sucai/embeddings"
      },
      "mode": "korrindo_service"
    },
    "doubao_speech": {
      "api_key_source": "third_party_apis",
      "asr": {
        "enabled": true,
        "resource_id": "volc.seedasr.auc"
      },
      "configured": true,
      "tts": {
        "default_voice_id": "v2",
        "enabled": true,
        "resource_id": "seed-tts-2.0",
        "speech_rate": "1.0",
        "volume": "1.0"
      }
    },
    "pexels": {
      "api_key_source": "none",
      "configured": false
    }
  })";
// The golden sources carry neither a cover library nor an error, which gives null for both the
// template and sync_error.
constexpr std::string_view kCoverTemplates = R"(  "cover_templates": {
    "default_template": null,
    "duration_frames": 5,
    "new_task_policy": "default_template_v1",
    "sync_error": null
  })";
constexpr std::string_view kLayoutTemplates = R"(  "layout_templates": {
    "sync_error": null
  })";
// Holds only while the default port is set. The names in braces, {task_id} and {job_id}, are part
// of the expected text and are left for the reader of the document to fill in.
constexpr std::string_view kLocalApi = R"(  "local_api": {
    "available": true,
    "base_url": "http://127.0.0.1:17651",
    "cover_template_preview_url": "http://127.0.0.1:17651/tarvo/cover-templates/?index=<ROOT>%2Fdata%2Fcover-templates%2Fcover-template-index.json",
    "editing_workbench_open_url": "http://127.0.0.1:17651/ai-editing/workbench/open",
    "editing_workbench_url_format": "http://127.0.0.1:17651/tarvo/{task_id}",
    "generate_url": "http://127.0.0.1:17651/ai-editing/generate",
    "install_token": "",
    "job_url_format": "http://127.0.0.1:17651/ai-editing/jobs/{job_id}",
    "jobs_url": "http://127.0.0.1:17651/ai-editing/jobs",
    "sucai_build_embeddings_url": "http://127.0.0.1:17651/sucai/embeddings/build",
    "sucai_embeddings_url": "http://127.0.0.1:17651/sucai/embeddings",
    "template_designer_generate_url": "http://127.0.0.1:17651/ai-editing/template-designer/generate",
    "unavailable_reason": null,
    "video_template_preview_url": "http://127.0.0.1:17651/ai-editing/video-template/preview"
  })";
// For background music and packaging the sources name just a folder; the builder adds the index
// file names bgm-library.json and packaging-resource-index.json.
constexpr std::string_view kPaths = R"(  "paths": {
    "ai_preset_index_file": "<ROOT>/data/ai-presets/ai-preset-index.json",
    "cover_template_index_file": "<ROOT>/data/cover-templates/cover-template-index.json",
    "draft_output_dir": "",
    "hot_templates_dir": "<ROOT>/data/hot-templates",
    "layout_template_agent_index_file": "<ROOT>/data/layout/layout-template-index.agent.json",
    "layout_template_index_file": "<ROOT>/data/layout/layout-template-index.json",
    "local_hot_template_index_file": "<ROOT>/data/hot-templates-local/index.json",
    "local_hot_templates_dir": "<ROOT>/data/hot-templates-local",
    "local_video_template_index_file": "<ROOT>/data/video-templates-local/index.json",
    "local_video_templates_dir": "<ROOT>/data/video-templates-local",
    "packaging_resource_index_file": "<ROOT>/data/ai-resources/packaging/packaging-resource-index.json",
    "preset_dir": "/presets/我的 预设",
    "user_bgm_index_file": "<ROOT>/data/ai-resources/bgm/bgm-library.json",
    "video_templates_dir": "<ROOT>/data/video-templates"
  })";
constexpr std::string_view kSkills = R"(  "skills": {
    "tarvo-cover-skill": {
      "install_dir": "<ROOT>/kit/skills/tarvo-cover-skill",
      "version": "0.1.0"
    },
    "tarvo-handwrite-motion-skill": {
      "install_dir": "<ROOT>/kit/skills/tarvo-handwrite-motion-skill",
      "version": "1.4.2"
    },
    "tarvo-hot-template-skill": {
      "install_dir": "<ROOT>/kit/skills/tarvo-hot-template-skill",
      "version": "2.0.0"
    },
    "tarvo-video-template-skill": {
      "install_dir": "<ROOT>/kit/skills/tarvo-video-template-skill",
      "version": ""
    }
  })";
constexpr std::string_view kSpeech = R"(  "speech": {
    "asr": {
      "configured": true,
      "resource_id": "volc.seedasr.auc"
    },
    "tts": {
      "configured": true,
      "default_voice_id": "v2",
      "resource_id": "seed-tts-2.0"
    }
  })";
// Two members come from the sources, db_path and library_base_dir; the others come from the page's
// material context.
constexpr std::string_view kSucai = R"(  "sucai": {
    "collection_name": "夏天",
    "db_path": "<ROOT>/data/sucai/tarvo-sucai.db",
    "library_base_dir": "<ROOT>/data/sucai/libraries",
    "library_id": "lib-1",
    "library_name": "口播素材",
    "library_root": "/素材/口播",
    "matching_policy": {
      "min_score": 0.6
    }
  })";
// The input's list of key and value pairs becomes a plain object here, so a key can occur once per
// entry.
constexpr std::string_view kThirdPartyApis = R"(  "third_party_apis": [
    {
      "name": "豆包语音",
      "parameters": {
        "api_key": " sk ",
        "speaker": "v2"
      },
      "type": "doubao_speech"
    },
    {
      "name": "图库",
      "parameters": {
        "n": "later"
      },
      "type": "custom"
    }
  ])";
constexpr std::string_view kTools = R"(  "tools": {
    "ffmpeg_path": "<ROOT>/rt/ffmpeg/bin/ffmpeg"
  })";
// The input supplied video_head_ms alone; the builder added the other members around it. Without
// that input the value is 500, as EmptyInputGivesDefaults checks.
constexpr std::string_view kVideoEditingSettings = R"(  "video_editing_settings": {
    "fragment_import_mode": "compound",
    "source_trim": {
      "apply_to": "matched_broll_video",
      "note": "仅用于匹配到的 B-roll 视频素材，不影响主视频、口播 A-roll 和图片素材。",
      "video_head_ms": 1000
    }
  })";

// The sections in the document's order, each held against its golden text
// alone (so that a change names the section it broke) and all of them
// against the whole text (so that no section is added, lost or moved).
struct GoldenSection {
    std::string_view key;
    std::string_view text;
};

// A new section needs a row at the position where it is serialised, since the whole-text test
// joins the rows in this order. The key also becomes part of a test name, where GoogleTest accepts
// letters, digits and underscores.
constexpr GoldenSection kGoldenSections[] = {
    {"ai_services", kAiServices},
    {"cover_templates", kCoverTemplates},
    {"layout_templates", kLayoutTemplates},
    {"local_api", kLocalApi},
    {"paths", kPaths},
    {"skills", kSkills},
    {"speech", kSpeech},
    {"sucai", kSucai},
    {"third_party_apis", kThirdPartyApis},
    {"tools", kTools},
    {"video_editing_settings", kVideoEditingSettings},
};

TEST(AgentContextDocument, TheWholeTextIsTheGoldenSectionsInOrder) {
    const auto golden = golden_document();
    std::string expected = "{\n";
    for (const auto& section : kGoldenSections) {
        // A size of 2 means just the opening brace and line break are there, so the first section
        // gets no comma before it.
        if (expected.size() > 2) expected += ",\n";
        expected += section.text;
    }
    expected += "\n}";
    const auto text = replace_all(serialize_agent_context(golden.document), golden.root.string(), "<ROOT>");
    EXPECT_EQ(replace_all(text, query_percent_encode(golden.root.string()), "<ROOT>"), expected);
}

class AgentContextSection : public ::testing::TestWithParam<GoldenSection> {};

// Builds the document anew for the section under test, so one section's failure does not hide the
// results of the others.
TEST_P(AgentContextSection, MatchesItsGoldenText) {
    const auto golden = golden_document();
    EXPECT_EQ(section_text(golden, GetParam().key), GetParam().text);
}

// Names the instances after their section, so a failure reads
// Golden/AgentContextSection.MatchesItsGoldenText/tools instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(Golden, AgentContextSection, ::testing::ValuesIn(kGoldenSections),
                         [](const ::testing::TestParamInfo<GoldenSection>& info) { return std::string(info.param.key); });

TEST(AgentContextDocument, NamesThePortTheApiServesOn) {
    set_agent_api_port(18765);
    AgentContextFileInput input;
    const auto document = build_agent_context_document(input, AgentContextSources{});
    // Restored straight after the build and before the checks, so nothing that goes wrong in them
    // can leave port 18765 behind for the golden tests.
    set_agent_api_port(kAgentApiPort);
    const auto& local = document.at("local_api").as_object();
    for (const auto& [key, url] : local) {
        // Skips members that are not URLs. Some of them, such as "available" and
        // "unavailable_reason", are not strings, and as_string() below must not be called on
        // those.
        if (const std::string_view name = key; !name.ends_with("_url") && !name.ends_with("_url_format")) continue;
        // The second comparison is for base_url, which ends right after the port with no slash.
        EXPECT_TRUE(std::string_view(url.as_string()).starts_with("http://127.0.0.1:18765/") || url == "http://127.0.0.1:18765") << key;
    }
    // The embedding URL lies outside "local_api" but has to follow the same port.
    EXPECT_EQ(document.at("ai_services").at("doubao_llm").at("embedding").at("url"),
              "http://127.0.0.1:18765/sucai/embeddings");
}

TEST(AgentContextDocument, EmptyInputGivesDefaults) {
    AgentContextSources sources;
    sources.python = "/rt/python39/bin/python3";
    sources.python_runtime_dir = "/rt/python39";
    // Null, an object and a string: none is the expected array, and each must count as having no
    // entries.
    for (auto apis : {"null", "{}", "\"x\""}) {
        AgentContextFileInput input;
        input.third_party_apis = parse(apis);
        auto document = build_agent_context_document(input, sources);
        EXPECT_EQ(document.at("third_party_apis"), json::Array{});
        EXPECT_EQ(document.at("speech"), parse(R"({"asr":{"configured":false,"resource_id":"volc.seedasr.auc"},
            "tts":{"configured":false,"default_voice_id":"zh_female_vv_uranus_bigtts","resource_id":"seed-tts-2.0"}})"));
        // With no FFmpeg source set, its key is left out of the section, not written as null or as
        // an empty path.
        EXPECT_EQ(document.at("tools"), parse(R"({"python_path":"/rt/python39/bin/python3","python_runtime_dir":"/rt/python39"})"));
        EXPECT_EQ(document.at("video_editing_settings").at("source_trim").at("video_head_ms"), 500);
    }
}

TEST(AgentContextDocument, EverySectionAndPathKeyIsWritten) {
    AgentContextSources sources;
    sources.sucai_db = "/d/sucai/tarvo-sucai.db";
    sources.sucai_library_base_dir = "/d/sucai/libraries";
    auto document = build_agent_context_document(AgentContextFileInput{}, sources);
    std::vector<std::string> sections;
    for (const auto& member : document) sections.emplace_back(member.key());
    EXPECT_EQ(sections, (std::vector<std::string>{"ai_services", "cover_templates", "layout_templates", "local_api", "paths", "skills",
                                                  "speech", "sucai", "third_party_apis", "tools",
                                                  "video_editing_settings"}));
    EXPECT_TRUE(document.at("layout_templates").at("sync_error").is_null());
    // A scan error has to arrive in sync_error word for word; the document built above without one
    // has null there.
    sources.layout_scan_error = "读取布局模板目录失败：/l，没有访问权限（Permission denied (os error 13)）";
    EXPECT_EQ(build_agent_context_document(AgentContextFileInput{}, sources).at("layout_templates").at("sync_error"),
              "读取布局模板目录失败：/l，没有访问权限（Permission denied (os error 13)）");
    // The fifteenth key, extensions_catalog_file, is the extension merge's.
    EXPECT_EQ(document.at("paths").as_object().size(), 14u);
    // Most sources are unset in this test, yet the path keys must still be present as strings and
    // not turn into null.
    for (const auto& member : document.at("paths").as_object()) EXPECT_TRUE(member.value().is_string()) << member.key();

    // Without a usable material context only the two derived paths remain.
    for (auto context : {"null", "\"lib\"", R"({"library_id":"  ","matching_policy":"strict","collection_id":3})"}) {
        AgentContextFileInput input;
        input.sucai_context = parse(context);
        EXPECT_EQ(build_agent_context_document(input, sources).at("sucai"),
                  parse(R"({"db_path":"/d/sucai/tarvo-sucai.db","library_base_dir":"/d/sucai/libraries"})"))
            << context;
    }
}

// The block may start in the middle of a line, and the rest of that line is ignored: "x metadata:
// version: 9" does not yield 9. Other indented keys and blank lines are passed over, so the same
// case goes on to 2.0, trimmed. A line at the margin, such as "---" or "# heading", ends the
// block, and the key is case-sensitive, so "Version" is not found.
TEST(ReadSkillVersion, MetadataBlock) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"metadata:\n  version: \"1.2.3\"\n", "1.2.3"},
        {"metadata:\n  version: '1.2.3'\n", "1.2.3"},
        {"x metadata: version: 9\n  author: a\n\n  version:  2.0 \n", "2.0"},
        {"metadata:\n  version: \"\"\n  version: 3.1\n", "3.1"},
        {"metadata:\n---\n  version: 1\n", std::nullopt},
        {"metadata:\n# heading\n  version: 1\n", std::nullopt},
        {"meta:\n  version: 1\n", std::nullopt},
        {"metadata:\n  Version: 1\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto folder = make_temp_dir("skill");
        write_text_file(folder / "SKILL.md", text);
        EXPECT_EQ(read_skill_version(folder), expected) << text;
    }
    // A folder without a SKILL.md gives no version, just like a file without a usable block.
    EXPECT_EQ(read_skill_version(make_temp_dir("skill")), std::nullopt);
}

TEST(AiServicesCatalog, ClassifiesEntriesAndLooksUpAliases) {
    // The first entry counts as a voice service by its name despite the type "custom", the last by
    // its type "TTS". "voice box" does not, its type being "openai". The third is a vector service
    // whose name also makes "pexels" configured.
    auto entries = normalize_third_party_apis(parse(R"([
        {"name":"My TTS","type":"custom","parameters":[{"key":"API_KEY","value":"k"}]},
        {"name":"voice box","type":"openai","parameters":[{"key":"api_key","value":"k"}]},
        {"name":"Pexels 向量","type":"doubao_llm","parameters":[{"key":"api_key","value":"  "},{"key":"Api_Key","value":"k2"}]},
        {"name":"配音二","type":"TTS","parameters":[{"key":"speech_rate","value":"1.2"}]}
    ])"));
    // Stops the test on a wrong count, because the lines below index up to entries[3].
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(is_voice_service_entry(entries[0]));
    EXPECT_FALSE(is_voice_service_entry(entries[1]));
    EXPECT_TRUE(is_vector_service_entry(entries[2]));
    EXPECT_TRUE(is_voice_service_entry(entries[3]));
    // The lookup ignores case and passes over blank values: "api_key" holds just blanks, so
    // "Api_Key" supplies "k2".
    EXPECT_EQ(third_party_api_param(entries[2], {"api_key"}), "k2");
    auto catalog = build_ai_services_catalog(entries);
    EXPECT_EQ(catalog.at("doubao_speech").at("configured"), true);
    // The voice settings are gathered across entries: the key comes from the first one, this rate
    // from the fourth, which has no key itself.
    EXPECT_EQ(catalog.at("doubao_speech").at("tts").at("speech_rate"), "1.2");
    // The vector entry's own key "k2" switches the mode, and with it the credit cost becomes null.
    EXPECT_EQ(catalog.at("doubao_llm").at("mode"), "user_key");
    EXPECT_EQ(catalog.at("doubao_llm").at("embedding").at("credit_cost"), nullptr);
    EXPECT_EQ(catalog.at("pexels").at("configured"), true);

    // A speaker without a key supplies the voice but configures nothing.
    auto keyless = build_ai_services_catalog(
        normalize_third_party_apis(parse(R"([{"name":"语音","type":"doubao_speech","parameters":[{"key":"speaker","value":"s1"}]}])")));
    EXPECT_EQ(keyless.at("doubao_speech").at("configured"), false);
    EXPECT_EQ(keyless.at("doubao_speech").at("tts").at("default_voice_id"), "s1");
}


TEST(AgentContextDocument, CoverSectionCopiesTheDefaultTemplate) {
    // The default is the second template, so picking the first one by mistake would show. It has
    // two groups and a template_dir, of which just the first group may be copied.
    const auto library = parse(R"({"default_template_id":"b","templates":[
        {"template_id":"a","name":"甲","has_background":false,"groups":[{"group_index":0}]},
        {"template_id":"b","name":"乙","has_background":true,"groups":[{"group_index":0,"text_slots":[]},{"group_index":1}],
         "template_dir":"/not/copied"}]})");
    struct Case {
        const char* label;
        json::Value library;
        std::optional<std::string> error;
        const char* expected;
    };
    // Missing members and an empty group list must come out as null, not be left out. In the last
    // case the library does hold a valid default, which shows that an error takes precedence over
    // it.
    const Case cases[] = {
        {"default found", library, std::nullopt,
         R"({"default_template":{"first_group":{"group_index":0,"text_slots":[]},"has_background":true,"name":"乙",
             "template_id":"b"},"duration_frames":5,"new_task_policy":"default_template_v1","sync_error":null})"},
        {"no default", parse(R"({"default_template_id":"","templates":[{"template_id":"x","name":"x"}]})"), std::nullopt,
         R"({"default_template":null,"duration_frames":5,"new_task_policy":"default_template_v1","sync_error":null})"},
        {"members missing", parse(R"({"default_template_id":"c","templates":[{"template_id":"c","groups":[]}]})"),
         std::nullopt,
         R"({"default_template":{"first_group":null,"has_background":null,"name":null,"template_id":"c"},
             "duration_frames":5,"new_task_policy":"default_template_v1","sync_error":null})"},
        {"read failed", library, std::string("封面模板库正忙。"),
         R"({"default_template":null,"duration_frames":5,"new_task_policy":"default_template_v1",
             "sync_error":"封面模板库正忙。"})"},
    };
    for (const auto& c : cases) {
        AgentContextSources sources;
        sources.cover_library = c.library;
        sources.cover_library_error = c.error;
        // Compares parsed values, so the line breaks and indentation inside the expected texts do
        // not matter, unlike in the golden tests.
        EXPECT_EQ(build_agent_context_document(AgentContextFileInput{}, sources).at("cover_templates"),
                  parse(c.expected))
            << c.label;
    }
}

}  // namespace
}  // namespace tarvo::agent_context
