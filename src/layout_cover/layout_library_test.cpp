/*
 * Exercises the layout library end to end against a temporary data root: template folders are
 * written to disk, a scan or save is run, and the results are read back from the returned records,
 * the two index files and the templates' layout.json. The fixture holds the data root and the
 * library folder, and its helpers add a template, parse a file or build a save request. Saves are
 * checked twice, in the stored file and in the scan that follows, because the file keeps only
 * chosen values while the scan shows the effective ones. Fault injection, concurrent scans and
 * refused input cover the failure paths.
 */
#include "layout_cover/layout_library.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/fs.h"
#include "layout_cover/library_paths.h"
#include "support/json_helpers.h"
#include "support/layout_package_fixture.h"
#include "support/temp_data_root.h"

namespace tarvo::layout_cover {
namespace {

namespace fs = std::filesystem;

// Gives a string value's bare text, so it can be compared with a path or message without JSON
// quotes. Other kinds come back as compact JSON, which makes a wrong type show up as a readable
// mismatch.
std::string text_of(const json::Value& v) { return v.is_string() ? std::string(v.as_string()) : json::write_compact(v); }
using testing::parse_json;
using testing::write_text_file;

// Keeps the order of the records, so a comparison with a list of ids checks sorting as well as
// membership.
std::vector<std::string> ids_of(const std::vector<json::Object>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.emplace_back(r.at("layout_id").as_string());
    return out;
}

// The same for a templates array read from an index file or an API body, where the records are
// wrapped in a JSON value.
std::vector<std::string> ids_of(const json::Value& templates) {
    std::vector<std::string> out;
    for (const auto& r : templates.as_array()) out.emplace_back(r.at("layout_id").as_string());
    return out;
}

class LayoutLibraryTest : public ::testing::Test {
protected:
    // Must stay above dir: members are initialised in declaration order, and dir asks for the
    // library path as soon as it is constructed, which has to happen with the temporary root in
    // place.
    testing::TempDataRoot root;
    fs::path dir = layout_templates_dir();

    // An empty layout_json leaves the folder as the package fixture wrote it. Other text is stored
    // as given, without parsing, so a test can also supply JSON of the wrong shape, such as an
    // array.
    fs::path add(const std::string& name, const std::string& layout_json = "", int aroll = 1, int broll = 1) {
        const auto folder = testing::write_layout_template(dir, name, aroll, broll);
        if (!layout_json.empty()) write_text_file(folder / "layout.json", layout_json);
        return folder;
    }
    // Uses EXPECT because ASSERT cannot return from a function that yields a value. An unreadable
    // file therefore records a failure and the test carries on with JSON null.
    json::Value read_json(const fs::path& path) {
        auto text = read_file(path);
        EXPECT_TRUE(text) << path;
        return parse_json(text.value_or("null"));
    }
    // A save request with padded text and Chinese labels, so a test that stores it also covers
    // trimming and the mapping to stored codes. The layout_kind deliberately disagrees with
    // slot_count 3. Both position overrides stay at their default of "not sent", is_default stays
    // false and enabled stays true.
    LayoutMetadataInput metadata(const std::string& id) {
        LayoutMetadataInput in;
        in.layout_id = id;
        in.name = " 新名字 ";
        in.template_mode = "visual_only";
        in.standard_subtitle_mode = "hide";
        in.scene_type = "有口播人物";
        in.orientation = "横屏";
        in.layout_kind = "single_broll";
        in.slot_count = 3;
        in.ai_auto_use = true;
        in.ai_usage_priority = "常用";
        in.material_fit_note = " 适合口播 ";
        in.material_orientation_requirement = "建议竖屏";
        in.ai_description = " 说明 ";
        in.recommended_subtitle_position = "下方";
        in.fallback_subtitle_position = "";
        return in;
    }
};

TEST_F(LayoutLibraryTest, FirstScanCreatesTheFolderAndEmptyIndexes) {
    ASSERT_FALSE(fs::exists(dir));
    auto refresh = scan_layout_templates(false);
    ASSERT_TRUE(refresh) << refresh.error();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(refresh->templates.empty());
    EXPECT_TRUE(refresh->warnings.empty());
    const auto text = read_file(layout_template_index_path());
    ASSERT_TRUE(text);
    // Exactly one line feed must follow the closing brace, hence the second condition.
    EXPECT_TRUE(text->ends_with("}\n") && !text->ends_with("\n\n"));
    // Byte order of keys.
    const auto at = [&](const char* key) { return text->find(std::string("\"") + key + "\""); };
    // The template list is empty here, so no record can contribute an earlier match for one of
    // these quoted keys.
    EXPECT_LT(at("kind"), at("layout_dir"));
    EXPECT_LT(at("layout_dir"), at("schema_version"));
    EXPECT_LT(at("schema_version"), at("templates"));
    EXPECT_LT(at("templates"), at("updated_at"));
    const auto index = parse_json(*text);
    EXPECT_EQ(index.at("kind"), "layout_template_index");
    EXPECT_TRUE(index.at("templates").as_array().empty());
    const auto agent = read_json(layout_template_agent_index_path());
    EXPECT_EQ(agent.at("kind"), "layout_template_agent_index");
    EXPECT_TRUE(agent.at("templates").as_array().empty());

    const auto reply = refresh_to_reply(*refresh);
    std::vector<std::string> keys;
    for (const auto& kv : reply) keys.emplace_back(kv.key());
    // Compares the whole key sequence, since looking members up by name would not notice a changed
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{"layout_dir", "source_layout_dir", "index_file", "user_index_file",
                                              "agent_index_file", "templates", "warnings"}));
    // The reply carries the same folder and the same index path under two keys each, so a change
    // to one must be made to its twin.
    EXPECT_EQ(reply.at("source_layout_dir"), reply.at("layout_dir"));
    EXPECT_EQ(reply.at("user_index_file"), reply.at("index_file"));
}

TEST_F(LayoutLibraryTest, ScanOrdersByIdAndFillsTheAgentIndexWithPickableTemplates) {
    add("beta", R"({"enabled": true, "ai_auto_use": true, "ai_description": "B"})");
    add("Alpha", R"({"enabled": true, "ai_auto_use": false})");
    add("alpha2", R"({"enabled": false, "ai_auto_use": true})");
    add("b", R"({"layout_id": "SAME", "ai_auto_use": true})");
    add("a", R"({"layout_id": "same", "ai_auto_use": true})");
    fs::create_directories(dir / "not-a-template");
    write_text_file(dir / "stray.txt", "x");

    auto refresh = scan_layout_templates(false);
    ASSERT_TRUE(refresh) << refresh.error();
    // Sorting ignores case: byte order would give Alpha, SAME, alpha2, beta, same. The ids "same"
    // and "SAME" tie, and the one from folder "a" comes before the one from "b". The empty folder
    // and the stray file are skipped without a warning.
    EXPECT_EQ(ids_of(refresh->templates), (std::vector<std::string>{"Alpha", "alpha2", "beta", "same", "SAME"}));
    EXPECT_TRUE(refresh->warnings.empty());

    const auto index = read_json(layout_template_index_path());
    EXPECT_EQ(ids_of(index.at("templates")), ids_of(refresh->templates));
    const auto agent = read_json(layout_template_agent_index_path());
    // Alpha drops out because ai_auto_use is false, and alpha2 because enabled is false. The two
    // "same" templates do not mention enabled and still qualify, so a missing key counts as
    // enabled.
    EXPECT_EQ(ids_of(agent.at("templates")), (std::vector<std::string>{"beta", "same", "SAME"}));
    const auto& entry = agent.at("templates").as_array()[0].as_object();
    EXPECT_EQ(entry.at("description"), "B");
    EXPECT_FALSE(entry.contains("enabled"));
    EXPECT_FALSE(entry.contains("slots"));
    EXPECT_FALSE(entry.contains("template_dir"));
    // Pins the size of the reduced entry, so a member added to the agent index by accident fails
    // here. Update the number when the entry is changed on purpose.
    EXPECT_EQ(entry.size(), 18u);
}

TEST_F(LayoutLibraryTest, ScanLeavesLayoutJsonAloneAndRebuildRewritesIt) {
    const auto folder = add("keep", R"({"description": "旧"})");
    ASSERT_TRUE(scan_layout_templates(false));
    // Still the single key it was given: a scan without write-back adds no defaults to the file.
    EXPECT_EQ(read_json(folder / "layout.json").as_object().size(), 1u);
    ASSERT_TRUE(scan_layout_templates(true));
    const auto rewritten = read_json(folder / "layout.json").as_object();
    // Write-back moves the old description key to ai_description, keeping its text and dropping
    // the old name.
    EXPECT_FALSE(rewritten.contains("description"));
    EXPECT_EQ(rewritten.at("ai_description"), "旧");
}

TEST_F(LayoutLibraryTest, AFailedIndexWriteIsTheLastWarning) {
    add("one");
    ASSERT_TRUE(scan_layout_templates(false));
    const auto before = read_file(layout_template_agent_index_path());
    // The fault hits only the agent index and only at the commit step. The scan before it left a
    // complete file there, which the failed write must not damage.
    detail::set_atomic_write_fault(layout_template_agent_index_path(), AtomicWriteStep::commit, "read-only");
    auto refresh = scan_layout_templates(false);
    // Cleared before the first assertion: a failing ASSERT leaves the test at once and would
    // otherwise let the fault leak into later tests.
    detail::clear_atomic_write_fault();
    ASSERT_TRUE(refresh) << refresh.error();
    ASSERT_FALSE(refresh->warnings.empty());
    // Compares up to the comma only, because the reason that follows is not fixed here.
    EXPECT_TRUE(refresh->warnings.back().starts_with("写入 JSON 失败：" + layout_template_agent_index_path().string() +
                                                     "，"))
        << refresh->warnings.back();
    // The old agent index is still whole.
    EXPECT_EQ(read_file(layout_template_agent_index_path()), before);
    // The main index is still readable and lists the template, so one failed index write does not
    // cost the other.
    EXPECT_EQ(read_json(layout_template_index_path()).at("templates").as_array().size(), 1u);
}

TEST_F(LayoutLibraryTest, ScanFailsWhereTheLibraryFolderIsAFile) {
    // A plain file at the library path makes creating the folder fail, which, unlike a failed
    // index write, ends the scan with an error.
    write_text_file(dir, "a file where the folder belongs");
    auto refresh = scan_layout_templates(false);
    ASSERT_FALSE(refresh);
    EXPECT_TRUE(refresh.error().starts_with("创建布局模板目录失败：" + dir.string() + "，")) << refresh.error();
    const auto [status, body] = serve_layout_templates_api();
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body.at("ok"), false);
    EXPECT_EQ(body.at("error"), "layout_templates_failed");
    // The route passes the scan's own error text through unchanged.
    EXPECT_EQ(text_of(body.at("message")), refresh.error());
}

TEST_F(LayoutLibraryTest, ConcurrentScansLeaveWholeIndexes) {
    for (int i = 0; i < 12; ++i) add("layout-" + std::to_string(i), R"({"ai_auto_use": true})", 1, 2);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // Even-numbered threads scan with write-back and odd ones without, so rewrites of
        // layout.json compete with plain scans. Four threads with five rounds make 20 direct
        // scans, plus 20 API calls. Failures go into an atomic counter that is checked after the
        // joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                if (!scan_layout_templates(t % 2 == 0)) ++failures;
                const auto [status, body] = serve_layout_templates_api();
                if (status != 200) ++failures;
            }
        });
    }
    // A reader between the writes never meets half a file.
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            for (const auto& path : {layout_template_index_path(), layout_template_agent_index_path()}) {
                auto text = read_file(path);
                // An index that cannot be read, for instance before the first scan has written it,
                // is not counted; only text that was read but does not parse is torn.
                if (text && !json::parse(*text)) ++torn;
            }
        }
    });
    for (auto& t : threads) t.join();
    // Set after the writers have joined, so the reader keeps polling for as long as they write. It
    // must be set before reader.join(), or that join would wait forever.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(read_json(layout_template_index_path()).at("templates").as_array().size(), 12u);
    EXPECT_EQ(read_json(layout_template_agent_index_path()).at("templates").as_array().size(), 12u);
    // No temporary file stays behind.
    for (const auto& e : fs::directory_iterator(dir)) {
        // Temporary files are recognised by a leading dot. The iterator does not descend, so this
        // covers the library folder itself and not the inside of each template.
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
}

TEST_F(LayoutLibraryTest, ApiAnswerCarriesTheScan) {
    add("pip", R"({"ai_auto_use": true})");
    const auto [status, body] = serve_layout_templates_api();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.at("ok"), true);
    EXPECT_EQ(ids_of(body.at("templates")), std::vector<std::string>{"pip"});
    EXPECT_EQ(text_of(body.at("index_file")), layout_template_index_path().string());
    EXPECT_EQ(text_of(body.at("agent_index_file")), layout_template_agent_index_path().string());
    EXPECT_TRUE(body.at("warnings").as_array().empty());
}

TEST_F(LayoutLibraryTest, FindsTemplatesByNameUnderscoreOrStoredId) {
    add("pip-left");
    add("pip_right");
    add("custom", R"({"layout_id": "  custom-7 "})");
    struct Case {
        const char* id;
        const char* expected;  // folder name, or nullptr
    };
    // The dash rule works one way. Folder pip-left read with underscores is pip_left, so both
    // spellings find it; folder pip_right has no dash to replace, so the id pip-right finds
    // nothing. "custom-7" matches the stored id after trimming, while "custom" matches by folder
    // name although the stored id differs. "Custom" fails because case counts.
    const Case cases[] = {{"pip-left", "pip-left"}, {"pip_left", "pip-left"}, {"pip-right", nullptr},
                          {"custom-7", "custom"},   {"Custom", nullptr},      {"custom", "custom"}};
    for (const auto& c : cases) {
        const auto found = find_layout_template_dir(dir, c.id);
        if (c.expected) {
            ASSERT_TRUE(found) << c.id;
            EXPECT_EQ(found->filename(), c.expected) << c.id;
        } else {
            EXPECT_FALSE(found) << c.id;
        }
    }
}

TEST_F(LayoutLibraryTest, SaveWritesOnlyWhatChangedAndOnlyForThatTemplate) {
    const auto folder = add("pip-left", R"({"custom_key": "kept", "name": "包里的名字", "aroll_occupied_positions_override": ["top"]})");
    const auto other = add("other", R"({"name": "别的模板"})");
    // The padded id must be trimmed before the lookup, or the folder would not be found.
    auto input = metadata("  pip-left ");
    input.layout_text_occupied_positions_override =
        PositionOverrideChange::set({"bottom", "上方", "bottom", "unspecified"});
    auto refresh = save_layout_template_metadata(input);
    ASSERT_TRUE(refresh) << refresh.error();
    const auto stored = read_json(folder / "layout.json").as_object();
    EXPECT_EQ(stored.at("layout_id"), "pip-left");  // the id it was saved by
    EXPECT_EQ(stored.at("name"), "新名字");
    EXPECT_EQ(stored.at("orientation"), "landscape");
    EXPECT_EQ(stored.at("slot_count"), 3);
    // Derived from slot_count 3, overruling the single_broll in the request.
    EXPECT_EQ(stored.at("layout_kind"), "multi_broll");
    EXPECT_EQ(stored.at("ai_usage_priority"), "common");
    EXPECT_EQ(stored.at("material_fit_note"), "适合口播");
    EXPECT_EQ(stored.at("material_orientation_requirement"), "prefer_portrait");
    EXPECT_EQ(stored.at("ai_description"), "说明");
    EXPECT_EQ(stored.at("recommended_subtitle_position"), "bottom");
    // Sent as bottom, 上方, bottom, unspecified: the label becomes top, the repeat and "unspecified"
    // are dropped, and the result is stored with top first, not in the order sent.
    EXPECT_EQ(json::write_compact(stored.at("layout_text_occupied_positions_override")), R"(["top","bottom"])");
    // Values equal to what the template showed are not the user's: left out.
    for (const char* key : {"scene_type", "standard_subtitle_mode", "fallback_subtitle_position", "enabled",
                            "template_mode"}) {
        EXPECT_FALSE(stored.contains(key)) << key;
    }
    // The override the call did not send stays, and so does what the save
    // does not know.
    EXPECT_EQ(json::write_compact(stored.at("aroll_occupied_positions_override")), R"(["top"])");
    EXPECT_EQ(stored.at("custom_key"), "kept");
    // The marker is sorted and names only the values this save changed. layout_id is written to
    // the file but is not marked, and neither are custom_key or the override that was already
    // there.
    EXPECT_EQ(json::write_compact(stored.at("user_edited_keys")),
              R"(["ai_auto_use","ai_description","ai_usage_priority","layout_kind","layout_text_occupied_positions_override","material_fit_note","material_orientation_requirement","name","orientation","recommended_subtitle_position","slot_count"])");
    // The other template's file is untouched.
    EXPECT_EQ(read_file(other / "layout.json").value_or(""), R"({"name": "别的模板"})");

    ASSERT_EQ(refresh->templates.size(), 2u);
    // "other" sorts before "pip-left", so the saved template is the second record.
    const auto& record = refresh->templates[1];
    EXPECT_EQ(record.at("name"), "新名字");
    EXPECT_EQ(json::write_compact(record.at("aroll_occupied_positions")), R"(["top"])");
    const auto agent = read_json(layout_template_agent_index_path());
    // The other template's file has no ai_auto_use, and a missing key does not allow automatic
    // use.
    EXPECT_EQ(ids_of(agent.at("templates")), std::vector<std::string>{"pip-left"});

    // Saving the same values again changes nothing on disk.
    const auto before = read_file(folder / "layout.json").value_or("");
    // The template now shows the saved values, so the comparison finds no difference. The bytes
    // are compared, so even a change of formatting or key order would fail.
    ASSERT_TRUE(save_layout_template_metadata(input));
    EXPECT_EQ(read_file(folder / "layout.json").value_or(""), before);
}

TEST_F(LayoutLibraryTest, AnOverrideIsKeptClearedOrSetAsTheCallSays) {
    struct Case {
        const char* name;
        PositionOverrideChange change;
        // No value means the key must be gone from the file, which is a different outcome from a
        // stored empty list.
        std::optional<std::string> stored;  // the override in layout.json afterwards
        std::string effective;
    };
    const Case cases[] = {
        {"absent keeps", PositionOverrideChange::keep(), R"(["middle"])", R"(["middle"])"},
        {"null clears", PositionOverrideChange::clear(), std::nullopt, R"(["top"])"},
        {"empty list is an override", PositionOverrideChange::set({}), "[]", "[]"},
        {"list replaces", PositionOverrideChange::set({"下方", "top"}), R"(["top","bottom"])", R"(["top","bottom"])"},
    };
    for (const auto& c : cases) {
        // Starts each case from a fresh template, so an override stored by the previous case
        // cannot influence the next.
        fs::remove_all(dir);
        const auto folder = add("t", R"({"aroll_occupied_positions_override": ["middle"]})");
        // The values the template already shows, with the toggle flipped.
        const auto shown = scan_layout_templates(false)->templates.at(0);
        auto input = metadata("t");
        input.name = std::string(shown.at("name").as_string());
        input.template_mode = std::string(shown.at("template_mode").as_string());
        input.scene_type = std::string(shown.at("scene_type").as_string());
        input.orientation = std::string(shown.at("orientation").as_string());
        input.slot_count = shown.at("slot_count").to_number<std::uint64_t>();
        input.ai_usage_priority = std::string(shown.at("ai_usage_priority").as_string());
        input.material_fit_note = "";
        input.material_orientation_requirement = std::string(shown.at("material_orientation_requirement").as_string());
        input.ai_description = "";
        input.recommended_subtitle_position = "top";
        input.ai_auto_use = false;
        input.enabled = false;
        input.aroll_occupied_positions_override = c.change;
        auto refresh = save_layout_template_metadata(input);
        ASSERT_TRUE(refresh) << c.name << ": " << refresh.error();
        const auto stored = read_json(folder / "layout.json").as_object();
        EXPECT_EQ(stored.at("enabled"), false) << c.name;
        const auto* value = stored.if_contains("aroll_occupied_positions_override");
        // A missing key becomes nullopt and an empty list becomes the text "[]". That keeps
        // clearing, after which the scan reports top, apart from an explicit empty override, after
        // which it reports no positions.
        EXPECT_EQ(value ? std::optional<std::string>(json::write_compact(*value)) : std::nullopt, c.stored) << c.name;
        EXPECT_EQ(json::write_compact(refresh->templates.at(0).at("aroll_occupied_positions")), c.effective) << c.name;
    }
}

TEST_F(LayoutLibraryTest, SaveSlotCountsModesAndDefaultsAcrossTemplates) {
    add("a");
    add("b", "[1, 2]");  // not an object: replaced
    struct Case {
        std::uint64_t slot_count;
        const char* mode;
        const char* subtitle;
        const char* kind;
        std::uint64_t stored_count;
        const char* stored_subtitle;
    };
    // A count of 7 is capped at 4. The kind follows the count: 0 is no_broll, 1 is single_broll, 3
    // and 4 are multi_broll. With visual_only the subtitle mode comes out as keep even though hide
    // was sent; with text in the picture, hide and keep (保留) are respected and the unknown "bogus"
    // ends as hide.
    const Case cases[] = {{7, "visual_only", "hide", "multi_broll", 4, "keep"},
                          {1, "画面+字幕", "hide", "single_broll", 1, "hide"},
                          {0, "visual_with_text", "bogus", "no_broll", 0, "hide"},
                          {3, "visual_with_text", "保留", "multi_broll", 3, "keep"}};
    // The cases share one layout.json without a reset, so each save is compared with the values
    // left by the one before.
    for (const auto& c : cases) {
        auto input = metadata("b");
        input.slot_count = c.slot_count;
        input.template_mode = c.mode;
        input.standard_subtitle_mode = c.subtitle;
        input.is_default = true;
        auto refresh = save_layout_template_metadata(input);
        ASSERT_TRUE(refresh) << refresh.error();
        // Index 1 is "b", since "a" sorts first. The scanned record and the file are both checked,
        // as the scan could otherwise hide a wrong stored value by normalising it.
        const auto& shown = refresh->templates.at(1);
        EXPECT_EQ(shown.at("layout_kind"), c.kind) << c.slot_count;
        EXPECT_EQ(shown.at("slot_count"), c.stored_count) << c.slot_count;
        EXPECT_EQ(shown.at("standard_subtitle_mode"), c.stored_subtitle) << c.mode << " " << c.subtitle;
        const auto stored = read_json(dir / "b" / "layout.json");
        EXPECT_EQ(stored.at("layout_kind"), c.kind) << c.slot_count;
        EXPECT_EQ(stored.at("slot_count"), c.stored_count) << c.slot_count;
    }
    auto a = metadata("a");
    a.is_default = true;
    ASSERT_TRUE(save_layout_template_metadata(a));
    EXPECT_EQ(read_json(dir / "a" / "layout.json").at("is_default"), true);
    // Making "a" a default does not clear the flag on "b": a save touches one template's file, so
    // several can be marked default at the same time.
    EXPECT_EQ(read_json(dir / "b" / "layout.json").at("is_default"), true);
}

TEST_F(LayoutLibraryTest, SaveRefusals) {
    // An ordinary space and U+3000, the ideographic space, both count as blank, so the id is empty
    // after trimming and is refused.
    auto blank = metadata(" \u3000 ");
    EXPECT_EQ(save_layout_template_metadata(blank).error(), "布局模板 ID 不能为空。");
    auto missing = metadata(" ghost ");
    // The message carries the trimmed id, not the padded text that was sent.
    EXPECT_EQ(save_layout_template_metadata(missing).error(), "没有找到布局模板：ghost");
    // A refused save, unlike a scan, does not create the library folder.
    EXPECT_FALSE(fs::exists(dir));  // nothing created
}

}  // namespace
}  // namespace tarvo::layout_cover
