/*
 * Splits and merges review lines by their word indices, then derives each line's text and times
 * again from its words. apply_subtitle_structure_edits takes the operations in order: each one
 * passes the material check, goes to split_line or merge_line, and is followed by renumber over
 * the whole list, so a later operation sees the ids and positions the earlier ones left. The work
 * is done on the by-value `lines`, so an error return simply drops the half-done copy.
 */
#include "workbench/subtitle_edits.h"

#include <set>

#include "app/text.h"
#include "workbench/edit_times.h"
#include "workbench/lines.h"

namespace tarvo::workbench {

namespace {

constexpr const char* kNotObject = "字幕行格式不正确";

// A missing key and a value integer_index refuses both give nullopt; the tests show 12.0 refused.
std::optional<std::int64_t> integer_member(const json::Value& v, std::string_view key) {
    const auto* m = json::member(v, key);
    if (m == nullptr) return std::nullopt;
    return integer_index(*m);
}

bool word_has_idx(const json::Value& word, std::int64_t w) {
    const auto idx = integer_member(word, "idx");
    return idx && *idx == w;
}

std::string with_number(std::string_view pattern_head, std::int64_t n, std::string_view tail) {
    return std::string(pattern_head) + std::to_string(n) + std::string(tail);
}

// Runs before the operation's type is looked at, so a bad purpose is reported ahead of an unknown
// type. `single_material_duration` needs exactly one planned entry, `multi_material_layout` two to
// four, and one blank entry refuses the whole list.
Status check_material_purpose(const json::Value& op) {
    const auto* intent = json::member(op, "material_edit_intent");
    const bool single = intent != nullptr && intent->is_string() && intent->as_string() == "single_material_duration";
    const bool multi = intent != nullptr && intent->is_string() && intent->as_string() == "multi_material_layout";
    if (!single && !multi) return fail("字幕结构调整必须说明素材匹配用途");
    const auto* planned = json::member(op, "planned_material_segments");
    bool planned_ok = planned != nullptr && planned->is_array() && !planned->as_array().empty() &&
                      planned->as_array().size() <= 4;
    if (planned_ok) {
        for (const auto& entry : planned->as_array()) {
            if (!entry.is_string() || is_blank(std::string_view(entry.as_string()))) planned_ok = false;
        }
    }
    if (!planned_ok) return fail("字幕结构调整必须提供 1 到 4 个计划素材对象");
    const std::size_t count = planned->as_array().size();
    if (single && count != 1) return fail("单素材时长调整只能规划一个素材对象");
    if (multi && count < 2) return fail("多素材版式调整至少需要两个素材对象");
    return {};
}

std::set<std::string> taken_ids(const json::Array& lines) {
    std::set<std::string> ids;
    for (std::size_t p = 0; p < lines.size(); ++p) ids.insert(review_line_id(lines[p], p));
    return ids;
}

// Replaces one line by two copies of it, so members that are not rebuilt end up on both halves.
// The left half keeps the old id. `lines` is written only after both rebuilds succeed.
Status split_line(json::Array& lines, const json::Value& op, const json::Object& overrides) {
    const auto w = integer_member(op, "word_idx");
    if (!w) return fail("拆分操作缺少 word_idx");
    const auto p = find_operation_line(lines, op);
    if (!p) return fail(with_number("找不到包含字级索引 ", *w, " 的字幕行"));
    const auto* words = json::member(lines[*p], "words");
    if (words == nullptr || !words->is_array()) return fail("目标字幕行缺少 words");
    const auto& list = words->as_array();
    std::optional<std::size_t> k;
    for (std::size_t i = 0; i < list.size() && !k; ++i) {
        if (word_has_idx(list[i], *w)) k = i;
    }
    if (!k) return fail(with_number("目标字幕行中不存在字级索引 ", *w, ""));
    // Splitting before the first word would leave the left half without words, which
    // rebuild_line_from_words refuses. This also stops a repeated split, since the word then opens
    // the right half.
    if (*k == 0) return fail("拆分点必须位于字幕行内部");

    const auto taken = taken_ids(lines);
    // Splitting `line_002` before word 4 gives `line_002_split_4`, or `line_002_split_4_2` when
    // that is taken.
    std::string id = review_line_id(lines[*p], *p) + "_split_" + std::to_string(*w);
    if (taken.contains(id)) {
        for (std::uint64_t n = 2;; ++n) {
            std::string next = id + "_" + std::to_string(n);
            if (!taken.contains(next)) {
                id = std::move(next);
                break;
            }
        }
    }
    json::Value left = lines[*p];
    json::Value right = lines[*p];
    if (!left.is_object() || !right.is_object()) return fail(kNotObject);
    left.as_object()["words"] = json::Array(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(*k));
    right.as_object()["words"] = json::Array(list.begin() + static_cast<std::ptrdiff_t>(*k), list.end());
    right.as_object()["line_id"] = id;
    TRY(rebuild_line_from_words(left, overrides));
    TRY(rebuild_line_from_words(right, overrides));
    // `list` points into lines[*p], so both halves must be complete before this assignment
    // replaces it.
    lines[*p] = std::move(left);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*p) + 1, std::move(right));
    return {};
}

// The merged line starts as a copy of the previous one and keeps its id and other members; of the
// current line only the words survive.
Status merge_line(json::Array& lines, const json::Value& op, const json::Object& overrides) {
    const auto p = find_operation_line(lines, op);
    if (!p) return fail("找不到要合并的字幕行");
    if (*p == 0) return fail("第一行不能与上一行合并");
    // Catches a merge applied twice. Once words 5 and 6 have joined a second line of words 3 and
    // 4, `right_word_idx` 5 finds that line, but its first word is 3, so the merge is refused.
    if (const auto r = integer_member(op, "right_word_idx")) {
        const auto* words = json::member(lines[*p], "words");
        const bool first_matches = words != nullptr && words->is_array() && !words->as_array().empty() &&
                                   word_has_idx(words->as_array().front(), *r);
        if (!first_matches) return fail(with_number("字级索引 ", *r, " 不是后一行的第一个字，合并操作可能已经执行过"));
    }
    json::Value prev = lines[*p - 1];
    const auto* prev_words = json::member(prev, "words");
    if (prev_words == nullptr || !prev_words->is_array()) return fail("上一字幕行缺少 words");
    const auto* cur_words = json::member(lines[*p], "words");
    if (cur_words == nullptr || !cur_words->is_array()) return fail("当前字幕行缺少 words");
    if (prev_words->as_array().empty() || cur_words->as_array().empty()) return fail("没有字级时间戳的字幕行不能自动合并");
    if (!prev.is_object()) return fail(kNotObject);
    json::Array joined = prev_words->as_array();
    for (const auto& word : cur_words->as_array()) joined.push_back(word);
    prev.as_object()["words"] = std::move(joined);
    TRY(rebuild_line_from_words(prev, overrides));
    lines[*p - 1] = std::move(prev);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*p));
    return {};
}

// Rebuilds every line after each operation, so a line without words fails here even if the
// operation did not touch it.
Status renumber(json::Array& lines, const json::Object& overrides) {
    std::set<std::string> used;
    std::size_t c = 0;
    for (auto& line : lines) {
        TRY(rebuild_line_from_words(line, overrides));
        if (!line.is_object()) return fail(kNotObject);
        ++c;
        std::string id = review_line_id(line, c - 1);
        // Only the line's own id counts here, never its old `index`.
        {
            const auto& o = line.as_object();
            // `id` is consulted only when `line_id` is absent. A blank or non-string value counts
            // as no id, and the line is named by its new position, `line_005` for the fifth; later
            // operations then find that name as its own id.
            const json::Value* own = o.if_contains("line_id");
            if (own == nullptr) own = o.if_contains("id");
            const bool has_own = own != nullptr && own->is_string() && !trim_unicode(std::string_view(own->as_string())).empty();
            if (!has_own) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "line_%03zu", c);
                id = buffer;
            }
        }
        // The first line with an id keeps it and a second `a` becomes `a_2`. `used` holds only
        // earlier lines, so a later line already called `a_2` gives way in turn and becomes
        // `a_2_2`.
        if (used.contains(id)) {
            for (std::uint64_t n = 2;; ++n) {
                std::string next = id + "_" + std::to_string(n);
                if (!used.contains(next)) {
                    id = std::move(next);
                    break;
                }
            }
        }
        used.insert(id);
        line.as_object()["line_id"] = id;
        line.as_object()["index"] = static_cast<std::int64_t>(c);
    }
    return {};
}

}  // namespace

// A usable word index decides alone: if no line holds the word, the result is nullopt and the id
// is not tried. The id serves only when the index key is absent or not an integer. It must equal
// the stored `line_id` exactly, so a line without that member cannot be found by id.
std::optional<std::size_t> find_operation_line(const json::Array& lines, const json::Value& operation) {
    const json::Value* word_key = json::member(operation, "word_idx");
    if (word_key == nullptr) word_key = json::member(operation, "right_word_idx");
    if (word_key != nullptr) {
        if (const auto w = integer_index(*word_key)) {
            for (std::size_t p = 0; p < lines.size(); ++p) {
                const auto* words = json::member(lines[p], "words");
                if (words == nullptr || !words->is_array()) continue;
                for (const auto& word : words->as_array()) {
                    if (word_has_idx(word, *w)) return p;
                }
            }
            return std::nullopt;
        }
    }
    const json::Value* id_key = json::member(operation, "line_id");
    if (id_key == nullptr) id_key = json::member(operation, "right_line_id");
    if (id_key == nullptr || !id_key->is_string()) return std::nullopt;
    for (std::size_t p = 0; p < lines.size(); ++p) {
        const auto* own = json::member(lines[p], "line_id");
        if (own != nullptr && own->is_string() && own->as_string() == id_key->as_string()) return p;
    }
    return std::nullopt;
}

// Takes the start from the first word and the end from the last without sorting, so `words` must
// already be in time order. An empty list is refused because it has neither.
Status rebuild_line_from_words(json::Value& line, const json::Object& overrides) {
    const auto* words_value = json::member(line, "words");
    if (words_value == nullptr || !words_value->is_array()) return fail("字幕行缺少 words，不能执行语义拆分或合并");
    const auto& words = words_value->as_array();
    if (words.empty()) return fail("字幕行没有字级时间戳，不能执行语义拆分或合并");
    const auto* spelled = json::member(line, "text");
    std::string text = words_text(words, overrides,
                                  spelled != nullptr && spelled->is_string() ? std::string_view(spelled->as_string()) : "");
    const double start = time_seconds(words.front(), "start", "start_ms");
    const double end = time_seconds(words.back(), "end", "end_ms");
    json::Array indices;
    for (const auto i : line_word_indices(line)) indices.push_back(i);
    if (!line.is_object()) return fail(kNotObject);
    // All reading from `words` is finished by now: it lives inside this same object, and adding
    // members can move the object's storage.
    auto& o = line.as_object();
    o["text"] = std::move(text);
    o["text_authority"] = "words";
    o["start"] = start;
    o["end"] = end;
    o["word_indices"] = std::move(indices);
    return {};
}

Result<json::Array> apply_subtitle_structure_edits(json::Array lines, const json::Array& operations,
                                                   const json::Object& overrides) {
    // With no operations the lines come back as they are, neither rebuilt nor renumbered.
    for (const auto& op : operations) {
        TRY(check_material_purpose(op));
        const auto* type = json::member(op, "type");
        const std::string kind = type != nullptr && type->is_string() ? std::string(type->as_string()) : std::string();
        if (kind == "split_before_word_idx" || kind == "split_before_word") {
            TRY(split_line(lines, op, overrides));
        } else if (kind == "merge_with_previous") {
            TRY(merge_line(lines, op, overrides));
        } else {
            return fail("不支持的字幕结构操作：" + kind);
        }
        TRY(renumber(lines, overrides));
    }
    return lines;
}

}  // namespace tarvo::workbench
