/*
 * Builds draft JSON in memory with DraftBuilder and writes drafts into template folders. The
 * showcase is put together from the inside out: the title and main timelines are drafts of their
 * own, and the root nests both and shows the main one as a single clip. Ids link the levels, so
 * the struct handed back carries the ids a test needs to recognise what it finds in the root.
 */
#include "support/template_draft_fixtures.h"

#include <fstream>

#include "support/draft_fixtures.h"
#include "support/media_samples.h"

namespace tarvo::testing {

namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Extra properties for a segment that tie further materials to it by id, beside the one it shows.
Object refs(std::initializer_list<std::string_view> ids) {
    Array list;
    for (const std::string_view id : ids) list.emplace_back(id);
    return Object{{"extra_material_refs", std::move(list)}};
}

}  // namespace

// Materials are added first and the ids they return go into the segments. The title compound is
// the exception: main refers to it by a fixed id before root nests it, so both places must use
// title_compound_id.
ShowcaseTemplate make_showcase_template(const fs::path& media_dir) {
    ShowcaseTemplate out;
    fs::create_directories(media_dir);
    out.local_file = media_dir / "clip.mp4";
    // The package takes a file from outside the template only when it is the media it says.
    std::ofstream(out.local_file, std::ios::binary) << kMp4 << "synthetic video bytes";

    // The compound title: two texts, no video, shown at 0 on the main timeline.
    DraftBuilder title;
    title.duration(3000000);
    const std::string title_line_1 = title.add_text("夏日");
    const std::string title_line_2 = title.add_text("旅行");
    const std::size_t title_track = title.add_track("text");
    title.add_segment(title_track, title_line_1, 0, 3000000).add_segment(title_track, title_line_2, 0, 3000000);
    title.add_material("stickers", Object{{"id", "title-sticker"}, {"type", "sticker"}, {"name", "花边"}});
    out.title_compound_id = "compound-title";

    DraftBuilder main;
    main.duration(10000000);
    // Subtitles: a primary track and a second-language track at the same times.
    out.primary_text_a = main.add_text("第一句字幕");
    out.primary_text_b = main.add_text("第二句");
    out.primary_text_c = main.add_text("第三句字幕内容");
    out.secondary_text_a = main.add_text("First line", Object{{"language", "en"}});
    const std::string secondary_b = main.add_text("Second", Object{{"language", "en"}});
    const std::string secondary_c = main.add_text("Third line", Object{{"language", "en"}});
    const std::size_t primary_track = main.add_track("text");
    // Three cues of 2000000 each, back to back: 1000000 to 3000000, then to 5000000, then to
    // 7000000.
    main.add_segment(primary_track, out.primary_text_a, 1000000, 2000000)
        .add_segment(primary_track, out.primary_text_b, 3000000, 2000000)
        .add_segment(primary_track, out.primary_text_c, 5000000, 2000000);
    const std::size_t secondary_track = main.add_track("text");
    // Starts and lengths repeat the primary track's exactly; the shared times are what pairs a
    // line with its translation here.
    main.add_segment(secondary_track, out.secondary_text_a, 1000000, 2000000)
        .add_segment(secondary_track, secondary_b, 3000000, 2000000)
        .add_segment(secondary_track, secondary_c, 5000000, 2000000);

    // A lone title text high in the frame at the opening.
    out.title_text = main.add_text("周末去哪儿");
    // A track of its own, as its span of 0 to 2500000 overlaps the first subtitle, which starts at
    // 1000000.
    const std::size_t title_text_track = main.add_track("text");
    main.add_segment(title_text_track, out.title_text, 0, 2500000,
                     Object{{"clip", Object{{"transform", Object{{"x", 0.0}, {"y", 0.4}}}}}});

    // A text template carrying two texts of its own.
    out.template_text_1 = main.add_text("关键词");
    out.template_text_2 = main.add_text("副标题文字");
    // The two texts are reached only through text_info_resources: no segment places them, and the
    // track below shows the template's id alone.
    out.text_template_id = main.add_material(
        "text_templates",
        Object{{"type", "text_template"},
               {"name", "标题模板"},
               {"resource_id", "tt-res-1"},
               {"text_info_resources", Array{Object{{"text_material_id", out.template_text_1}},
                                             Object{{"text_material_id", out.template_text_2}}}}});
    const std::size_t template_track = main.add_track("text");
    main.add_segment(template_track, out.text_template_id, 7000000, 2000000);

    // A video with a mask and a transition, and the compound title's host.
    out.mask_id = main.add_material("masks", Object{{"type", "mask"}, {"name", "圆形"}, {"resource_id", "mask-1"}});
    out.transition_id =
        main.add_material("transitions", Object{{"type", "transition"}, {"name", "叠化"}, {"effect_id", "tr-1"}});
    out.video_id = main.add_video("clip.mp4", 1920, 1080, Object{{"path", out.local_file.string()}});
    const std::size_t video_track = main.add_track("video");
    // Mask and transition hang on the segment through its refs, not on the video material.
    main.add_segment(video_track, out.video_id, 0, 10000000, refs({out.mask_id, out.transition_id}));
    const std::size_t compound_track = main.add_track("video");
    // The nested draft's id serves both as the segment's material and as its ref; 3000000 matches
    // the title's own duration.
    main.add_segment(compound_track, out.title_compound_id, 0, 3000000, refs({out.title_compound_id}));

    // A sticker and an effect on their own tracks.
    out.sticker_id =
        main.add_material("stickers", Object{{"type", "sticker"}, {"name", "星星"}, {"resource_id", "st-1"}});
    out.effect_id =
        main.add_material("video_effects", Object{{"type", "video_effect"}, {"name", "闪光"}, {"effect_id", "ve-1"}});
    const std::size_t sticker_track = main.add_track("sticker");
    main.add_segment(sticker_track, out.sticker_id, 0, 2000000,
                     Object{{"clip", Object{{"transform", Object{{"x", 0.2}, {"y", -0.4}}}}}});
    const std::size_t effect_track = main.add_track("effect");
    main.add_segment(effect_track, out.effect_id, 2000000, 1000000);

    // Every audio kind.
    out.music_id = main.add_audio("music", Object{{"name", "背景音乐"}, {"music_id", "mu-1"}});
    out.sound_id = main.add_audio("sound", Object{{"name", "叮"}, {"effect_id", "so-1"}});
    out.extract_music_id = main.add_audio("extract_music", Object{{"name", "原声"}});
    const std::size_t audio_track = main.add_track("audio");
    // The music runs for the whole timeline, and the two short clips lie inside its span on the
    // same track: 1000000 to 1500000 and 2000000 to 2500000.
    main.add_segment(audio_track, out.music_id, 0, 10000000, Object{{"volume", 0.6}});
    main.add_segment(audio_track, out.sound_id, 1000000, 500000);
    main.add_segment(audio_track, out.extract_music_id, 2000000, 500000);

    // The template kept as one compound clip over the whole root, as the app
    // saves a timeline wrapped for sharing.
    DraftBuilder root;
    root.duration(10000000);
    // The order counts: the title is nested first and main second, which is what makes drafts[1]
    // in main_draft_label the main timeline.
    root.add_nested_draft(out.title_compound_id, title.build(), Object{{"name", "片头标题"}});
    root.add_nested_draft("compound-main", main.build(), Object{{"name", "主时间线"}});
    const std::size_t wrapper_track = root.add_track("video");
    root.add_segment(wrapper_track, "compound-main", 0, 10000000, refs({"compound-main"}));
    out.root = root.build();
    return out;
}

// Three tracks with one segment each: the video for the full 5000000, the sticker from 0 to
// 1000000 and the text from 1000000 to 2000000. No segment has extra refs.
Value make_plain_template_draft() {
    DraftBuilder draft;
    draft.duration(5000000);
    const std::string video = draft.add_video("a.mp4", 1080, 1920);
    const std::string sticker = draft.add_material(
        "stickers", Object{{"id", "sticker-1"}, {"type", "sticker"}, {"name", "贴纸"}, {"resource_id", "r1"}});
    const std::string text = draft.add_text("你好");
    const std::size_t video_track = draft.add_track("video");
    draft.add_segment(video_track, video, 0, 5000000);
    const std::size_t sticker_track = draft.add_track("sticker");
    draft.add_segment(sticker_track, sticker, 0, 1000000);
    const std::size_t text_track = draft.add_track("text");
    draft.add_segment(text_track, text, 1000000, 1000000);
    return draft.build();
}

// Writes the text as it stands, so a test can also lay out a file that is not valid JSON.
fs::path write_template_draft_text(const fs::path& template_dir, std::string_view slug, std::string_view text,
                                   std::string_view relative_folder) {
    // A given relative_folder replaces the whole slug/preset_draft part, so slug then has no
    // effect.
    const fs::path folder = relative_folder.empty() ? template_dir / std::string(slug) / "preset_draft"
                                                    : template_dir / std::string(relative_folder);
    fs::create_directories(folder);
    const fs::path file = folder / "draft_content.json";
    // The temporary stream is closed at the end of this statement, before the caller gets the path
    // and opens it.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

fs::path write_template_draft(const fs::path& template_dir, std::string_view slug, const Value& draft,
                              std::string_view relative_folder) {
    return write_template_draft_text(template_dir, slug, json::write_compact(draft), relative_folder);
}

}  // namespace tarvo::testing
