/*
 * Turns the page's requests and the desktop's events into verdicts, parsed arguments and reply
 * texts, leaving the acting itself to the caller. parse_page_message yields the command that
 * classify_command sorts and the arguments that the later parse functions read. Page loading,
 * asset lookup and navigation rest on localhost_path, so they agree on which URLs are ours. No
 * function keeps state between calls, so their order is free, but opener_path_allowed resolves
 * links on disk and its answer can change with the file system. Unusable input shows in the
 * result: an error, an empty optional or a refusing verdict.
 */
#include "host/gtk/host_rules.h"

#include "app/fs.h"
#include "app/query_string.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace tarvo::gtk {

using json::member;

namespace {

// Changes A to Z only and passes other bytes through, so UTF-8 text survives and the locale has no
// say.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length check comes first because the loop indexes text by the prefix's positions.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    }
    return true;
}

// What follows "<scheme>://localhost", up to its query or fragment;
// nothing when the URL is of another scheme or host.
std::optional<std::string_view> localhost_path(std::string_view uri, std::string_view scheme) {
    const std::string prefix = std::string(scheme) + "://localhost";
    if (!starts_with_nocase(uri, prefix)) return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
    // Without a query or fragment the search gives npos and substr keeps the whole rest. The
    // result is a view into uri and must not outlive it.
    return rest.substr(0, rest.find_first_of("?#"));
}

// A JSON number may be held as any of three kinds; callers get one type to check. A numeric string
// such as "1" gives nothing, and integers beyond 2^53 may be rounded.
std::optional<double> number(const json::Value& value) {
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    if (value.is_double()) return value.get_double();
    return std::nullopt;
}

}  // namespace

ShellOp classify_command(std::string_view command) {
    // A name outside the namespace is left to the program: "plugin_list" has no colon after
    // "plugin" and gives none, not refused.
    if (!command.starts_with("plugin:")) return ShellOp::none;
    // The array length is part of the type, so a new operation needs both a row here and a higher
    // count; surplus rows do not compile.
    static constexpr std::array<std::pair<std::string_view, ShellOp>, 13> kGranted{{
        {"plugin:window|close", ShellOp::window_close},
        {"plugin:window|hide", ShellOp::window_hide},
        {"plugin:window|minimize", ShellOp::window_minimize},
        {"plugin:window|set_always_on_top", ShellOp::window_set_always_on_top},
        {"plugin:window|set_size", ShellOp::window_set_size},
        {"plugin:window|start_dragging", ShellOp::window_start_dragging},
        {"plugin:window|inner_size", ShellOp::window_inner_size},
        {"plugin:window|scale_factor", ShellOp::window_scale_factor},
        {"plugin:window|tray_shown", ShellOp::window_tray_shown},
        {"plugin:app|quit", ShellOp::app_quit},
        {"plugin:dialog|open", ShellOp::dialog_open},
        {"plugin:opener|open_url", ShellOp::opener_open_url},
        {"plugin:opener|open_path", ShellOp::opener_open_path},
    }};
    for (const auto& [name, op] : kGranted) {
        // The match is exact, letter case and trailing spaces included: "plugin:Window|close"
        // falls through to refused.
        if (name == command) return op;
    }
    return ShellOp::refused;
}

std::string refusal_text(std::string_view command) {
    return std::string(command) + " not allowed: the window does not grant this operation to the page";
}

std::optional<std::int64_t> message_id(const json::Value& message) {
    const auto* id = member(message, "id");
    if (id == nullptr) return std::nullopt;
    // The range check in the next step also works for integers rounded here: 2^53 + 1 becomes
    // 2^53, still above the limit of 2^53 - 1, and is refused.
    const auto value = number(*id);
    // Ids travel back as JS numbers: only whole ones that survive the trip.
    if (!value || std::trunc(*value) != *value || std::fabs(*value) > 9007199254740991.0) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// Checks run from the outside in: valid JSON, a usable id, a non-empty command, then the
// arguments. The first failure ends the parse, and a failed result carries only a text, so a
// caller that wants to answer the call has to get the id through message_id.
Result<PageMessage> parse_page_message(std::string_view json_text) {
    auto parsed = json::parse(json_text);
    if (!parsed) return fail("invalid message: " + parsed.error());
    const auto id = message_id(*parsed);
    if (!id) return fail("invalid message: no numeric id");
    const auto* cmd = member(*parsed, "cmd");
    if (cmd == nullptr || !cmd->is_string() || cmd->get_string().empty()) {
        return fail("invalid message: no command name");
    }
    PageMessage message;
    message.id = *id;
    message.command = std::string(cmd->get_string());
    // Absent and null arguments both leave the empty object that PageMessage starts with, so later
    // parsers can look up members without a special case.
    if (const auto* args = member(*parsed, "args"); args != nullptr && !args->is_null()) {
        if (!args->is_object()) return fail("invalid message: the arguments are not an object");
        message.args = *args;
    }
    return message;
}

// Looks at scheme and host only. A URL with a broken escape in its path still counts as own
// content, although page_key gives no key for it.
bool is_own_content(std::string_view uri) {
    const auto path = localhost_path(uri, kPageScheme);
    return path.has_value();
}

std::optional<std::string> percent_decode(std::string_view text) { return percent_decode_strict(text); }

std::optional<std::string> page_key(std::string_view uri) {
    const auto path = localhost_path(uri, kPageScheme);
    if (!path) return std::nullopt;
    // Decoding follows the cut at "?" and "#", so an escaped "%3F" in a file name stays part of
    // the key instead of starting a query.
    auto key = percent_decode(*path);
    if (!key) return std::nullopt;
    if (key->empty() || *key == "/") return std::string("/index.html");
    return key;
}

std::optional<std::string> asset_path(std::string_view uri) {
    const auto path = localhost_path(uri, kAssetScheme);
    // An empty path or a lone "/" names no file. The check also guarantees that substr(1) has
    // something left to decode.
    if (!path || path->size() < 2) return std::nullopt;
    // Drops the slash that separates host and path. "/%2Fhome%2Fu" becomes "%2Fhome%2Fu" and
    // decodes to "/home/u", while "/home/u" becomes "home/u" and gets its slash back below.
    auto decoded = percent_decode(path->substr(1));
    if (!decoded || decoded->empty()) return std::nullopt;
    // Both ".../%2Fhome%2F..." and ".../home/..." name /home/...
    if (decoded->front() != '/') decoded->insert(0, "/");
    return decoded;
}

std::string desktop_policy(std::string_view policy) {
    const std::string needle = " asset:";
    const std::string ours = " asset: " + std::string(kAssetScheme) + ":";
    std::string out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = policy.find(needle, from);
        if (at == std::string_view::npos) break;
        const std::size_t end = at + needle.size();
        // Only the whole token "asset:", not a prefix of a longer one.
        const bool whole = end == policy.size() || policy[end] == ' ' || policy[end] == ';';
        out.append(policy.substr(from, at - from));
        out += whole ? ours : needle;
        // Resumes right after the colon and leaves the following space unread, since that space
        // may begin the next match.
        from = end;
    }
    out.append(policy.substr(from));
    return out;
}

namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop below
    // cannot overflow. Longer texts are refused even when they only have leading zeros.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Syntax is judged before the size: a header that does not parse yields whole, and only a
// well-formed range that selects no byte is unsatisfiable. Both ends of a partial result are
// inclusive, so its length is last - first + 1.
RangeDecision decide_range(std::optional<std::string_view> header, std::uint64_t size) {
    RangeDecision whole;
    if (!header) return whole;
    std::string_view ranges = trim(*header);
    if (!starts_with_nocase(ranges, "bytes=")) return whole;
    ranges = trim(ranges.substr(6));
    if (ranges.find(',') != std::string_view::npos) return whole;
    const std::size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view from = trim(ranges.substr(0, dash));
    const std::string_view to = trim(ranges.substr(dash + 1));
    const RangeDecision unsatisfiable{RangeVerdict::unsatisfiable};
    // A suffix range counts from the end: "bytes=-30" on 100 bytes gives 70 to 99. A suffix longer
    // than the body is capped to its size, so "bytes=-500" starts at 0.
    if (from.empty()) {
        const auto suffix = decimal(to);
        if (!suffix) return whole;
        // Must come before the return below, where size - 1 would wrap around for an empty body.
        if (*suffix == 0 || size == 0) return unsatisfiable;
        return {RangeVerdict::partial, size - std::min(*suffix, size), size - 1};
    }
    const auto first = decimal(from);
    if (!first) return whole;
    // An open end means the last byte. The 0 for an empty body only avoids the wrap-around; the
    // check of first against size then refuses it.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!to.empty()) {
        const auto given = decimal(to);
        // A reversed range such as "9-1" is malformed, not out of bounds, so it is ignored even
        // when its start lies past the end.
        if (!given || *given < *first) return whole;
        // An end past the body is cut back: "90-500" on 100 bytes ends at 99.
        last = std::min(*given, last);
    }
    if (*first >= size) return unsatisfiable;
    return {RangeVerdict::partial, *first, last};
}

bool opener_url_allowed(std::string_view url) {
    // The patterns "mailto:*", "tel:*", "http://*", "https://*".
    for (const std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (starts_with_nocase(url, prefix) && url.size() > prefix.size()) {
            for (const char c : url) {
                // The cast matters where char is signed: bytes from 0x80 up would be negative
                // there and every non-ASCII URL would be taken for control characters.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
            }
            return true;
        }
    }
    return false;
}

std::string url_not_allowed_text(std::string_view url) {
    return "URL " + std::string(url) + " is not allowed to be opened";
}

bool opener_path_allowed(const std::filesystem::path& path, const std::filesystem::path& local_data,
                         const std::filesystem::path& home) {
    if (!path.is_absolute()) return false;
    // Links and ".." are resolved first, so neither leads out of an allowed folder.
    std::error_code ec;
    // Accepts a path whose tail does not exist yet: the existing part is resolved on disk and the
    // rest is normalised as text.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const std::filesystem::path store = "JianyingPro/User Data/Presets/Combination/Presets";
    // The bases are resolved like the path itself; otherwise a data folder reached through a link
    // would never match its own contents. If that fails, the textual form stands in.
    const auto canonical_base = [](const std::filesystem::path& base) {
        std::error_code error;
        auto c = std::filesystem::weakly_canonical(base, error);
        return error ? base.lexically_normal() : c;
    };
    const std::array<std::filesystem::path, 3> bases{
        local_data.empty() ? std::filesystem::path() : canonical_base(local_data / store),
        home.empty() ? std::filesystem::path() : canonical_base(home / "AppData/Local" / store),
        local_data.empty() ? std::filesystem::path() : canonical_base(local_data / "com.korrindo.rivano/backups"),
    };
    for (const auto& base : bases) {
        if (path_within(resolved, base)) return true;
    }
    return false;
}

std::string path_not_allowed_text(std::string_view path) {
    return "path " + std::string(path) + " is not allowed to be opened";
}

NavigationVerdict decide_navigation(const NavigationRequest& request) {
    const bool handed_to_system =
        request.new_window || (request.link_click && request.mouse_button == 1 && !request.meta && !request.alt &&
                               (request.ctrl || request.shift));
    if (handed_to_system) {
        // Decided before the own-content check, so our own page asked for in a new window is
        // dropped: its scheme is not one the opener takes.
        return opener_url_allowed(request.uri) ? NavigationVerdict::open_externally : NavigationVerdict::ignore;
    }
    if (is_own_content(request.uri)) return NavigationVerdict::load;
    // A plain link out of the page opens outside too: the window shows our page only.
    if (request.link_click && opener_url_allowed(request.uri)) return NavigationVerdict::open_externally;
    return NavigationVerdict::ignore;
}

Result<LogicalSize> parse_set_size(const json::Value& args) {
    const auto* w = member(args, "width");
    const auto* h = member(args, "height");
    const auto width = w ? number(*w) : std::nullopt;
    const auto height = h ? number(*h) : std::nullopt;
    constexpr double kMax = 100000;
    // The ranges are written as negated "inside" tests, so a NaN would fail as well. The upper
    // bound keeps the rounded values within int.
    if (!width || !height || !(*width >= 1 && *width <= kMax) || !(*height >= 1 && *height <= kMax)) {
        return fail("set_size needs a positive width and height");
    }
    return LogicalSize{static_cast<int>(std::lround(*width)), static_cast<int>(std::lround(*height))};
}

Result<bool> parse_always_on_top(const json::Value& args) {
    const auto* on = member(args, "alwaysOnTop");
    if (on == nullptr || !on->is_bool()) return fail("set_always_on_top needs a boolean alwaysOnTop");
    return on->get_bool();
}

std::string inner_size_reply(int logical_width, int logical_height, int scale_factor) {
    // A scale of zero or less counts as 1, so the reply never collapses to 0 or turns negative.
    // 660 by 655 at scale 2 gives 1320 by 1310.
    const int scale = scale_factor > 0 ? scale_factor : 1;
    json::Object size;
    size["width"] = static_cast<std::int64_t>(logical_width) * scale;
    size["height"] = static_cast<std::int64_t>(logical_height) * scale;
    return json::write_compact(size);
}

Result<DialogOptions> parse_dialog_options(const json::Value& args) {
    DialogOptions options;
    const auto* given = member(args, "options");
    if (given == nullptr || given->is_null()) return options;
    if (!given->is_object()) return fail("dialog options must be an object");
    // Leaves out untouched when the key is absent or null, so the default in DialogOptions stands;
    // a value of another type is an error rather than being converted.
    const auto flag = [&](std::string_view key, bool& out) -> Status {
        const auto* v = member(*given, key);
        if (v == nullptr || v->is_null()) return {};
        if (!v->is_bool()) return fail("dialog option " + std::string(key) + " must be a boolean");
        out = v->get_bool();
        return {};
    };
    TRY(flag("multiple", options.multiple));
    TRY(flag("directory", options.directory));
    if (const auto* title = member(*given, "title"); title != nullptr && !title->is_null()) {
        if (!title->is_string()) return fail("dialog option title must be a string");
        options.title = std::string(title->get_string());
    }
    if (const auto* filters = member(*given, "filters"); filters != nullptr && !filters->is_null()) {
        if (!filters->is_array()) return fail("dialog option filters must be a list");
        // One malformed filter fails the whole call; no partial list is returned.
        for (const auto& f : filters->get_array()) {
            const auto* name = member(f, "name");
            const auto* extensions = member(f, "extensions");
            if (name == nullptr || !name->is_string() || extensions == nullptr || !extensions->is_array()) {
                return fail("a dialog filter needs a name and a list of extensions");
            }
            DialogFilter filter;
            filter.name = std::string(name->get_string());
            for (const auto& e : extensions->get_array()) {
                if (!e.is_string()) return fail("a dialog filter's extensions must be texts");
                filter.patterns.push_back(extension_glob(e.get_string()));
            }
            options.filters.push_back(std::move(filter));
        }
    }
    return options;
}

std::string extension_glob(std::string_view extension) {
    while (extension.starts_with('.')) extension.remove_prefix(1);
    // An extension that is empty after its dots are removed, or a lone "*", means any file. A star
    // inside a longer text is matched literally instead.
    if (extension.empty() || extension == "*") return "*";
    std::string glob = "*.";
    for (const char c : extension) {
        const char lower = ascii_lower(c);
        const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
        // Only ASCII letters differ between the two cases. Digits, dots and UTF-8 bytes are copied
        // as they are, so "tar.gz" keeps its inner dot.
        if (lower != upper) {
            glob += '[';
            glob += lower;
            glob += upper;
            glob += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?') {
            // Taken literally: a bracket of one character.
            glob += '[';
            glob += c;
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

std::string dialog_reply(const std::vector<std::string>& paths, bool multiple) {
    // Covers both modes: with multiple set, an empty choice is still null and not an empty list.
    if (paths.empty()) return "null";
    std::string out;
    // The shape follows the mode, not the count: one path with multiple set is still a list of
    // one, and without it only the first path is used.
    if (!multiple) {
        json::write_string(out, paths.front());
        return out;
    }
    out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ',';
        json::write_string(out, paths[i]);
    }
    out += ']';
    return out;
}

TrayAction tray_icon_action(const TrayIconEvent& event) {
    // The button is tested first, so a right or middle double click does nothing either.
    if (event.button != MouseButton::left) return TrayAction::none;
    // A click acts on release, so press and release together reveal once. For a double click the
    // pressed state is not looked at.
    if (event.kind == TrayIconEventKind::click && !event.pressed) return TrayAction::reveal;
    if (event.kind == TrayIconEventKind::double_click) return TrayAction::reveal;
    return TrayAction::none;
}

TrayAction tray_menu_action(std::string_view item_id) {
    if (item_id == kQuitItemId) return TrayAction::quit;
    if (item_id == kShowItemId) return TrayAction::reveal;
    return TrayAction::none;
}

WindowAction window_event_action(WindowEvent event, bool tray_embedded) {
    // Each close request is prevented, with or without a tray; the tray only decides where the
    // window goes.
    if (event != WindowEvent::close_requested) return WindowAction::none;
    return tray_embedded ? WindowAction::prevent_close_and_hide : WindowAction::prevent_close_and_minimize;
}

}  // namespace tarvo::gtk
