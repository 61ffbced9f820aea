"""Our own base draft and the default pieces new segments are built from.

Used where a plan has no template (or the template lacks a kind of segment):
the shape is that of a JianyingPro 5.9 draft on Windows, the newest plaintext
form the editor opens.
"""

import base64

from .ids import new_guid

APP_VERSION = "5.9.0"
NEW_VERSION = "110.0.0"
DRAFT_VERSION = 360000

MATERIAL_BUCKETS = (
    "ai_translates", "audio_balances", "audio_effects", "audio_fades", "audio_track_indexes", "audios", "beats",
    "canvases", "chromas", "color_curves", "digital_humans", "drafts", "effects", "flowers", "green_screens",
    "handwrites", "hsl", "images", "log_color_wheels", "loudnesses", "manual_deformations", "masks",
    "material_animations", "material_colors", "multi_language_refs", "placeholders", "plugin_effects",
    "primary_color_wheels", "realtime_denoises", "shapes", "smart_crops", "smart_relights",
    "sound_channel_mappings", "speeds", "stickers", "tail_leaders", "text_templates", "texts", "time_marks",
    "transitions", "video_effects", "video_trackings", "videos", "vocal_beautifys", "vocal_separations",
)

# A 64x36 green JPEG of our own, for drafts whose template brings no cover.
DEFAULT_COVER_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgMDA4MDhAQEBAQEBMSExQUFBMTExMUFBQVFRUZGRkVFRUUFB"
    "UVGBgZGRscGxoaGRocHB4eHiQkIiIqKiszMz7/xABNAAEBAAAAAAAAAAAAAAAAAAAABgEBAQEAAAAAAAAAAAAAAAAAAAMGEAEAAAAAAAAA"
    "AAAAAAAAAAAAEQEAAAAAAAAAAAAAAAAAAAAA/8AAEQgAJABAAwEiAAIRAAMRAP/aAAwDAQACEQMRAD8AlQEmfAAAAAAAAAAAAAAAAAAAAAAf/9k=")


def platform_info(os_name="windows"):
    return {"app_id": 3704, "app_source": "lv", "app_version": APP_VERSION, "device_id": "", "hard_disk_id": "",
            "mac_address": "", "os": os_name, "os_version": ""}


def _empty_platform():
    return {"app_id": 0, "app_source": "", "app_version": "", "device_id": "", "hard_disk_id": "",
            "mac_address": "", "os": "", "os_version": ""}


def _config():
    return {"adjust_max_index": 1, "attachment_info": [], "combination_max_index": 1, "export_range": None,
            "extract_audio_last_index": 1, "lyrics_recognition_id": "", "lyrics_sync": True, "lyrics_taskinfo": [],
            "maintrack_adsorb": True, "material_save_mode": 0, "multi_language_current": "none",
            "multi_language_list": [], "multi_language_main": "none", "multi_language_mode": "none",
            "original_sound_last_index": 1, "record_audio_last_index": 1, "sticker_max_index": 1,
            "subtitle_keywords_config": None, "subtitle_recognition_id": "", "subtitle_sync": True,
            "subtitle_taskinfo": [], "system_font_list": [], "video_mute": False, "zoom_info_params": None}


def blank_timeline(width=1080, height=1920):
    return {
        "canvas_config": {"height": height, "ratio": "original", "width": width},
        "color_space": -1, "config": _config(), "cover": None, "create_time": 0, "duration": 0,
        "extra_info": None, "fps": 30.0, "free_render_index_mode_on": False, "group_container": None,
        "id": new_guid(), "keyframe_graph_list": [],
        "keyframes": {"adjusts": [], "audios": [], "effects": [], "filters": [], "handwrites": [], "stickers": [],
                      "texts": [], "videos": []},
        "last_modified_platform": platform_info(), "materials": {name: [] for name in MATERIAL_BUCKETS},
        "mutable_config": None, "name": "", "new_version": NEW_VERSION, "platform": platform_info(),
        "relationships": [], "render_index_track_mode_on": True, "retouch_cover": None, "source": "default",
        "static_cover_image_path": "", "time_marks": None, "tracks": [], "update_time": 0,
        "version": DRAFT_VERSION,
    }


def skeleton_timeline():
    """The empty draft the editor keeps as template.tmp: no canvas, no platform, its own id."""
    draft = blank_timeline(0, 0)
    draft["last_modified_platform"] = _empty_platform()
    draft["platform"] = _empty_platform()
    draft["new_version"] = "75.0.0"
    draft["render_index_track_mode_on"] = False
    return draft


def track(kind, flag=0):
    return {"attribute": 0, "flag": flag, "id": new_guid(), "is_default_name": True, "name": "",
            "segments": [], "type": kind}


def timerange(start, duration):
    return {"duration": int(duration), "start": int(start)}


def _clip():
    return {"alpha": 1.0, "flip": {"horizontal": False, "vertical": False}, "rotation": 0.0,
            "scale": {"x": 1.0, "y": 1.0}, "transform": {"x": 0.0, "y": 0.0}}


def segment(material_id, kind):
    """A segment of a video, audio or text track; times are filled by the caller."""
    visual = kind != "audio"
    return {
        "caption_info": None, "cartoon": False, "clip": _clip() if visual else None, "common_keyframes": [],
        "enable_adjust": kind == "video", "enable_color_correct_adjust": False, "enable_color_curves": True,
        "enable_color_match_adjust": False, "enable_color_wheels": True, "enable_lut": kind == "video",
        "enable_smart_color_adjust": False, "extra_material_refs": [], "group_id": "",
        "hdr_settings": {"intensity": 1.0, "mode": 1, "nits": 1000} if kind == "video" else None,
        "id": new_guid(), "intensifies_audio": False, "is_placeholder": False, "is_tone_modify": False,
        "keyframe_refs": [], "last_nonzero_volume": 1.0, "material_id": material_id, "render_index": 0,
        "responsive_layout": {"enable": False, "horizontal_pos_layout": 0, "size_layout": 0, "target_follow": "",
                              "vertical_pos_layout": 0},
        "reverse": False, "source_timerange": timerange(0, 0) if kind != "text" else None, "speed": 1.0,
        "target_timerange": timerange(0, 0), "template_id": "", "template_scene": "default",
        "track_attribute": 0, "track_render_index": 0,
        "uniform_scale": {"on": True, "value": 1.0} if visual else None, "visible": True, "volume": 1.0,
    }


def video_material(kind):
    """A `materials.videos` entry; `kind` is "video" or "photo"."""
    return {
        "aigc_type": "none", "audio_fade": None, "cartoon_path": "", "category_id": "", "category_name": "local",
        "check_flag": 63487,
        "crop": {"lower_left_x": 0.0, "lower_left_y": 1.0, "lower_right_x": 1.0, "lower_right_y": 1.0,
                 "upper_left_x": 0.0, "upper_left_y": 0.0, "upper_right_x": 1.0, "upper_right_y": 0.0},
        "crop_ratio": "free", "crop_scale": 1.0, "duration": 0, "extra_type_option": 0, "formula_id": "",
        "freeze": None, "has_audio": kind == "video", "height": 0, "id": new_guid(), "intensifies_audio_path": "",
        "intensifies_path": "", "is_ai_generate_content": False, "is_copyright": False,
        "is_text_edit_overdub": False, "is_unified_beauty_mode": False, "local_id": "", "local_material_id": "",
        "material_id": "", "material_name": "", "material_url": "",
        "matting": {"flag": 0, "has_use_quick_brush": False, "has_use_quick_eraser": False, "interactiveTime": [],
                    "path": "", "strokes": []},
        "media_path": "", "object_locked": None, "origin_material_id": "", "path": "", "picture_from": "none",
        "picture_set_category_id": "", "picture_set_category_name": "", "request_id": "",
        "reverse_intensifies_path": "", "reverse_path": "", "smart_motion": None, "source": 0,
        "source_platform": 0,
        "stable": {"matrix_path": "", "stable_level": 0, "time_range": {"duration": 0, "start": 0}},
        "team_id": "", "type": kind,
        "video_algorithm": {"algorithms": [], "complement_frame_config": None, "deflicker": None,
                            "gameplay_configs": [], "motion_blur_config": None, "noise_reduction": None, "path": "",
                            "quality_enhance": None, "time_range": None},
        "width": 0,
    }


def audio_material():
    return {
        "app_id": 0, "category_id": "", "category_name": "local", "check_flag": 1, "duration": 0, "effect_id": "",
        "formula_id": "", "id": new_guid(), "intensifies_path": "", "is_ai_clone_tone": False, "is_ugc": False,
        "local_material_id": "", "music_id": "", "name": "", "path": "", "query": "", "request_id": "",
        "resource_id": "", "search_id": "", "source_platform": 0, "team_id": "", "text_id": "",
        "tone_category_id": "", "tone_category_name": "", "tone_effect_id": "", "tone_effect_name": "",
        "tone_platform": "", "tone_second_category_id": "", "tone_second_category_name": "", "tone_speaker": "",
        "tone_type": "", "type": "extract_music", "video_id": "", "wave_points": [],
    }


def text_style(font_size=8.0):
    """One style run of a text's rich content; `range` is set by the caller."""
    return {"fill": {"alpha": 1.0, "content": {"render_type": "solid", "solid": {"alpha": 1.0,
                                                                                "color": [1.0, 1.0, 1.0]}}},
            "font": {"id": "", "path": ""}, "range": [0, 0], "size": font_size,
            "strokes": [{"alpha": 1.0, "content": {"render_type": "solid", "solid": {"alpha": 1.0,
                                                                                    "color": [0.0, 0.0, 0.0]}},
                         "width": 0.08}]}


def text_material(kind="subtitle", font_size=8.0):
    return {
        "add_type": 0, "alignment": 1, "background_alpha": 1.0, "background_color": "", "background_height": 0.14,
        "background_horizontal_offset": 0.0, "background_round_radius": 0.0, "background_style": 0,
        "background_vertical_offset": 0.0, "background_width": 0.14, "base_content": "", "bold_width": 0.0,
        "border_alpha": 1.0, "border_color": "#000000", "border_width": 0.08, "check_flag": 7,
        "combo_info": {"text_templates": []}, "content": "", "fixed_height": -1.0, "fixed_width": -1.0,
        "font_category_id": "", "font_category_name": "", "font_id": "", "font_name": "", "font_path": "",
        "font_resource_id": "", "font_size": font_size, "font_source_platform": 0, "font_team_id": "",
        "font_title": "none", "font_url": "", "fonts": [], "force_apply_line_max_width": False,
        "global_alpha": 1.0, "group_id": "", "has_shadow": False, "id": new_guid(), "initial_scale": 1.0,
        "inner_padding": -1.0, "is_rich_text": False, "italic_degree": 0, "ktv_color": "", "language": "",
        "layer_weight": 1, "letter_spacing": 0.0, "line_feed": 1, "line_max_width": 0.82, "line_spacing": 0.02,
        "multi_language_current": "none", "name": "", "original_size": [], "preset_category": "",
        "preset_category_id": "", "preset_has_set_alignment": False, "preset_id": "", "preset_index": 0,
        "preset_name": "", "recognize_task_id": "", "recognize_type": 0, "relevance_segment": [],
        "shadow_alpha": 0.9, "shadow_angle": -45.0, "shadow_color": "", "shadow_distance": 5.0,
        "shadow_point": {"x": 0.6363961030678928, "y": -0.6363961030678928}, "shadow_smoothing": 0.45,
        "shape_clip_x": False, "shape_clip_y": False, "source_from": "", "style_name": "", "sub_type": 0,
        "subtitle_keywords": None, "subtitle_template_original_fontsize": 0.0, "text_alpha": 1.0,
        "text_color": "#FFFFFF", "text_curve": None, "text_preset_resource_id": "", "text_size": 30,
        "text_to_audio_ids": [], "tts_auto_update": False, "type": kind, "typesetting": 0, "underline": False,
        "underline_offset": 0.22, "underline_width": 0.05, "use_effect_default_color": True, "words": {
            "end_time": [], "start_time": [], "text": []},
    }


def speed_material():
    return {"curve_speed": None, "id": new_guid(), "mode": 0, "speed": 1.0, "type": "speed"}


def canvas_material():
    return {"album_image": "", "blur": 0.0, "color": "", "id": new_guid(), "image": "", "image_id": "",
            "image_name": "", "source_platform": 0, "team_id": "", "type": "canvas_color"}


def sound_channel_material():
    return {"audio_channel_mapping": 0, "id": new_guid(), "is_config_open": False, "type": "none"}


def vocal_separation_material():
    return {"choice": 0, "id": new_guid(), "production_path": "", "time_range": None, "type": "vocal_separation"}


def animation_material():
    return {"animations": [], "id": new_guid(), "multi_language_current": "none", "type": "sticker_animation"}


# The per-segment helpers the editor gives each kind of segment, by bucket.
SEGMENT_HELPERS = {
    "video": (("speeds", speed_material), ("canvases", canvas_material),
              ("sound_channel_mappings", sound_channel_material),
              ("vocal_separations", vocal_separation_material)),
    "audio": (("speeds", speed_material), ("sound_channel_mappings", sound_channel_material),
              ("vocal_separations", vocal_separation_material)),
    "text": (("material_animations", animation_material),),
}


def meta_info():
    """draft_meta_info.json of a new draft; paths, ids, times and the bin are filled by the writer."""
    return {
        "cloud_package_completed_time": "", "draft_cloud_capcut_purchase_info": "",
        "draft_cloud_last_action_download": False, "draft_cloud_materials": [], "draft_cloud_purchase_info": "",
        "draft_cloud_template_id": "", "draft_cloud_tutorial_info": "", "draft_cloud_videocut_purchase_info": "",
        "draft_cover": "draft_cover.jpg", "draft_deeplink_url": "",
        "draft_enterprise_info": {"draft_enterprise_extra": "", "draft_enterprise_id": "",
                                  "draft_enterprise_name": "", "enterprise_material": []},
        "draft_fold_path": "", "draft_id": "", "draft_is_ai_packaging_used": False, "draft_is_ai_shorts": False,
        "draft_is_ai_translate": False, "draft_is_article_video_draft": False, "draft_is_from_deeplink": "false",
        "draft_is_invisible": False, "draft_materials": [], "draft_materials_copied_info": [], "draft_name": "",
        "draft_new_version": "", "draft_removable_storage_device": "", "draft_root_path": "",
        "draft_segment_extra_info": [], "draft_timeline_materials_size_": 0, "draft_type": "",
        "tm_draft_cloud_completed": "", "tm_draft_cloud_modified": 0, "tm_draft_create": 0,
        "tm_draft_modified": 0, "tm_draft_removed": 0, "tm_duration": 0,
    }


# The bin groups the editor always writes, in its order.
META_MATERIAL_TYPES = (0, 1, 2, 3, 6, 7, 8)


def attachment_pc_common():
    return {"ai_packaging_infos": [], "ai_packaging_report_info": {"caption_id_list": [], "task_id": "",
                                                                   "text_style": "", "tos_id": "",
                                                                   "video_category": ""},
            "commercial_music_category_ids": [], "pc_feature_flag": 0, "recognize_tasks": [],
            "template_item_infos": [], "unlock_template_ids": []}


def agency_config():
    # "marterials" is the editor's own spelling.
    return {"marterials": None, "use_converter": False, "video_resolution": 720}


def write_base_folder(folder, width=1080, height=1920):
    """The shipped base draft (TarvoDrafts/<name>/draft_content.json), in the editor's own form."""
    import json
    import os
    os.makedirs(folder, exist_ok=True)
    draft = blank_timeline(width, height)
    with open(os.path.join(folder, "draft_content.json"), "wb") as handle:
        handle.write(json.dumps(draft, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8"))


if __name__ == "__main__":
    import sys
    write_base_folder(sys.argv[1])
