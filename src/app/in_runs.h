#pragma once
// Work over one long list split into runs side by side: the first run on the
// caller's thread, the others on threads of their own. For walks whose runs
// touch nothing in common and whose finds are put together in the list's
// order afterwards.

#include <cstddef>
#include <future>
#include <type_traits>
#include <vector>

namespace tarvo {

// `run(from, to)` for `runs` parts of [0, count) of near-equal length, in
// order; each part's result, in the same order. Every thread is joined
// before this returns, also when a run throws (the first one's error is
// rethrown then).
template <class Run>
auto in_runs(std::size_t count, std::size_t runs, Run&& run) -> std::vector<std::invoke_result_t<Run&, std::size_t, std::size_t>> {
    using Result = std::invoke_result_t<Run&, std::size_t, std::size_t>;
    const auto bound = [&](std::size_t r) { return count * r / runs; };
    std::vector<std::future<Result>> others;
    for (std::size_t r = 1; r < runs; ++r) {
        others.push_back(std::async(std::launch::async, [&run, from = bound(r), to = bound(r + 1)] { return run(from, to); }));
    }
    std::vector<Result> results;
    results.reserve(runs);
    results.push_back(run(bound(0), bound(1)));
    for (auto& other : others) results.push_back(other.get());
    return results;
}

}  // namespace tarvo
