// The exact cosines of a page's hits, taken several at once, against the one
// cosine every answer is defined by.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sucai/search.h"
#include "sucai/similarities.h"

namespace tarvo::sucai {
namespace {

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN cosine equal itself, which == on
// doubles would not; "none" matches no number's digits.
std::string bits_of(const std::optional<double>& v) {
    return v ? std::to_string(std::bit_cast<std::uint64_t>(*v)) : "none";
}

TEST(SucaiExactCosines, EqualCosineSimilarityToTheLastBit) {
    // The fixed seed gives the same numbers on every run, so a failure can be repeated.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> unit(-1, 1);
    auto random = [&](std::size_t n, double scale) {
        std::vector<double> v(n);
        for (auto& x : v) x = unit(gen) * scale;
        return v;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::size_t dim : {1, 3, 16, 1023, 1024}) {
        std::vector<std::vector<double>> rows;
        for (int i = 0; i < 9; ++i) rows.push_back(random(dim, 1));  // groups of four and a short group
        // With a query of the same scale, dot product and norms overflow and the quotient can be
        // NaN.
        rows.push_back(random(dim, 1e200));   // squares beyond the double range
        // Squares near 1e-400 round to zero, so the norm is 0 and there is no cosine.
        rows.push_back(random(dim, 1e-200));  // squares below it
        rows.push_back(std::vector<double>(dim, 0.0));
        rows.push_back(random(dim + 1, 1));
        rows.push_back({});
        for (const double odd : {inf, -inf, nan}) {
            rows.push_back(random(dim, 1));
            // Dimension 1 puts it at index 0, 1023 at 511.
            rows.back()[dim / 2] = odd;
        }
        // {nan} has the rows' length only at dimension 1; elsewhere cosine_similarity already
        // stops at the lengths.
        const std::vector<std::vector<double>> queries = {random(dim, 1), random(dim, 1e-3), random(dim, 1e200),
                                                          std::vector<double>(dim, 0.0), {}, {nan}};
        for (const auto& q : queries) {
            std::vector<ExactVector> exact;
            for (const auto& r : rows) exact.emplace_back(r);
            // Pointers are taken only once `exact` is full, since its growth moves the elements.
            std::vector<const ExactVector*> pointers;
            for (const auto& e : exact) pointers.push_back(&e);
            // 2.0 lies outside the clamped range, so an entry left unwritten fails the comparison.
            std::vector<std::optional<double>> out(pointers.size(), 2.0);
            exact_cosines(q, sum_of_squares(q), pointers.data(), pointers.size(), out.data());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(bits_of(out[i]), bits_of(cosine_similarity(q, rows[i])))
                    << "dimension " << dim << ", query of " << q.size() << ", row " << i;
            }
        }
    }
}

}  // namespace
}  // namespace tarvo::sucai
