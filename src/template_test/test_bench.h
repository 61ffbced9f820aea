#pragma once
// The template test bench: a template ZIP or folder plus test material
// becomes a real test draft through the Python core, with a report.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"
#include "generation/python_core.h"

namespace tarvo::template_test {

struct TemplateTestInput {
    std::string template_type;
    std::string zip_path;
    std::string draft_output_dir;
    std::optional<std::string> material_dir;
    std::optional<std::string> mp4_file;
    std::optional<std::string> srt_file;
};

// "template-tests" and "template-tests/reports" of the data root.
std::filesystem::path template_tests_dir();
std::filesystem::path template_test_reports_dir();

std::string unix_micros_text();
std::filesystem::path clean_path_argument(const std::optional<std::string>& text);

// Creates the parent, writes the sorted two-space form and a line feed.
Status write_pretty_json_file(const std::filesystem::path& path, const json::Value& value);

json::Object build_hot_test_plan(const json::Value& config, const std::vector<std::filesystem::path>& materials,
                                 std::string_view slug);
Result<json::Object> build_video_test_plan(const json::Value& config, std::string_view slug,
                                           const std::filesystem::path& video, const std::filesystem::path& srt);

std::vector<std::string> missing_resource_paths(const json::Value& relinks);

// Removes what runs killed part-way left in the bench's folders: test folders
// of runs that never finished, work folders of packs and share builds, and
// files that were being written.
void recover_template_test_leftovers();

// The core is found from the application; tests may name their own.
Result<json::Object> test_template_zip(const host::App* app, const TemplateTestInput& input);
Result<json::Object> test_template_zip(const host::App* app, const TemplateTestInput& input,
                                       const generation::PythonCoreLocation& core);

}  // namespace tarvo::template_test
