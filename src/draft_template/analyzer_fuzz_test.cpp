// Mutated drafts saved by the editor: whatever the analysis meets, it answers
// an error text or a manifest that passes its own check, since a manifest
// that fails it can never be saved by the editor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/fs.h"
#include "draft_template/analyzer.h"
#include "draft_template/validation.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"
#include "support/template_draft_fixtures.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

fs::path shared_fixtures_dir() {
    return testing::shared_fixtures_dir();
}

// Walks both fixture folders and gives the drafts in path order. A folder that can't be opened
// sets `ec`, which ends its loop without a failure, so the caller must check that enough drafts
// came back.
std::vector<fs::path> corpus() {
    std::vector<fs::path> drafts;
    for (const char* folder : {"real-drafts", "draft-folder"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(shared_fixtures_dir() / folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!it->is_regular_file() || it->path().extension() != ".json") continue;
            // The timelines: real-drafts holds nothing else, the draft folders hold them beside their side files.
            if (std::string_view(folder) == "draft-folder" && name != "draft_content.json" && name != "draft_info.json") {
                continue;
            }
            drafts.push_back(it->path());
        }
    }
    // Directory order is unspecified, and a draft's index becomes part of its seeds. Without the
    // sort, a seed from a failure message could belong to another draft on the next machine.
    std::sort(drafts.begin(), drafts.end());
    return drafts;
}

// Walks the tree and notes where each kind of mutation can land.
struct Sites {
    // The lists point into the live tree and hold only until its first change: an insert or erase
    // can move or free what they name. They are therefore gathered afresh for each mutation.
    std::vector<Value*> values;  // every value below the root
    std::vector<Object*> objects;
    std::vector<Array*> arrays;
    std::vector<Value*> numbers;
    std::vector<Object*> tracks;     // elements of a `tracks` array
    std::vector<Object*> materials;  // `materials` objects
};

// Goes down the tree with a stack of its own and files each value under every list that fits. An
// element of a `tracks` array that is an object lands in `values`, `objects` and `tracks`, and
// this holds at any depth, so the tracks of nested drafts are found too.
Sites find_sites(Value& root) {
    Sites sites;
    struct Item {
        Value* value;
        std::string_view key;
        bool in_tracks;
    };
    std::vector<Item> stack{{&root, {}, false}};
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        Value* value = item.value;
        // The root stays out so that no mutation replaces the whole draft by a number or a string.
        // As an object it is still listed below and can lose a key.
        if (value != &root) sites.values.push_back(value);
        if (value->is_number()) sites.numbers.push_back(value);
        if (Object* object = value->if_object()) {
            sites.objects.push_back(object);
            if (item.in_tracks) sites.tracks.push_back(object);
            if (item.key == "materials") sites.materials.push_back(object);
            for (auto& member : *object) {
                stack.push_back({&member.value(), std::string_view(member.key().data(), member.key().size()), false});
            }
        } else if (Array* array = value->if_array()) {
            sites.arrays.push_back(array);
            // Elements carry no key of their own. For `"tracks": [[{}]]` the inner array is marked
            // as a track element, but the object inside it is not.
            for (Value& element : *array) stack.push_back({&element, {}, item.key == "tracks"});
        }
    }
    return sites;
}

class Mutator {
public:
    // The seed alone decides the sequence of picks, so a seed and its draft repeat a failing case
    // exactly.
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // One mutation somewhere in the tree; gives what it did.
    std::string mutate(Value& root) {
        // One gathering serves every attempt below, because a mutation that gives nullopt has
        // returned before touching the tree. The first one that changes something also ends the
        // call.
        Sites sites = find_sites(root);
        // A draft may have no place for the picked mutation, such as a track change without
        // tracks. The bound keeps a tree like `{}`, where nothing applies, from looping forever.
        for (int attempt = 0; attempt < 16; ++attempt) {
            switch (pick(9)) {
                case 0:
                    if (auto done = drop_key(sites)) return *done;
                    break;
                case 1:
                    if (auto done = duplicate_element(sites)) return *done;
                    break;
                case 2:
                    if (auto done = retype_value(sites)) return *done;
                    break;
                case 3:
                    if (auto done = number_to_string(sites)) return *done;
                    break;
                case 4:
                    if (auto done = truncate_array(sites)) return *done;
                    break;
                // Two of the nine numbers lead here, so a track type is tried twice as often as
                // each other mutation.
                case 5:
                case 6:
                    if (auto done = change_track_type(sites)) return *done;
                    break;
                case 7:
                    if (auto done = move_material(sites)) return *done;
                    break;
                default:
                    if (auto done = share_material_id(sites)) return *done;
                    break;
            }
        }
        return "nothing";
    }

private:
    // Gives 0 to n - 1. `n` must not be zero, since the remainder would be undefined; the callers
    // rule out empty containers first.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    template <class T>
    T* pick_from(std::vector<T*>& list) {
        return list.empty() ? nullptr : list[pick(list.size())];
    }

    std::optional<std::string> drop_key(Sites& sites) {
        Object* object = pick_from(sites.objects);
        if (object == nullptr || object->empty()) return std::nullopt;
        auto it = object->begin() + static_cast<std::ptrdiff_t>(pick(object->size()));
        // The key is copied before the erase, which frees the member it belongs to.
        std::string key(it->key());
        object->erase(it);
        return "drop " + key;
    }

    std::optional<std::string> duplicate_element(Sites& sites) {
        Array* array = pick_from(sites.arrays);
        if (array == nullptr || array->empty()) return std::nullopt;
        const std::size_t at = pick(array->size());
        // Copied out first, as the insert may move the array's elements. The copy goes in right
        // before its original, which gives two neighbours with the same id where the element has
        // one.
        Value copy = (*array)[at];
        array->insert(array->begin() + static_cast<std::ptrdiff_t>(at), std::move(copy));
        return "duplicate element " + std::to_string(at);
    }

    std::optional<std::string> retype_value(Sites& sites) {
        Value* value = pick_from(sites.values);
        if (value == nullptr) return std::nullopt;
        // Covers each JSON kind, with zero, a negative number and the empty string as edge cases.
        // The pick may equal the present value, and then the draft stays as it was.
        const Value replacements[] = {nullptr, 0, -1, 2.5, "", "x", Object{}, Array{}, true};
        *value = replacements[pick(std::size(replacements))];
        return "retype to " + json::write_compact(*value);
    }

    std::optional<std::string> number_to_string(Sites& sites) {
        Value* value = pick_from(sites.numbers);
        if (value == nullptr) return std::nullopt;
        *value = json::write_compact(*value);
        return "number to " + json::write_compact(*value);
    }

    std::optional<std::string> truncate_array(Sites& sites) {
        Array* array = pick_from(sites.arrays);
        if (array == nullptr || array->empty()) return std::nullopt;
        // The new size is below the old one, so at least one element goes: an array of 3 is left
        // with 0, 1 or 2.
        const std::size_t size = pick(array->size());
        array->resize(size);
        return "truncate to " + std::to_string(size);
    }

    std::optional<std::string> change_track_type(Sites& sites) {
        Object* track = pick_from(sites.tracks);
        if (track == nullptr) return std::nullopt;
        // Besides the usual names there are one in other letters, an empty one, a number and a
        // null, so the type is met both as an unknown word and as no string at all.
        const Value types[] = {"text", "Text", "video", "audio", "sticker", "effect", "filter", "", 7, nullptr};
        (*track)["type"] = types[pick(std::size(types))];
        return "track type " + json::write_compact((*track)["type"]);
    }

    std::optional<std::string> move_material(Sites& sites) {
        Object* materials = pick_from(sites.materials);
        if (materials == nullptr) return std::nullopt;
        std::vector<Array*> buckets;
        for (auto& bucket : *materials) {
            if (Array* array = bucket.value().if_array(); array != nullptr && !array->empty()) buckets.push_back(array);
        }
        Array* from = pick_from(buckets);
        if (from == nullptr) return std::nullopt;
        const char* targets[] = {"texts", "text_templates", "stickers", "effects", "video_effects", "audios",
                                 "videos", "masks", "common_mask", "transitions", "audio_effects", "beats"};
        const char* target = targets[pick(std::size(targets))];
        const std::size_t at = pick(from->size());
        // The material leaves its bucket before the target is looked up. Looking up a missing
        // target adds a key to `materials`, which can move the buckets and leave `from` dangling.
        Value material = (*from)[at];
        from->erase(from->begin() + static_cast<std::ptrdiff_t>(at));
        Value& bucket = (*materials)[target];
        // A target that is missing or no array starts empty, and whatever else stood there is
        // lost. When the target is the bucket the material came from, the material just moves to
        // the end.
        if (!bucket.is_array()) bucket = Array{};
        bucket.as_array().push_back(std::move(material));
        return std::string("move a material to ") + target;
    }

    std::optional<std::string> share_material_id(Sites& sites) {
        Object* materials = pick_from(sites.materials);
        if (materials == nullptr) return std::nullopt;
        std::vector<Object*> with_ids;
        for (auto& bucket : *materials) {
            if (Array* array = bucket.value().if_array()) {
                for (Value& element : *array) {
                    if (Object* object = element.if_object(); object != nullptr && object->contains("id")) {
                        with_ids.push_back(object);
                    }
                }
            }
        }
        // Two ids are needed for a clash. The two picks below may still hit the same object, in
        // which case the step is reported but changes nothing.
        if (with_ids.size() < 2) return std::nullopt;
        Object* from = pick_from(with_ids);
        Object* to = pick_from(with_ids);
        (*to)["id"] = (*from)["id"];
        return "share id " + json::write_compact((*from)["id"]);
    }

    std::mt19937_64 rng_;
};

TEST(AnalyzerFuzz, MutatedEditorDraftsGiveAnErrorOrAManifestThatValidates) {
    const std::vector<fs::path> drafts = corpus();
    // Missing fixture folders give an empty list rather than an error, and the loops would then
    // pass without a single case.
    ASSERT_GE(drafts.size(), 5u);
    testing::TempDataRoot temp;
    const fs::path dir = temp.base() / "tpl";
    constexpr std::size_t kCasesPerDraft = 40;
    std::size_t analysed = 0;
    std::size_t refused = 0;
    for (std::size_t d = 0; d < drafts.size(); ++d) {
        auto text = read_file(drafts[d]);
        ASSERT_TRUE(text) << drafts[d] << ": " << text.error();
        auto original = json::parse(*text);
        ASSERT_TRUE(original) << drafts[d] << ": " << original.error();
        for (std::size_t n = 0; n < kCasesPerDraft; ++n) {
            // With `n` below 40, steps of 1000 keep the seeds of different drafts apart. An offset
            // of 2005 from the base is draft 2, case 5.
            const std::uint64_t seed = 0x7a3d0000u + d * 1000 + n;
            Mutator mutator(seed);
            Value draft = *original;
            std::vector<std::string> done;
            // The base and `d * 1000` are multiples of 4, so this is 1 + n % 4: case 5 gets two
            // mutations, and each draft sees ten cases of every count from one to four.
            const std::size_t count = 1 + seed % 4;
            for (std::size_t i = 0; i < count; ++i) done.push_back(mutator.mutate(draft));
            std::string what = drafts[d].filename().string() + " seed " + std::to_string(seed) + ":";
            for (const std::string& step : done) what += " [" + step + "]";

            testing::write_template_draft(dir, "tpl", draft);
            auto result = analyze_complete_draft_template(dir, "tpl");
            if (!result) {
                EXPECT_FALSE(result.error().empty()) << what;
                ++refused;
                continue;
            }
            ++analysed;
            // Checked before the next case is written, because validation compares the manifest
            // with the draft that lies in the folder now.
            const auto validation = validate_template_manifest(dir, result->manifest);
            EXPECT_TRUE(validation.errors.empty()) << what << "\n" << json::write_compact(validation.to_json());
        }
    }
    // Most mutations leave a draft that still analyses; a fuzz run that only
    // met refusals would check nothing.
    EXPECT_GT(analysed, refused);
}

}  // namespace
}  // namespace tarvo::draft_template
