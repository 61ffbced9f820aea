#pragma once
// The data root's folders, named once: each library joins its own names below
// them in its library_paths (or preset_paths), and nothing else spells them.

#include <filesystem>
#include <string_view>

namespace tarvo {

namespace data_root {
inline constexpr std::string_view kUpdates = "updates";
inline constexpr std::string_view kRuntime = "runtime";
// Package downloads of the libraries that keep them apart (presets, layouts).
inline constexpr std::string_view kDownloads = "downloads";
inline constexpr std::string_view kBackups = "backups";
inline constexpr std::string_view kOnlinePresets = "presets";
inline constexpr std::string_view kAiPresets = "ai-presets";
inline constexpr std::string_view kAiResources = "ai-resources";
inline constexpr std::string_view kHotTemplates = "hot-templates";
inline constexpr std::string_view kLocalHotTemplates = "hot-templates-local";
inline constexpr std::string_view kVideoTemplates = "video-templates";
inline constexpr std::string_view kLocalVideoTemplates = "video-templates-local";
inline constexpr std::string_view kCoverTemplates = "cover-templates";
inline constexpr std::string_view kLayoutTemplates = "layout";
inline constexpr std::string_view kSucai = "sucai";
// The material database, in the sucai folder.
inline constexpr std::string_view kSucaiDatabase = "tarvo-sucai.db";
inline constexpr std::string_view kTemplateTests = "template-tests";
inline constexpr std::string_view kTemplateImportWork = "template-import-work";
inline constexpr std::string_view kAiEditingRequests = "ai-editing-requests";
inline constexpr std::string_view kAiEditingWorkbench = "ai-editing-workbench";
inline constexpr std::string_view kAgentContextFile = "agent-context.json";
}  // namespace data_root

}  // namespace tarvo
