#pragma once
// The private copy of a preset folder that every template keeps, with the
// resources its draft names under Resources/ brought in from the preset
// store's own resource folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::templates {

// Copies the preset folder `source` to parent/name (name already validated),
// then the resources its preset_draft/draft_content.json names. Gives:
// nothing when `source` or its preset_draft is no folder (nothing created);
// the folder now holding the copy (the target, or the canonical source when
// it already lies inside the target); or an error text. The new copy is built
// beside the target and swapped in only when complete, so any failure keeps
// the old copy as it was. An existing target whose canonical path is not
// strictly inside the canonical parent is refused and left untouched.
// Callers must not copy into one target from two threads at once.
//
// With PresetFiles::link the files of the source tree are hard-linked, not
// copied (the resources brought in from the resource folder are always
// copied). Only for a source that is the caller's own staging copy, which
// nothing writes again and which goes once the template stands: the two
// names then never outlive the caller's work, and no writer changes a
// template file in place (each replaces it by a rename).
enum class PresetFiles { copy, link };
// `known_refs`: the resource references of the source's draft
// (collect_resource_refs), when the caller has them already; otherwise the
// draft is read for them.
Result<std::optional<std::filesystem::path>> copy_template_with_resources(
    const std::filesystem::path& source, const std::filesystem::path& parent, std::string_view name,
    PresetFiles files = PresetFiles::copy, const std::vector<std::string>* known_refs = nullptr);

// Appends the Resources/ references found in the strings of a JSON value
// (depth first, object members in key byte order), each once.
void collect_resource_refs(const json::Value& value, std::vector<std::string>& refs);
// The same references of a value alone, each once, in byte order.
std::vector<std::string> sorted_resource_refs(const json::Value& value);

namespace detail {
// Lets a test make the copy of one source file fail with this text, as an
// unreadable file would, until cleared.
void set_template_file_copy_fault(std::filesystem::path source, std::string message);
void clear_template_file_copy_fault();
}  // namespace detail

}  // namespace tarvo::templates
