/*
 * Pins the host rules with tables of inputs and expected verdicts, mostly one per group of
 * functions, and needs no display. Each loop streams the input into its failure message, because
 * the line number alone would not tell which row broke. The expectations use literal names, ids
 * and JSON texts where the page depends on the exact spelling, so changing a constant on one side
 * shows up here. The opener test alone creates directories and a link, as its rule resolves paths
 * on disk.
 */
#include "host/gtk/host_rules.h"

#include <gtest/gtest.h>

#include "support/temp_data_root.h"

namespace tarvo::gtk {
namespace {

namespace fs = std::filesystem;

// Three outcomes are told apart: granted names give their own operation, other names under
// "plugin:" are refused, and names outside it give none. The rows with a capital letter, a
// trailing space and a bare "plugin:" hold the match to exact names.
TEST(ShellOperations, OnlyGrantedOperationsRunAndProgramCommandsPassThrough) {
    const struct {
        std::string_view command;
        ShellOp op;
    } cases[] = {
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
        {"plugin:app|exit", ShellOp::refused},
        {"plugin:dialog|open", ShellOp::dialog_open},
        {"plugin:opener|open_url", ShellOp::opener_open_url},
        {"plugin:opener|open_path", ShellOp::opener_open_path},
        // Not granted: moving, retitling, full screen, the other dialogs.
        {"plugin:window|set_position", ShellOp::refused},
        {"plugin:window|set_title", ShellOp::refused},
        {"plugin:window|set_fullscreen", ShellOp::refused},
        {"plugin:dialog|save", ShellOp::refused},
        {"plugin:dialog|message", ShellOp::refused},
        {"plugin:dialog|confirm", ShellOp::refused},
        {"plugin:Window|close", ShellOp::refused},
        {"plugin:window|close ", ShellOp::refused},
        {"plugin:", ShellOp::refused},
        // The program's own commands go to the dispatcher.
        {"get_settings", ShellOp::none},
        {"plugin_list", ShellOp::none},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_command(c.command), c.op) << c.command;
    // The refusal has to name the command, so that the page's error tells which call was turned
    // down; the rest of the wording is left free.
    EXPECT_NE(refusal_text("plugin:dialog|save").find("plugin:dialog|save"), std::string::npos);
}

TEST(PageMessages, ReadsIdCommandAndArguments) {
    auto m = parse_page_message(R"({"id":7,"cmd":"echo","args":{"x":[1,2]}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->id, 7);
    EXPECT_EQ(m->command, "echo");
    // Comparing the written JSON checks that nested values arrive unchanged.
    EXPECT_EQ(json::write_compact(m->args), R"({"x":[1,2]})");

    auto no_args = parse_page_message(R"({"id":8,"cmd":"echo"})");
    ASSERT_TRUE(no_args);
    // Missing arguments must arrive as an empty object, not as null.
    EXPECT_TRUE(no_args->args.is_object());

    // In order: no id, an id as text, a fractional id, no command, an empty command, arguments
    // that are a list, a list as the message, and text that is not JSON. The last one, 1e300, is a
    // whole number and passes the fraction check, so only the limit on the size of ids stops it.
    for (const char* bad : {R"({"cmd":"x"})", R"({"id":"1","cmd":"x"})", R"({"id":1.5,"cmd":"x"})",
                            R"({"id":1})", R"({"id":1,"cmd":""})", R"({"id":1,"cmd":"x","args":[1]})", "[1]",
                            "not json", R"({"id":1e300,"cmd":"x"})"}) {
        EXPECT_FALSE(parse_page_message(bad)) << bad;
    }
    // A call with a usable id can still be rejected.
    EXPECT_EQ(message_id(*json::parse(R"({"id":3,"cmd":5})")), 3);
}

TEST(PageUrls, EmbeddedKeysAndOwnContent) {
    EXPECT_EQ(page_key("tarvo://localhost/"), "/index.html");
    // Without a trailing slash the path is empty, which is a different branch condition from "/"
    // but the same key.
    EXPECT_EQ(page_key("tarvo://localhost"), "/index.html");
    // Query and fragment are both cut off before the key is formed.
    EXPECT_EQ(page_key("tarvo://localhost/index.html?x=1#top"), "/index.html");
    EXPECT_EQ(page_key("tarvo://localhost/assets/a%20b.js"), "/assets/a b.js");
    // Begins with the right scheme and "localhost" but the host goes on, so comparing the prefix
    // alone would let it in.
    EXPECT_EQ(page_key("tarvo://localhost.evil/x"), std::nullopt);
    EXPECT_EQ(page_key("tarvo://other/x"), std::nullopt);
    // The asset scheme begins with the page scheme's name; the two must not answer for each other.
    EXPECT_EQ(page_key("tarvo-asset://localhost/x"), std::nullopt);
    EXPECT_EQ(page_key("tarvo://localhost/%zz"), std::nullopt);

    EXPECT_TRUE(is_own_content("tarvo://localhost/index.html"));
    // These come close to our origin in different ways: the right host under another scheme, our
    // name inside another host, a longer host name, and the asset scheme. The empty string checks
    // that a URL shorter than the prefix is handled.
    for (const char* foreign : {"https://localhost/", "http://tarvo.localhost/", "tarvo://localhostx/",
                                "tarvo-asset://localhost/x", "about:blank", "", "file:///index.html"}) {
        EXPECT_FALSE(is_own_content(foreign)) << foreign;
    }
}

TEST(PageUrls, AssetPathsAreDecodedStrictly) {
    // The bridge encodes the whole path with encodeURIComponent.
    EXPECT_EQ(asset_path("tarvo-asset://localhost/%2Fhome%2Fu%2F%E9%9D%92.png"), "/home/u/\xE9\x9D\x92.png");
    // An unescaped path loses its first slash as the separator and has it put back, so it names
    // the same kind of absolute path as the encoded form.
    EXPECT_EQ(asset_path("tarvo-asset://localhost/home/u/a.png"), "/home/u/a.png");
    // Escaped "?" and "#" belong to the file name. If decoding came before the cut, this would end
    // as "/a".
    EXPECT_EQ(asset_path("tarvo-asset://localhost/%2Fa%3Fb%23c"), "/a?b#c");
    // A real "?" is a query and is dropped.
    EXPECT_EQ(asset_path("tarvo-asset://localhost/%2Fa?query"), "/a");
    // The first two name no file and the third has another host. Then come an encoded NUL, an
    // escape with one digit missing, and the page scheme in place of the asset scheme.
    for (const char* bad : {"tarvo-asset://localhost/", "tarvo-asset://localhost", "tarvo-asset://other/%2Fa",
                            "tarvo-asset://localhost/%2Fa%00b", "tarvo-asset://localhost/%2", "tarvo://localhost/%2Fa"}) {
        EXPECT_EQ(asset_path(bad), std::nullopt) << bad;
    }
}

TEST(PagePolicy, AssetSchemeJoinsTheAssetSources) {
    const std::string policy =
        "connect-src 'self' ipc:; img-src 'self' asset: http://asset.localhost https: data:; "
        "media-src 'self' asset: http://asset.localhost blob:; object-src 'none'";
    EXPECT_EQ(desktop_policy(policy),
              "connect-src 'self' ipc:; img-src 'self' asset: tarvo-asset: http://asset.localhost https: data:; "
              "media-src 'self' asset: tarvo-asset: http://asset.localhost blob:; object-src 'none'");
    // Here "asset:" only begins a longer token, so the text comes back unchanged.
    EXPECT_EQ(desktop_policy("img-src asset:x"), "img-src asset:x");
    // A semicolon ends the token just as a space does, and it must remain after the inserted
    // scheme.
    EXPECT_EQ(desktop_policy("img-src 'self' asset:;"), "img-src 'self' asset: tarvo-asset:;");
}

TEST(ByteRanges, OneRangeOrTheWholeBody) {
    using V = RangeVerdict;
    // The rows show three groups: ranges that select bytes, with ends past the body cut back;
    // well-formed ranges that select none, including any range on an empty body; and headers that
    // are ignored. The last row has more digits than the number parser takes, so it counts as not
    // understood rather than as lying past the end.
    const struct {
        std::optional<std::string_view> header;
        std::uint64_t size;
        V verdict;
        std::uint64_t first, last;
    } cases[] = {
        {std::nullopt, 100, V::whole, 0, 0},
        {"bytes=0-9", 100, V::partial, 0, 9},
        {"bytes=10-", 100, V::partial, 10, 99},
        {"bytes=90-500", 100, V::partial, 90, 99},
        {"bytes=-30", 100, V::partial, 70, 99},
        {"bytes=-500", 100, V::partial, 0, 99},
        {"Bytes= 5 - 6 ", 100, V::partial, 5, 6},
        {"bytes=99-99", 100, V::partial, 99, 99},
        {"bytes=100-", 100, V::unsatisfiable, 0, 0},
        {"bytes=-0", 100, V::unsatisfiable, 0, 0},
        {"bytes=0-", 0, V::unsatisfiable, 0, 0},
        {"bytes=-5", 0, V::unsatisfiable, 0, 0},
        // Not understood: ignored.
        {"bytes=9-1", 100, V::whole, 0, 0},
        {"bytes=0-1,5-6", 100, V::whole, 0, 0},
        {"items=0-1", 100, V::whole, 0, 0},
        {"bytes=a-b", 100, V::whole, 0, 0},
        {"bytes=-", 100, V::whole, 0, 0},
        {"bytes=99999999999999999999-", 100, V::whole, 0, 0},
    };
    for (const auto& c : cases) {
        const auto d = decide_range(c.header, c.size);
        // A missing header has no text to print, so the label stands in for it.
        const std::string label(c.header.value_or("(none)"));
        EXPECT_EQ(d.verdict, c.verdict) << label;
        // For the other verdicts first and last carry no meaning, so they are not compared.
        if (c.verdict == V::partial) {
            EXPECT_EQ(d.first, c.first) << label;
            EXPECT_EQ(d.last, c.last) << label;
        }
    }
}

TEST(Opener, UrlSchemes) {
    // The upper-case row shows that the scheme is matched in any letter case.
    for (const char* ok : {"https://example.com/a?b", "http://example.com", "HTTPS://EXAMPLE.COM", "mailto:a@b.c",
                           "tel:+4912345"}) {
        EXPECT_TRUE(opener_url_allowed(ok)) << ok;
    }
    // Beside foreign schemes, the list has an http URL without its slashes, bare prefixes with
    // nothing after them, and a line break inside an otherwise good URL. The last two have
    // something in front of the scheme, even a single space, which is not trimmed away.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "http:example.com", "https://",
                                "mailto:", "tarvo://localhost/", "", "https://a\nb", "xhttps://a", " https://a"}) {
        EXPECT_FALSE(opener_url_allowed(refused)) << refused;
    }
    EXPECT_NE(url_not_allowed_text("file:///x").find("file:///x"), std::string::npos);
}

// Runs on real directories, because links are followed only where they exist on disk.
TEST(Opener, PathsBelowThePresetStoreOrTheBackups) {
    const fs::path local = testing::make_temp_dir("local");
    const fs::path home = testing::make_temp_dir("home");
    const fs::path store = local / "JianyingPro/User Data/Presets/Combination/Presets";
    fs::create_directories(store / "a");
    fs::create_directories(local / "com.korrindo.rivano/backups");
    fs::create_directories(local / "com.korrindo.rivano/presets");
    // The link lies inside the allowed store but points to the presets folder next to the backups,
    // which is not allowed.
    fs::create_symlink(local / "com.korrindo.rivano/presets", store / "link");

    // Some allowed rows name files that were never created, and nothing is created below home at
    // all: the rule judges where a path lies, not whether it exists. "backups/../presets" starts
    // in an allowed folder and leaves it, and "backupsX" shares only the first letters of its
    // name, so both are refused.
    const struct {
        fs::path path;
        bool allowed;
    } cases[] = {
        {store / "a", true},
        {store / "a/b/c.json", true},
        {home / "AppData/Local/JianyingPro/User Data/Presets/Combination/Presets/x", true},
        {local / "com.korrindo.rivano/backups/2024.zip", true},
        {local / "com.korrindo.rivano", false},
        {local / "com.korrindo.rivano/presets/p.json", false},
        {local / "JianyingPro/User Data/Presets/Combination/Resources/x", false},
        {local / "com.korrindo.rivano/backups/../presets/p.json", false},
        {store / "link/p.json", false},  // a link out of the store
        {local / "com.korrindo.rivano/backupsX/a", false},
        {"relative/backups/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opener_path_allowed(c.path, local, home), c.allowed) << c.path;
    // With neither folder known there is no base to lie below, so even a path in the real store is
    // refused.
    EXPECT_FALSE(opener_path_allowed(store / "a", "", ""));
}

TEST(Navigation, OwnPagesLoadAndLinksLeaveForTheSystem) {
    // A plain click with the primary button and no modifier, the starting point for the rows
    // below.
    const auto link = [](std::string uri) {
        NavigationRequest r;
        r.uri = std::move(uri);
        r.link_click = true;
        r.mouse_button = 1;
        return r;
    };
    // Takes the request by value, so each row changes its own copy.
    const auto with = [](NavigationRequest r, auto&& change) {
        change(r);
        return r;
    };
    // Each target is tried in more than one way: an https URL goes out by click, by Ctrl click or
    // as a new window, but is ignored when the page navigates there without a click. A disallowed
    // scheme stays ignored however it is asked for.
    const struct {
        NavigationRequest request;
        NavigationVerdict verdict;
    } cases[] = {
        {NavigationRequest{.uri = "tarvo://localhost/index.html"}, NavigationVerdict::load},
        {link("tarvo://localhost/index.html#about"), NavigationVerdict::load},
        {NavigationRequest{.uri = "https://evil.example/"}, NavigationVerdict::ignore},
        {NavigationRequest{.uri = "about:blank"}, NavigationVerdict::ignore},
        {link("https://example.com/"), NavigationVerdict::open_externally},
        {with(link("https://example.com/"), [](auto& r) { r.new_window = true; }), NavigationVerdict::open_externally},
        {with(link("https://example.com/"), [](auto& r) { r.ctrl = true; }), NavigationVerdict::open_externally},
        {with(link("mailto:a@b.c"), [](auto& r) { r.shift = true; }), NavigationVerdict::open_externally},
        {with(link("file:///etc/passwd"), [](auto& r) { r.new_window = true; }), NavigationVerdict::ignore},
        {link("javascript:void(0)"), NavigationVerdict::ignore},
        // Our own page asked for in a new window does not open a second window.
        {with(link("tarvo://localhost/"), [](auto& r) { r.new_window = true; }), NavigationVerdict::ignore},
        {NavigationRequest{.uri = "https://example.com/", .new_window = true}, NavigationVerdict::open_externally},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.request), c.verdict) << c.request.uri;
}

TEST(WindowOperations, Arguments) {
    auto size = parse_set_size(*json::parse(R"({"width":900,"height":655.4})"));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 900);
    // 655.4 is rounded to the nearest whole pixel.
    EXPECT_EQ(size->height, 655);
    // Zero and negative sizes, a missing height, a number given as text, a width above the upper
    // limit, and a list in place of the object.
    for (const char* bad : {R"({"width":0,"height":655})", R"({"width":900})", R"({"width":"900","height":655})",
                            R"({"width":-5,"height":655})", R"({"width":1e12,"height":655})", "[]"}) {
        EXPECT_FALSE(parse_set_size(*json::parse(bad))) << bad;
    }
    EXPECT_EQ(parse_always_on_top(*json::parse(R"({"alwaysOnTop":true})")), true);
    EXPECT_EQ(parse_always_on_top(*json::parse(R"({"alwaysOnTop":false})")), false);
    // A number is not taken for a boolean, even 1.
    EXPECT_FALSE(parse_always_on_top(*json::parse(R"({"alwaysOnTop":1})")));
    EXPECT_FALSE(parse_always_on_top(*json::parse(R"({})")));

    // Physical pixels: the page divides by the scale factor.
    EXPECT_EQ(inner_size_reply(660, 655, 2), R"({"height":1310,"width":1320})");
    // A scale factor of 0 counts as 1, so the logical size comes back unchanged instead of 0 by 0.
    EXPECT_EQ(inner_size_reply(660, 655, 0), R"({"height":655,"width":660})");
}

TEST(OpenDialog, OptionsAndReplies) {
    auto options = parse_dialog_options(*json::parse(
        R"({"options":{"multiple":true,"directory":false,"title":"选择","filters":[{"name":"视频","extensions":["mp4","MOV",".mkv"]}]}})"));
    ASSERT_TRUE(options) << options.error();
    EXPECT_TRUE(options->multiple);
    EXPECT_FALSE(options->directory);
    EXPECT_EQ(options->title, "选择");
    ASSERT_EQ(options->filters.size(), 1u);
    EXPECT_EQ(options->filters[0].name, "视频");
    // Lower case, upper case and a leading dot lead to the same form of pattern; the digit in
    // "mp4" needs no bracket.
    EXPECT_EQ(options->filters[0].patterns,
              (std::vector<std::string>{"*.[mM][pP]4", "*.[mM][oO][vV]", "*.[mM][kK][vV]"}));

    // Leaving out the options is valid and gives a plain single-file dialog.
    auto defaults = parse_dialog_options(*json::parse("{}"));
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->multiple);
    EXPECT_FALSE(defaults->directory);
    EXPECT_TRUE(defaults->filters.empty());

    // A flag that is not a boolean, a filter without extensions, an extension that is not a text,
    // and options given as a list. Each must fail the call rather than fall back to a default.
    for (const char* bad : {R"({"options":{"multiple":"yes"}})", R"({"options":{"filters":[{"name":"x"}]}})",
                            R"({"options":{"filters":[{"name":"x","extensions":[1]}]}})", R"({"options":[]})"}) {
        EXPECT_FALSE(parse_dialog_options(*json::parse(bad))) << bad;
    }
    EXPECT_EQ(extension_glob("*"), "*");
    EXPECT_EQ(extension_glob("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    // The letter becomes "[aA]", the opening bracket "[[]", the digit stays, and the closing
    // bracket becomes "[]]", so the pattern matches the brackets themselves and not a character
    // class.
    EXPECT_EQ(extension_glob("a[1]"), "*.[aA][[]1[]]");

    EXPECT_EQ(dialog_reply({}, false), "null");
    // An empty choice is null in list mode too, so the page has one value to test for.
    EXPECT_EQ(dialog_reply({}, true), "null");
    // Quotes in a file name are escaped, which keeps the reply valid JSON.
    EXPECT_EQ(dialog_reply({"/a/\"b\".mp4"}, false), R"("/a/\"b\".mp4")");
    EXPECT_EQ(dialog_reply({"/a", "/b"}, true), R"(["/a","/b"])");
}

TEST(TrayAndWindowEvents, OnlyLeftReleaseAndDoubleClickReveal) {
    using K = TrayIconEventKind;
    using B = MouseButton;
    // The enter, move and leave rows carry the left button, not pressed, just like the release
    // that reveals, so only the kind of event tells them apart.
    const struct {
        TrayIconEvent event;
        TrayAction action;
    } cases[] = {
        {{K::click, B::left, false}, TrayAction::reveal},
        {{K::click, B::left, true}, TrayAction::none},
        {{K::double_click, B::left, false}, TrayAction::reveal},
        {{K::click, B::right, false}, TrayAction::none},
        {{K::click, B::right, true}, TrayAction::none},
        {{K::double_click, B::right, false}, TrayAction::none},
        {{K::click, B::middle, false}, TrayAction::none},
        {{K::enter, B::left, false}, TrayAction::none},
        {{K::move, B::left, false}, TrayAction::none},
        {{K::leave, B::left, false}, TrayAction::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_icon_action(c.event), c.action)
            << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button) << "/" << c.event.pressed;
    }

    // Written as literals rather than through the constants, so a changed item id fails here.
    EXPECT_EQ(tray_menu_action("quit_app"), TrayAction::quit);
    EXPECT_EQ(tray_menu_action("show_main_window"), TrayAction::reveal);
    // Ids are compared exactly: another letter case, a trailing space or an empty id does nothing.
    for (const char* other : {"Quit_app", "QUIT_APP", "show_main_window ", "", "main-tray"}) {
        EXPECT_EQ(tray_menu_action(other), TrayAction::none) << other;
    }
    // The trailing spaces belong to the texts.
    EXPECT_EQ(kTrayTooltip.size(), 13u);
    // The sizes count UTF-8 bytes, three for each Chinese character: 4 times 3, a space, five
    // letters and the last space make 19. Trimming the text would lose one.
    EXPECT_EQ(kQuitItemLabel.size(), 19u);
    EXPECT_TRUE(kQuitItemLabel.ends_with(' '));

    // Hidden only where a tray can bring the window back; minimised where none is.
    EXPECT_EQ(window_event_action(WindowEvent::close_requested, true), WindowAction::prevent_close_and_hide);
    EXPECT_EQ(window_event_action(WindowEvent::close_requested, false), WindowAction::prevent_close_and_minimize);
    // Other window events are left alone, whether or not a tray is there.
    EXPECT_EQ(window_event_action(WindowEvent::other, true), WindowAction::none);
    EXPECT_EQ(window_event_action(WindowEvent::other, false), WindowAction::none);
}

}  // namespace
}  // namespace tarvo::gtk
