/*
 * Makes the words and media entries that fill a template under test. SRT text is parsed into cue
 * objects, which can then be decorated in place with a second line and highlight terms where the
 * template's analysis switches them on. Titles come from the template's own samples or else from
 * the first cue. Text slots get stock sentences cut to a length range worked out from the slot,
 * and media slots get the material files in turn. Sentences and files are picked by position,
 * without chance, so equal input gives equal output.
 */
#include "template_test/test_texts.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::template_test {

namespace {

constexpr std::array<std::string_view, 10> kShortSentences = {
    "现在出发刚刚好",     "这份攻略建议收藏",     "本地人也推荐的路线", "镜头里的风景很治愈",
    "周末轻松安排一趟",   "好看好拍也很好逛",     "适合朋友一起打卡",   "别错过这个宝藏地点",
    "用一条视频看完整个亮点", "把普通日常拍出高级感",
};

constexpr std::array<std::string_view, 8> kLongSentences = {
    "这是一段用于模板测试的旅行画面文案",
    "主要检查长文本在剪映草稿中的换行位置和显示空间",
    "也用来确认字体大小描边颜色和动画节奏是否正常",
    "管理员打开草稿后可以直接查看每个文字槽位的真实效果",
    "如果这里出现遮挡溢出或排版拥挤就说明模板需要调整",
    "这段测试内容会尽量贴近模板建议字数避免误判成短文案",
    "素材画面会从指定目录随机抽取用于完成实际组装测试",
    "测试通过后再上传服务器可以减少正式使用时的返工",
};

// Reads a run of ASCII digits with at most one leading '+'.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
    text = trim_unicode(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars takes no sign of its own for an unsigned value and reports overflow, so "12a",
    // "-1" and a number past 64 bits all give nothing.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Gives at least one piece, even for empty text, so callers may read the first without a check.
// The pieces are views into the text, which has to outlive them, and the separator must not be
// empty, or the search would not move on.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // The search goes on behind the inserted text, so a replacement that contains the searched
        // text is not replaced again.
        pos += to.size();
    }
    return text;
}

// Pads to three digits: 7 gives line_007, while 1000 keeps its four.
std::string line_id(std::uint64_t index) {
    std::string digits = std::to_string(index);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return "line_" + digits;
}

// Only a literal true under enabled switches the feature on; a missing key or another type counts
// as off.
bool switch_on(const json::Value& analysis, std::string_view key) {
    const auto* object = analysis.if_object();
    if (object == nullptr) return false;
    const auto* member = object->if_contains(key);
    if (member == nullptr || !member->is_object()) return false;
    const auto* enabled = member->get_object().if_contains("enabled");
    return enabled != nullptr && enabled->is_bool() && enabled->get_bool();
}

bool is_subtitle_punctuation(char32_t c) {
    static constexpr std::u32string_view kPunctuation = U"，。！？；：、,.!?;:";
    return kPunctuation.find(c) != std::u32string_view::npos;
}

// An integer of at least 1 (a number with a fraction part does not count).
std::optional<std::uint64_t> slot_index(const json::Value& slot) {
    const auto* object = slot.if_object();
    if (object == nullptr) return std::nullopt;
    const auto* index = object->if_contains("index");
    if (index == nullptr) return std::nullopt;
    if (index->is_uint64()) {
        if (index->get_uint64() >= 1) return index->get_uint64();
    } else if (index->is_int64()) {
        if (index->get_int64() >= 1) return static_cast<std::uint64_t>(index->get_int64());
    }
    return std::nullopt;
}

}  // namespace

// The digits are read as a decimal fraction: "5" is filled up to 500 ms, "1234" is cut to 123 and
// an empty text is 0. Other characters are passed over. With exactly three digits, stoi can
// neither fail nor overflow.
std::uint64_t srt_fraction_ms(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9' && digits.size() < 3) digits.push_back(c);
    }
    while (digits.size() < 3) digits.push_back('0');
    return static_cast<std::uint64_t>(std::stoi(digits));
}

// Takes hours:minutes:seconds with a comma or a dot before the fraction, which may be missing:
// "00:00:01,800" gives 1800. Each product and sum is checked, because a wrapped total would look
// like a valid early time.
std::optional<std::uint64_t> parse_srt_time_ms(std::string_view raw) {
    std::string text(trim_unicode(raw));
    std::replace(text.begin(), text.end(), ',', '.');
    const auto parts = split(text, ":");
    if (parts.size() != 3) return std::nullopt;
    const auto hours = read_unsigned(parts[0]);
    const auto minutes = read_unsigned(parts[1]);
    if (!hours || !minutes) return std::nullopt;
    const auto second_pieces = split(parts[2], ".");
    const auto seconds = read_unsigned(second_pieces[0]);
    if (!seconds) return std::nullopt;
    const std::uint64_t millis = second_pieces.size() > 1 ? srt_fraction_ms(second_pieces[1]) : 0;
    // A time past the unsigned range is no valid time.
    std::uint64_t total = 0;
    std::uint64_t part = 0;
    if (__builtin_mul_overflow(*hours, std::uint64_t{3'600'000}, &part) ||
        __builtin_add_overflow(total, part, &total))
        return std::nullopt;
    if (__builtin_mul_overflow(*minutes, std::uint64_t{60'000}, &part) ||
        __builtin_add_overflow(total, part, &total))
        return std::nullopt;
    if (__builtin_mul_overflow(*seconds, std::uint64_t{1'000}, &part) ||
        __builtin_add_overflow(total, part, &total))
        return std::nullopt;
    if (__builtin_add_overflow(total, millis, &total)) return std::nullopt;
    return total;
}

Result<json::Array> parse_srt_cues(std::string_view raw) {
    // CRLF is replaced before the single CR. The other way round each CRLF would become two line
    // feeds, and every line would turn into a block of its own.
    std::string text = replace_all(std::string(raw), "\r\n", "\n");
    std::replace(text.begin(), text.end(), '\r', '\n');
    json::Array cues;
    for (const auto block : split(text, "\n\n")) {
        std::vector<std::string> lines;
        for (const auto line : split(block, "\n")) {
            const auto trimmed = trim_unicode(line);
            if (!trimmed.empty()) lines.emplace_back(trimmed);
        }
        if (lines.empty()) continue;
        // The time line is searched for, so the number line before it may be missing; whatever
        // stands before it is ignored. A block with text but no time line fails the whole file,
        // and so does a time that cannot be read.
        const auto time_line = std::find_if(lines.begin(), lines.end(),
                                            [](const std::string& l) { return l.find("-->") != std::string::npos; });
        if (time_line == lines.end()) return fail("SRT 字幕格式不正确，缺少时间轴。");
        const auto pieces = split(*time_line, "-->");
        const auto start = parse_srt_time_ms(pieces[0]);
        if (!start) return fail("SRT 开始时间解析失败：" + std::string(trim_unicode(pieces[0])));
        const auto end = parse_srt_time_ms(pieces[1]);
        if (!end) return fail("SRT 结束时间解析失败：" + std::string(trim_unicode(pieces[1])));
        std::vector<std::string> text_lines(time_line + 1, lines.end());
        // A cue that does not end after it starts, or has no text, is dropped without an error.
        // The subtraction below relies on this, as the values are unsigned.
        if (*end <= *start || text_lines.empty()) continue;
        // Numbered by the cues kept, not by the numbers in the file, so index and line_id have no
        // gaps after a dropped cue.
        const std::uint64_t index = cues.size() + 1;
        json::Object cue;
        cue["duration_ms"] = *end - *start;
        cue["end_ms"] = *end;
        cue["index"] = index;
        cue["line_id"] = line_id(index);
        json::Array line_values;
        for (const auto& l : text_lines) line_values.emplace_back(l);
        cue["lines"] = std::move(line_values);
        cue["start_ms"] = *start;
        cue["text"] = join_texts(text_lines, " ");
        cues.emplace_back(std::move(cue));
    }
    if (cues.empty()) return fail("SRT 字幕中没有可用字幕。");
    return cues;
}

Result<json::Array> read_srt_cues(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return fail("读取 SRT 字幕失败：" + text.error());
    // Checked before parsing, since the later steps decode the text character by character as
    // UTF-8.
    if (!is_valid_utf8(*text)) return fail("读取 SRT 字幕失败：stream did not contain valid UTF-8");
    return parse_srt_cues(*text);
}

// Changes the cues in place. The position counts every entry, even one that is no object, so the
// sample number matches the place in the array.
void decorate_test_subtitles(const json::Value& analysis, json::Array& cues) {
    const bool secondary = switch_on(analysis, "secondary_subtitle");
    const bool highlight = switch_on(analysis, "subtitle_highlight");
    std::size_t position = 0;
    for (auto& cue : cues) {
        ++position;
        auto* object = cue.if_object();
        if (object == nullptr) continue;
        if (secondary) (*object)["secondary_text"] = "Sample subtitle " + std::to_string(position);
        if (!highlight) continue;
        const auto* text = object->if_contains("text");
        if (text == nullptr || !text->is_string() || text->get_string().empty()) continue;
        // The term is taken inside the longest run of content characters
        // (the first of equal ones): one across a comma or a space is no
        // part of the text and could never be shown.
        const std::string_view s = text->get_string();
        std::vector<std::string> content, run;
        for (std::size_t pos = 0; pos < s.size();) {
            const std::size_t begin = pos;
            const char32_t c = decode_utf8(s, pos);
            if (is_unicode_whitespace(c) || is_subtitle_punctuation(c)) {
                run.clear();
                continue;
            }
            run.emplace_back(s.substr(begin, pos - begin));
            // Strictly longer, so the first of equal runs stays. Entries are whole characters,
            // which keeps the term from being cut inside a UTF-8 sequence.
            if (run.size() > content.size()) content = run;
        }
        const std::size_t w = content.size();
        if (w < 4) continue;
        // The term has at most four characters, is shorter than the run and sits in its middle:
        // for 第一句测试字幕, w is 7, t is 4 and from is 1, which gives 一句测试. A run of four gives its
        // first three.
        const std::size_t t = std::min<std::size_t>(w - 1, 4);
        const std::size_t from = (w - t) / 2;
        std::string term;
        for (std::size_t i = from; i < from + t; ++i) term += content[i];
        json::Array terms;
        terms.emplace_back(term);
        (*object)["highlight_terms"] = std::move(terms);
    }
}

// Here a slot counts as on unless enabled is a literal false, the opposite default of switch_on. A
// blank sample gives nothing.
std::optional<std::string> title_slot_sample_text(const json::Value& slot) {
    const auto* object = slot.if_object();
    if (object == nullptr) return std::nullopt;
    if (const auto* enabled = object->if_contains("enabled"); enabled != nullptr && enabled->is_bool() &&
                                                                !enabled->get_bool())
        return std::nullopt;
    const auto* sample = object->if_contains("sample_text");
    if (sample == nullptr || !sample->is_string()) return std::nullopt;
    std::string text = trim_unicode_copy(sample->get_string());
    if (text.empty()) return std::nullopt;
    return text;
}

// Sample texts of the title slots win and are returned uncut. Without any, the first cue's text is
// used, or the default title when there is no cue text, cut to 18 units; the list therefore has at
// least one entry. first_cue may be null.
std::vector<std::string> test_title_texts(const json::Value& analysis, const json::Value* first_cue,
                                          std::size_t cue_count) {
    std::vector<std::string> titles;
    if (const auto* object = analysis.if_object()) {
        if (const auto* slots = object->if_contains("title_slots"); slots != nullptr && slots->is_array()) {
            for (const auto& slot : slots->get_array()) {
                if (auto text = title_slot_sample_text(slot)) titles.push_back(std::move(*text));
            }
        }
    }
    if (!titles.empty()) return titles;
    std::string title(kDefaultTestTitle);
    if (cue_count > 0 && first_cue != nullptr && first_cue->is_object()) {
        const auto* text = first_cue->get_object().if_contains("text");
        if (text != nullptr && text->is_string()) title = std::string(text->get_string());
    }
    return {fit_visible_text(title, 18)};
}

// Counts in half units: an ASCII character costs one, another character two and whitespace
// nothing. With 2 units, "ab中文" has 4 halves to spend: a, b and 中 use them up, so the result is
// "ab中". The cut stops at the first character that does not fit.
std::string fit_visible_text(std::string_view text, std::size_t units) {
    std::string out;
    std::size_t halves = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t begin = pos;
        const char32_t c = decode_utf8(text, pos);
        const std::size_t cost = is_unicode_whitespace(c) ? 0 : (c < 0x80 ? 1 : 2);
        if (halves + cost > 2 * units) break;
        halves += cost;
        out.append(text.substr(begin, pos - begin));
    }
    static constexpr std::array<std::string_view, 5> kTrailing = {"，", "；", "、", "。", " "};
    // Repeats until a pass removes nothing, as one mark can hide another: "中、 " loses the blank in
    // the first pass and the 、 in the second.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const auto tail : kTrailing) {
            if (out.ends_with(tail)) {
                out.resize(out.size() - tail.size());
                stripped = true;
            }
        }
    }
    return out;
}

// Each run of digits is one number, so "6-12" gives 6 and 12; a minus sign just separates. Zero
// and runs too large for 64 bits are left out.
std::vector<std::uint64_t> positive_integers_in(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] < '0' || text[pos] > '9') {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, value);
        if (ec == std::errc() && value > 0) numbers.push_back(value);
    }
    return numbers;
}

// Works out a length range from lo to hi, then fills it with stock text. Without a hint or an
// original text the range is 6 to 12. With just an original text it is from nine tenths of that
// length up to the full length.
std::optional<json::Object> sample_text_for_text_slot(const json::Value& slot) {
    const auto index = slot_index(slot);
    if (!index) return std::nullopt;
    const auto& object = slot.get_object();
    std::size_t n = 0;
    if (const auto* original = object.if_contains("original_text"); original != nullptr && original->is_string())
        n = visible_text_length(original->get_string());
    std::uint64_t lo = 6;
    std::uint64_t hi = 12;
    std::vector<std::uint64_t> suggested;
    if (const auto* suggest = object.if_contains("suggest_chars"); suggest != nullptr && suggest->is_string())
        suggested = positive_integers_in(suggest->get_string());
    const std::uint64_t ninety = std::max<std::uint64_t>(n * 9 / 10, 1);
    // The hint's first two numbers are the range, in either order, and one number serves as both
    // ends. The original length n then narrows it: a hint of 8 to 12 with n = 10 gives hi = 10 and
    // lo = max(8, 9) = 9.
    if (!suggested.empty()) {
        const std::uint64_t a = suggested[0];
        const std::uint64_t b = suggested.size() > 1 ? suggested[1] : a;
        lo = std::min(a, b);
        hi = std::max(a, b);
        if (n > 0) {
            hi = std::min<std::uint64_t>(hi, n);
            lo = std::max(lo, ninety);
        }
        // Narrowing can push lo above hi: a hint of 20 with n = 10 leaves lo at 20 and hi at 10,
        // and this brings lo back to 10. Both ends stay at least 1.
        lo = std::max<std::uint64_t>(std::min(lo, hi), 1);
        hi = std::max<std::uint64_t>(hi, 1);
    } else if (n > 0) {
        lo = ninety;
        hi = n;
    }
    std::string sample;
    bool done = false;
    if (hi <= 18) {
        // slot_index gives at least 1, so the subtraction cannot wrap; slot 11 gets the first
        // sentence again.
        const auto sentence = kShortSentences[(*index - 1) % kShortSentences.size()];
        if (visible_text_length(sentence) >= lo) {
            sample = fit_visible_text(sentence, hi);
            done = true;
        }
    }
    if (!done) {
        std::string text;
        std::size_t next = (*index - 1) % kLongSentences.size();
        // Sentences are joined until the text reaches hi. The limit of 25 bounds the work when the
        // hint asks for a huge length; the sample is then shorter than asked.
        for (int appended = 0; appended < 25 && visible_text_length(text) < hi; ++appended) {
            if (!text.empty()) text += "，";
            text += kLongSentences[next];
            next = (next + 1) % kLongSentences.size();
        }
        sample = fit_visible_text(text, hi);
    }
    json::Object replacement;
    replacement["slot_index"] = *index;
    replacement["text"] = sample;
    return replacement;
}

// Files go round by position, not by slot index: with two files, positions 0 to 3 get the first,
// second, first and second. The check for an empty list also keeps the remainder from dividing by
// zero.
std::optional<json::Object> media_replacement_for_slot(const std::vector<std::filesystem::path>& materials,
                                                       std::size_t position, const json::Value& slot) {
    const auto index = slot_index(slot);
    if (!index || materials.empty()) return std::nullopt;
    json::Object replacement;
    replacement["file_path"] = display_path(materials[position % materials.size()]);
    replacement["slot_index"] = *index;
    return replacement;
}

}  // namespace tarvo::template_test
