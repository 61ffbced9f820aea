#pragma once
// For the template tests: a folder's snapshot without the store lock files
// (".<name>.lock"), which every writer leaves in place by design, so a test
// can still show that a failed write changed nothing else; and a draft's
// texts written as the early app versions keep styled text.

#include <map>
#include <string>

#include "app/json.h"
#include "support/tree_snapshot.h"

namespace tarvo::templates::testing_support {

inline bool is_store_lock_name(const std::string& relative) {
    const auto slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    return name.size() > 6 && name.front() == '.' && name.ends_with(".lock");
}

inline std::map<std::string, std::string> snapshot_without_locks(const std::filesystem::path& root) {
    auto tree = tarvo::testing::snapshot_tree(root);
    std::erase_if(tree, [](const auto& item) { return is_store_lock_name(item.first); });
    return tree;
}

// The draft with each text's plain `content` as early versions save it:
// tag markup of its font file, colour and size around the shown text.
inline json::Value with_early_text_markup(json::Value draft) {
    for (json::Value& text : draft.at("materials").at("texts").as_array()) {
        json::Object& material = text.as_object();
        const std::string shown(material.at("content").as_string());
        const std::string font = material.contains("font_path") ? std::string(material.at("font_path").as_string()) : "";
        material["content"] = "<font id=\"\" path=\"" + font + "\"><color=(1.000000, 1.000000, 1.000000, 1.000000)>" +
                              "<size=5.000000>" + shown + "</size></color></font>";
    }
    return draft;
}

}  // namespace tarvo::templates::testing_support
