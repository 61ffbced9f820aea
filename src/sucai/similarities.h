#pragma once
// The cosine similarities of a semantic search: float scans of a vector set,
// and the exact values where a float cosine leaves an answer open.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/result.h"
#include "app/sqlite.h"
#include "sucai/storage.h"
#include "sucai/vector_set.h"

namespace tarvo::sucai {

// A cosine taken from the float copies lies within this of the exact one.
double float_slack(std::size_t dimension);

// A stored vector as its exact cosines take it: the sum of its squares is
// worked out once, as cosine_similarity works it out.
struct ExactVector {
    explicit ExactVector(std::vector<double> v);
    std::vector<double> values;
    std::optional<double> norm_sq;  // none: empty, or an element that is not finite
};
// The sum of the squares, in order; none for an empty vector or one with an
// element that is not finite.
std::optional<double> sum_of_squares(const std::vector<double>& v);

// cosine_similarity(q, vectors[i]->values) into out[i], to the last bit:
// `q_norm_sq` is sum_of_squares(q). The dot products are taken four at a
// time, each in its own order: a page's hits want several at once.
void exact_cosines(const std::vector<double>& q, std::optional<double> q_norm_sq, const ExactVector* const* vectors,
                   std::size_t count, std::optional<double>* out);

// Forgets the exact vectors kept between searches; how many there are.
void clear_exact_vectors();
std::size_t exact_vector_count();

// The similarity of each candidate: the best of its material's vectors,
// exact or within the float slack.
class Similarities {
public:
    Similarities(sqlite::Database& db, const VectorSet& set, const std::vector<double>& q)
        : db_(db), set_(set), q_(q), slack_(float_slack(q.size())), q_norm_sq_(sum_of_squares(q)),
          sim_(set.candidates->size()), state_(set.candidates->size(), kNone), file_(sucai_db_file_path().string()) {}

    // `meanwhile` runs once, beside the scan where there is one.
    Status compute(const std::function<void()>& meanwhile) {
        bool ran = false;
        auto once = [&] {
            if (!ran) meanwhile();
            ran = true;
        };
        auto status = scan(once);
        once();
        return status;
    }

    bool any() const { return any_; }
    double slack() const { return slack_; }
    bool has(std::uint32_t slot) const { return state_[slot] != kNone; }
    bool exact(std::uint32_t slot) const { return state_[slot] == kExact; }
    double value(std::uint32_t slot) const { return sim_[slot]; }

    // Replaces the value within the slack by the exact one.
    Status resolve(std::uint32_t slot);
    // Reads the stored vectors that resolving these slots will need, the
    // texts one after another and their numbers side by side, so that many
    // ties at the top of a first search (equal vectors) do not each wait for
    // a parse of their own, then resolves the slots whose vectors it holds,
    // side by side. What could not be read here is read by resolve, and
    // fails there.
    Status prefetch(const std::vector<std::uint32_t>& slots);

private:
    enum State : std::uint8_t { kNone, kApprox, kPending, kExact };

    Status scan(const std::function<void()>& meanwhile);
    // resolve() with the stored vectors `vector_of(group, row)` gives, row
    // after row in the order of for_each_row_of.
    template <class VectorOf>
    Status resolve_by(std::uint32_t slot, VectorOf&& vector_of);

    void merge(std::uint32_t slot, double sim, State state) {
        auto& s = state_[slot];
        if (s == kNone) {
            sim_[slot] = sim;
            s = state;
            return;
        }
        if (s == kPending || state == kPending) {
            s = kPending;
            return;
        }
        sim_[slot] = std::max(sim_[slot], sim);
        if (state != kExact) s = kApprox;
    }

    // Calls `each(group, row)` for every float row of the slot's material in
    // the query's dimension; stops at the first failure and gives it.
    template <class Each>
    Status for_each_row_of(std::uint32_t slot, Each&& each) const {
        for (const auto& g : set_.groups) {
            if (g.dimension != static_cast<std::int64_t>(q_.size())) continue;
            auto it = std::lower_bound(g.by_slot.begin(), g.by_slot.end(), std::pair{slot, std::uint32_t{0}});
            for (; it != g.by_slot.end() && it->first == slot; ++it) TRY(each(g, it->second));
        }
        return {};
    }
    Result<std::shared_ptr<const ExactVector>> stored_vector(const std::string& row_id, std::uint64_t content);
    // The slot's exact value from the best of its rows' cosines (none: no
    // row had one) and those of its vectors without a float copy.
    void settle(std::uint32_t slot, std::optional<double> best);
    Result<std::string> stored_text(const std::string& row_id);

    sqlite::Database& db_;
    const VectorSet& set_;
    const std::vector<double>& q_;
    double slack_;
    std::optional<double> q_norm_sq_;
    std::optional<sqlite::Statement> vector_stmt_;
    bool any_ = false;
    std::vector<double> sim_;
    std::vector<State> state_;
    std::string file_;  // the database file the exact vectors are kept for
};
}  // namespace tarvo::sucai
