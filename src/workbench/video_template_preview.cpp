/*
 * Serves the preview page by filling placeholders in an HTML template that is compiled into the
 * program. The renderer takes the file path from the query, loads the analysis, hands it to the
 * optional view callback and then copies the template once, swapping in the values. Values bound
 * for script go through json_for_script and the one bound for markup goes through escape_html, so
 * the two are not interchangeable. A missing parameter or a failed load ends in the error page
 * instead.
 */
#include "workbench/video_template_preview.h"

#include <array>
#include <filesystem>
#include <utility>

#include "app/paths.h"
#include "app/query_string.h"
#include "workbench/project_analysis.h"

// Declared outside the namespace to match the symbols of the embedded page. The size is a symbol
// of its own because the array's length is unknown here.
extern const unsigned char tarvo_video_template_preview_html[];
extern const std::size_t tarvo_video_template_preview_html_size;

namespace tarvo::workbench {

namespace {

// Escapes the message itself, so callers pass plain text; text escaped beforehand would show its
// entities to the reader.
HtmlPage error_page(std::string_view message) {
    HtmlPage page;
    page.status = 400;
    page.html =
        "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>视频模板预览</title>\n"
        "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f3f4f6;"
        "font:14px/1.6 \"Noto Sans CJK SC\",\"Microsoft YaHei\",sans-serif}"
        ".box{background:#fff;border-radius:10px;padding:24px 28px;max-width:560px;box-shadow:0 1px 3px rgba(0,0,0,.08)}"
        "h1{margin:0 0 8px;font-size:18px;color:#dc2626}p{margin:0;color:#374151;word-break:break-all}</style>\n"
        "</head>\n<body>\n<div class=\"box\"><h1>无法打开预览</h1><p>" +
        escape_html(message) + "</p></div>\n</body>\n</html>\n";
    return page;
}

}  // namespace

std::string json_for_script(const json::Value& value) {
    std::string text;
    try {
        text = json::write_compact(value);
    } catch (const std::exception&) {
        return "null";
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<') out += "\\u003c";
        else out.push_back(c);
    }
    return out;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each input character is looked at once, so the '&' of an inserted entity is not escaped
        // again: '<' gives "&lt;", not "&amp;lt;".
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string_view video_template_preview_template() {
    return {reinterpret_cast<const char*>(tarvo_video_template_preview_html), tarvo_video_template_preview_html_size};
}

HtmlPage render_video_template_preview_page(std::string_view query, const AnalysisView& view) {
    const auto given = query_value(query, "analysis_file");
    if (!given) return error_page(kMissingAnalysisFileParam);
    const std::filesystem::path analysis_file(*given);
    auto loaded = load_project_analysis(analysis_file, false);
    if (!loaded) return error_page(loaded.error());
    // Runs only after a successful load, so the callback does not hear of failed requests.
    if (view) view(analysis_file, loaded->analysis);
    const std::string path_text = display_path(analysis_file);

    // One pass over the page's own text: what a replacement inserts is never
    // searched again. The longer name goes first where two share a start.
    const std::array<std::pair<std::string_view, std::string>, 4> fills = {{
        {"__ANALYSIS_JSON__", json_for_script(loaded->analysis)},
        {"__ANALYSIS_REVISION_JSON__", json_for_script(json::Value(loaded->revision))},
        {"__ANALYSIS_FILE_JSON__", json_for_script(json::Value(path_text))},
        {"__ANALYSIS_FILE__", escape_html(path_text)},
    }};
    const std::string_view page = video_template_preview_template();
    HtmlPage out;
    out.html.reserve(page.size() + fills[0].second.size());
    std::size_t pos = 0;
    while (pos < page.size()) {
        const auto next = page.find("__ANALYSIS_", pos);
        if (next == std::string_view::npos) break;
        out.html.append(page.substr(pos, next - pos));
        bool replaced = false;
        for (const auto& [name, value] : fills) {
            if (page.substr(next).starts_with(name)) {
                out.html += value;
                pos = next + name.size();
                replaced = true;
                break;
            }
        }
        // Text that merely starts like a placeholder is kept. Moving on by one character lets a
        // real placeholder that begins inside it still be found.
        if (!replaced) {
            out.html.append(page.substr(next, 1));
            pos = next + 1;
        }
    }
    // Copies what follows the last placeholder. If the page ends with one, pos equals the page
    // size and substr gives an empty view.
    out.html.append(page.substr(pos));
    return out;
}

}  // namespace tarvo::workbench
