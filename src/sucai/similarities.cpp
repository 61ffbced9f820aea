#include "sucai/similarities.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "sucai/parallel_work.h"
#include "sucai/storage.h"
#include "sucai/vector_text.h"

namespace tarvo::sucai {

// A cosine taken from the float copies (unit-length floats, summed in
// kLanes float lanes) lies within this of the exact one: each lane adds
// dimension / kLanes products of two unit vectors, each rounding step within
// 2^-24 of the sum so far, and the copies themselves lie within 2^-24 of the
// vectors' directions. Answers are only taken from a float cosine where this
// margin cannot change them; elsewhere the stored text decides.
double float_slack(std::size_t dimension) {
    const auto lane_terms = static_cast<double>((dimension + kLanes - 1) / kLanes);
    return (lane_terms + 8) * 2 * std::ldexp(1.0, -24);
}
namespace {

// The exact values of the few vectors whose float cosine left an answer
// open, as a search asks for them again and again, kept for one database
// file (another file's search starts them anew). An entry is served only for
// the row content it was read from.
class ExactCache {
public:
    std::shared_ptr<const ExactVector> find(const std::string& file, std::string_view row_id, std::uint64_t content) {
        std::shared_lock lock(mutex_);
        if (file != file_) return nullptr;
        auto it = map_.find(row_id);
        return it == map_.end() || it->second.first != content ? nullptr : it->second.second;
    }
    void put(const std::string& file, const std::string& row_id, std::uint64_t content,
             std::shared_ptr<const ExactVector> values) {
        std::lock_guard lock(mutex_);
        if (file != file_ || doubles_ + values->values.size() > kMaxDoubles) {
            map_.clear();
            doubles_ = 0;
            file_ = file;
        }
        doubles_ += values->values.size();
        map_[row_id] = {content, std::move(values)};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
        doubles_ = 0;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    static constexpr std::size_t kMaxDoubles = std::size_t{2} << 20;  // 16 MiB
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::shared_mutex mutex_;  // many a search's threads look at once
    std::string file_;
    std::unordered_map<std::string, std::pair<std::uint64_t, std::shared_ptr<const ExactVector>>, Hash,
                       std::equal_to<>>
        map_;
    std::size_t doubles_ = 0;
};

ExactCache& exact_cache() {
    static ExactCache cache;
    return cache;
}

// The dot product of two rows of `stride` floats (a multiple of kLanes), in
// kLanes float lanes added up in double at the end (pairwise: the roundings
// of a double sum of a unit vector's products lie far below the slack in any
// order); the lanes let the compiler use its widest vectors, chosen when the
// program starts where it can. The lanes are vector values, not an array: an
// array of them went through memory at every step, and the scan waited on
// its own stores.
using FloatLanes = float __attribute__((vector_size(32)));
constexpr std::size_t kPerLanes = sizeof(FloatLanes) / sizeof(float);
static_assert(kLanes == 4 * kPerLanes);

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
double unit_dot(const float* q, const float* v, std::size_t stride) {
    FloatLanes l0{}, l1{}, l2{}, l3{};
    auto add = [](FloatLanes& lanes, const float* a, const float* b) {
        FloatLanes x, y;  // rows need not lie on a vector's alignment
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        lanes += x * y;
    };
    for (std::size_t k = 0; k < stride; k += kLanes) {
        add(l0, q + k, v + k);
        add(l1, q + k + kPerLanes, v + k + kPerLanes);
        add(l2, q + k + 2 * kPerLanes, v + k + 2 * kPerLanes);
        add(l3, q + k + 3 * kPerLanes, v + k + 3 * kPerLanes);
    }
    using DoubleLanes = double __attribute__((vector_size(32)));
    auto wide = [](const FloatLanes& l, DoubleLanes& lo, DoubleLanes& hi) {
        lo = DoubleLanes{l[0], l[1], l[2], l[3]};
        hi = DoubleLanes{l[4], l[5], l[6], l[7]};
    };
    DoubleLanes a, b, c, d, e, f, g, h;
    wide(l0, a, b);
    wide(l1, c, d);
    wide(l2, e, f);
    wide(l3, g, h);
    const DoubleLanes t = ((a + b) + (c + d)) + ((e + f) + (g + h));
    return (t[0] + t[1]) + (t[2] + t[3]);
}

// `meanwhile` runs on this thread while the others stream the vectors.
std::vector<double> group_dots(const std::vector<float>& q, const VectorGroup& g,
                               const std::function<void()>& meanwhile) {
    std::vector<double> dots(g.rows);
    // Pieces of at most about a mebibyte of floats, and a few for each
    // thread of a small set: a thread held up on a busy machine holds up no
    // more than its piece.
    const std::size_t most_rows = std::max<std::size_t>(1, (std::size_t{1} << 18) / std::max<std::size_t>(g.stride, 1));
    const std::size_t piece_rows = std::clamp<std::size_t>(g.rows / (2 * (decode_threads() + 1)), 1, most_rows);
    auto chunk = [&](std::size_t c) {
        const std::size_t end = std::min(g.rows, (c + 1) * piece_rows);
        for (std::size_t i = c * piece_rows; i < end; ++i) dots[i] = unit_dot(q.data(), g.row(i), g.stride);
    };
    // Large sets are split over the threads; small ones stay on this one.
    // Sets that the processor's caches can hold between searches go to the
    // crew, whose helpers keep to their shares. Larger ones stream past in
    // order either way: they go to the crew while its helpers are awake from
    // the search before (the pool's threads are woken one by one), else to
    // the pool, whose threads a first search has just had decoding. A scan
    // while another search has the crew goes to the pool.
    const std::size_t pieces = (g.rows + piece_rows - 1) / piece_rows;
    const std::size_t floats = g.rows * g.stride;
    auto& crew = ScanCrew::get();
    if (floats < (std::size_t{1} << 19) || pieces < 2) {
        for (std::size_t c = 0; c < pieces; ++c) chunk(c);
        meanwhile();
    } else if ((floats > (std::size_t{1} << 24) && !crew.awake()) || !crew.run(pieces, chunk, meanwhile)) {
        ParallelWork scan(pieces, chunk);
        meanwhile();
        scan.finish();
    }
    return dots;
}

}  // namespace

template <class VectorOf>
Status Similarities::resolve_by(std::uint32_t slot, VectorOf&& vector_of) {
    if (state_[slot] == kExact || state_[slot] == kNone) return {};
    std::optional<double> best;
    TRY(for_each_row_of(slot, [&](const VectorGroup& g, std::uint32_t row) -> Status {
        const auto values = TRY(vector_of(g, row));
        const ExactVector* one = values.get();
        std::optional<double> sim;
        exact_cosines(q_, q_norm_sq_, &one, 1, &sim);
        if (sim) best = best ? std::max(*best, *sim) : *sim;
        return {};
    }));
    settle(slot, best);
    return {};
}

void Similarities::settle(std::uint32_t slot, std::optional<double> best) {
    auto it = std::lower_bound(set_.text_vectors.begin(), set_.text_vectors.end(), slot,
                               [](const TextVector& e, std::uint32_t s) { return e.slot < s; });
    for (; it != set_.text_vectors.end() && it->slot == slot; ++it) {
        if (auto sim = cosine_similarity(q_, it->values)) best = best ? std::max(*best, *sim) : *sim;
    }
    if (!best) {
        state_[slot] = kNone;
        return;
    }
    sim_[slot] = *best;
    state_[slot] = kExact;
}

Status Similarities::resolve(std::uint32_t slot) {
    return resolve_by(slot, [&](const VectorGroup& g, std::uint32_t row) {
        return stored_vector(g.row_id[row], g.content[row]);
    });
}

Status Similarities::scan(const std::function<void()>& meanwhile) {
    if (!q_norm_sq_ || !(*q_norm_sq_ > 0)) return {};
    const double qn = *q_norm_sq_;
    // Far from the ends of the double range, the float copies give the
    // cosine within the slack; beyond them only the texts do.
    const bool floats = qn >= kFloatCopyMinNormSq && qn <= kFloatCopyMaxNormSq;
    const auto dimension = static_cast<std::int64_t>(q_.size());
    for (const auto& g : set_.groups) {
        if (g.dimension != dimension) continue;
        std::vector<double> dots;
        if (floats) {
            std::vector<float> qf(g.stride, 0.0f);
            const double norm = std::sqrt(qn);
            for (std::size_t k = 0; k < q_.size(); ++k) qf[k] = static_cast<float>(q_[k] / norm);
            dots = group_dots(qf, g, meanwhile);
        }
        for (std::size_t i = 0; i < g.rows; ++i) {
            if (g.slot[i] == kUnusable) continue;
            any_ = true;
            if (g.slot[i] == kNoSlot) continue;
            merge(g.slot[i], floats ? std::clamp(dots[i], -1.0, 1.0) : 0.0, floats ? kApprox : kPending);
        }
    }
    for (const auto& e : set_.text_vectors) {
        const auto sim = cosine_similarity(q_, e.values);
        if (!sim) continue;
        any_ = true;
        if (e.slot != kNoSlot) merge(e.slot, *sim, kExact);
    }
    for (std::size_t s = 0; s < state_.size(); ++s) {
        if (state_[s] == kPending) TRY(resolve(static_cast<std::uint32_t>(s)));
    }
    return {};
}

Result<std::string> Similarities::stored_text(const std::string& row_id) {
    if (!vector_stmt_) {
        auto stmt = db_.prepare("SELECT embedding_json FROM material_embeddings WHERE id = ?1");
        if (!stmt) return fail("读取素材智能索引失败：" + stmt.error());
        vector_stmt_.emplace(std::move(*stmt));
    }
    TRY(vector_stmt_->reset());
    TRY(vector_stmt_->bind(1, row_id));
    if (TRY(vector_stmt_->step()) != sqlite::Step::row) return fail("读取素材智能索引失败：素材向量已变化");
    return text_at(*vector_stmt_, 0, "embedding_json");
}

Result<std::shared_ptr<const ExactVector>> Similarities::stored_vector(const std::string& row_id, std::uint64_t content) {
    if (auto hit = exact_cache().find(file_, row_id, content)) return hit;
    auto values = parse_vector_text(TRY(stored_text(row_id)));
    if (!values) return fail("读取素材智能索引失败：素材向量已变化");
    auto shared = std::make_shared<const ExactVector>(std::move(*values));
    exact_cache().put(file_, row_id, content, shared);
    return shared;
}

namespace {
// work(0) … work(count - 1), side by side on the crew where there are a few
// (the pool while another search has the crew), else on this thread.
// `work` must not throw.
void side_by_side(std::size_t count, const std::function<void(std::size_t)>& work) {
    if (count < 4) {
        for (std::size_t i = 0; i < count; ++i) work(i);
    } else if (!ScanCrew::get().run(count, work, [] {})) {
        ParallelWork pieces(count, work);
        pieces.finish();
    }
}
}  // namespace

Status Similarities::prefetch(const std::vector<std::uint32_t>& slots) {
    // Well within what the exact cache keeps, so none is dropped before its use.
    constexpr std::size_t kMostRows = 512;
    std::vector<std::uint32_t> open;
    for (const std::uint32_t slot : slots) {
        if (state_[slot] != kExact && state_[slot] != kNone) open.push_back(slot);
    }
    // Each open slot's rows, one after another in the order of
    // for_each_row_of: first how many each has, then the rows with their
    // kept vectors. Side by side where there are many: the hundreds of ties
    // at the top of a large set each wait on the memory. Nothing is
    // allocated there.
    struct Row {
        const VectorGroup* group = nullptr;
        std::uint32_t row = 0;
        std::shared_ptr<const ExactVector> values;
        std::optional<double> cosine;
    };
    constexpr std::size_t kSlotsPerPiece = 16;
    auto by_slots = [&](auto&& each_slot) {
        side_by_side((open.size() + kSlotsPerPiece - 1) / kSlotsPerPiece, [&](std::size_t p) {
            for (std::size_t i = p * kSlotsPerPiece; i < std::min(open.size(), (p + 1) * kSlotsPerPiece); ++i) each_slot(i);
        });
    };
    std::vector<std::size_t> first(open.size() + 1, 0);
    by_slots([&](std::size_t i) {
        (void)for_each_row_of(open[i], [&](const VectorGroup&, std::uint32_t) -> Status {
            ++first[i + 1];
            return {};
        });
    });
    for (std::size_t i = 0; i < open.size(); ++i) first[i + 1] += first[i];
    std::vector<Row> rows(first.back());
    by_slots([&](std::size_t i) {
        std::size_t k = first[i];
        (void)for_each_row_of(open[i], [&](const VectorGroup& g, std::uint32_t row) -> Status {
            rows[k++] = {&g, row, exact_cache().find(file_, g.row_id[row], g.content[row]), std::nullopt};
            return {};
        });
    });
    // The vectors not kept: their texts one after another, their numbers
    // side by side.
    struct Fetched {
        Row* row;
        std::string text;
    };
    std::vector<Fetched> fetched;
    for (Row& r : rows) {
        if (r.values || fetched.size() == kMostRows) continue;
        auto text = stored_text(r.group->row_id[r.row]);
        if (!text) return {};  // resolve meets it again and says so
        fetched.push_back({&r, std::move(*text)});
    }
    if (!fetched.empty()) {
        ParallelWork parsing(fetched.size(), [&](std::size_t i) {
            if (auto values = parse_vector_text(fetched[i].text)) {
                fetched[i].row->values = std::make_shared<const ExactVector>(std::move(*values));
            }
        });
        parsing.finish();
        for (const auto& f : fetched) {
            const Row& r = *f.row;
            if (r.values) exact_cache().put(file_, r.group->row_id[r.row], r.group->content[r.row], r.values);
        }
    }
    // The cosines of every row at hand, four at a time, in pieces side by side.
    std::vector<std::size_t> at_hand;
    std::vector<const ExactVector*> vectors;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (!rows[k].values) continue;
        at_hand.push_back(k);
        vectors.push_back(rows[k].values.get());
    }
    std::vector<std::optional<double>> cosines(vectors.size());
    constexpr std::size_t kRowsPerPiece = 32;
    side_by_side((vectors.size() + kRowsPerPiece - 1) / kRowsPerPiece, [&](std::size_t p) {
        const std::size_t from = p * kRowsPerPiece;
        exact_cosines(q_, q_norm_sq_, vectors.data() + from, std::min(kRowsPerPiece, vectors.size() - from),
                      cosines.data() + from);
    });
    for (std::size_t j = 0; j < at_hand.size(); ++j) rows[at_hand[j]].cosine = cosines[j];
    // The slots whose vectors were all at hand take their rows' best; the
    // others are left to resolve.
    for (std::size_t i = 0; i < open.size(); ++i) {
        std::optional<double> best;
        bool whole = true;
        for (std::size_t k = first[i]; k < first[i + 1]; ++k) {
            whole = whole && rows[k].values != nullptr;
            if (const auto& c = rows[k].cosine) best = best ? std::max(*best, *c) : *c;
        }
        if (whole) settle(open[i], best);
    }
    return {};
}

void clear_exact_vectors() { exact_cache().clear(); }
std::size_t exact_vector_count() { return exact_cache().size(); }

namespace {
std::optional<double> cosine_of(double dot, double na, double nb) {
    const double d = std::sqrt(na) * std::sqrt(nb);
    if (!(d > 0)) return std::nullopt;
    return std::clamp(dot / d, -1.0, 1.0);
}
}  // namespace

std::optional<double> cosine_similarity(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size() || a.empty()) return std::nullopt;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return std::nullopt;
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return cosine_of(dot, na, nb);
}

std::optional<double> sum_of_squares(const std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    double sum = 0;
    for (const double x : v) {
        if (!std::isfinite(x)) return std::nullopt;
        sum += x * x;
    }
    return sum;
}

ExactVector::ExactVector(std::vector<double> v) : values(std::move(v)), norm_sq(sum_of_squares(values)) {}

void exact_cosines(const std::vector<double>& q, std::optional<double> q_norm_sq, const ExactVector* const* vectors,
                   std::size_t count, std::optional<double>* out) {
    // Each dot product is one sum in the order cosine_similarity adds it up;
    // four of them side by side keep the processor busy while each sum waits
    // on its last addition. A short group repeats its last vector.
    std::size_t usable[4];
    std::size_t n = 0;
    auto flush = [&] {
        if (n == 0) return;
        const double* r[4];
        for (std::size_t j = 0; j < 4; ++j) r[j] = vectors[usable[std::min(j, n - 1)]]->values.data();
        double d0 = 0, d1 = 0, d2 = 0, d3 = 0;
        for (std::size_t k = 0; k < q.size(); ++k) {
            d0 += q[k] * r[0][k];
            d1 += q[k] * r[1][k];
            d2 += q[k] * r[2][k];
            d3 += q[k] * r[3][k];
        }
        const double dots[4] = {d0, d1, d2, d3};
        for (std::size_t j = 0; j < n; ++j) {
            out[usable[j]] = cosine_of(dots[j], *q_norm_sq, *vectors[usable[j]]->norm_sq);
        }
        n = 0;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const ExactVector& v = *vectors[i];
        out[i] = std::nullopt;
        if (!q_norm_sq || !v.norm_sq || v.values.size() != q.size()) continue;
        usable[n++] = i;
        if (n == 4) flush();
    }
    flush();
}

}  // namespace tarvo::sucai
