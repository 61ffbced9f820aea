#pragma once
// The template editor's reply records, written with every field in
// declaration order.

#include <string>
#include <vector>

#include "app/json.h"

namespace tarvo::draft_template {

struct ManifestValidation {
    bool valid = true;  // exactly when errors is empty
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    json::Value to_json() const;
};

struct DraftTemplateEditorData {
    json::Value manifest;
    json::Value analysis = json::Object{};
    std::string template_dir;
    std::string manifest_path;
    std::string analysis_path;
    ManifestValidation validation;
    // False for documents shown before anything is stored (a template's
    // first look): its first save stores them, so there is a save to make.
    bool stored = true;
    json::Value to_json() const&;
    // Moves the two documents into the record instead of copying them (they
    // are the size of the draft).
    json::Value to_json() &&;
};

}  // namespace tarvo::draft_template
