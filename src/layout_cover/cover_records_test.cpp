/*
 * Checks reading and writing of the cover library's JSON files against real files in a temporary
 * folder. Reading runs through a table of byte contents, each with the compact JSON or the start
 * of the error it must give. Writing is compared as whole file text, so a change of key order,
 * indentation or ending shows up.
 */
#include "layout_cover/cover_records.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"
#include "support/temp_data_root.h"

namespace tarvo::layout_cover {
namespace {

using tarvo::testing::make_temp_dir;
using tarvo::testing::parse_json;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

TEST(CoverJsonFile, ReadsThroughByteOrderMarksAndNamesTheFileOnFailure) {
    const auto dir = make_temp_dir("cover-json");
    struct Case {
        const char* label;
        std::string bytes;
        std::string expected;  // the value's compact text, or the error's beginning
        bool ok;
    };
    const std::string path = (dir / "f.json").string();
    // Two marks pass only if the reader strips repeatedly. The byte FF cannot occur in UTF-8. In
    // the last case the mark follows the value, where nothing strips it, so the parser refuses it.
    const Case cases[] = {
        {"plain", R"({"a":1})", R"({"a":1})", true},
        {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":[true]}", R"({"a":[true]})", true},
        {"not UTF-8", "{\"a\":\"\xFF\"}", "读取封面模板失败：" + path + "，", false},
        {"bad syntax", "{\"a\":", "封面模板 JSON 无效：" + path + "，", false},
        {"mark inside", "{}\xEF\xBB\xBF", "封面模板 JSON 无效：" + path + "，", false},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so the path built once above fits all the error
        // texts.
        write_text_file(dir / "f.json", c.bytes);
        auto value = read_cover_json_file(dir / "f.json");
        ASSERT_EQ(value.has_value(), c.ok) << c.label;
        if (c.ok) {
            EXPECT_EQ(json::write_compact(*value), c.expected) << c.label;
        } else {
            EXPECT_TRUE(value.error().starts_with(c.expected)) << c.label << ": " << value.error();
            EXPECT_GT(value.error().size(), c.expected.size()) << "the cause follows: " << c.label;
        }
    }
    auto missing = read_cover_json_file(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "读取封面模板失败：" + (dir / "missing.json").string() +
                                   "，文件或文件夹不存在（No such file or directory (os error 2)）");
}

TEST(CoverJsonFile, WritesSortedIndentedWithoutFinalLineFeed) {
    const auto dir = make_temp_dir("cover-json");
    CoverTemplateRecord record;
    record.template_id = "t";
    record.name = "名";
    // The group runs from 10 to 20 microseconds; in the text below the end comes before the start
    // because keys are sorted.
    record.groups.push_back(CoverTextGroup{"root", {CoverTextSlot{0, "m", "四个汉字", 4.0}}, 0, 10, 20});
    ASSERT_TRUE(write_cover_json_file(dir / "r.json", to_json(record)));
    EXPECT_EQ(read_text_file(dir / "r.json"), R"({
  "draft_content_file": "",
  "groups": [
    {
      "draft_path": "root",
      "group_index": 0,
      "source_end_us": 20,
      "source_start_us": 10,
      "text_slots": [
        {
          "material_id": "m",
          "max_chars": 4.0,
          "sample_text": "四个汉字",
          "slot_index": 0
        }
      ]
    }
  ],
  "has_background": false,
  "name": "名",
  "preview_path": null,
  "template_dir": "",
  "template_id": "t",
  "warnings": []
})");
    // A second write replaces the first in full.
    ASSERT_TRUE(write_cover_json_file(dir / "r.json", parse_json(R"({"b":2})")));
    // The new text is shorter than the first, so bytes left over from the old one would show here.
    EXPECT_EQ(read_text_file(dir / "r.json"), "{\n  \"b\": 2\n}");
    // A folder where the file should be is a write failure.
    std::filesystem::create_directories(dir / "d.json");
    // Opening a folder for writing fails, so this error comes from the open step.
    auto refused = write_cover_json_file(dir / "d.json", parse_json("{}"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("保存封面模板记录失败：")) << refused.error();
}

}  // namespace
}  // namespace tarvo::layout_cover
