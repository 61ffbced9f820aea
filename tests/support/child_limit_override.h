#pragma once
// Lowers one kind of child's time limit for the life of a test, so a hung fake
// is killed in a fraction of a second instead of minutes. Test code only.

#include <chrono>

#include "platform/child_limits.h"

namespace tarvo::testing {

class ScopedChildLimit {
public:
    ScopedChildLimit(platform::ChildWork work, std::chrono::milliseconds limit) : work_(work) {
        platform::detail::set_child_limit_for_testing(work_, limit);
    }
    ~ScopedChildLimit() { platform::detail::set_child_limit_for_testing(work_, std::nullopt); }
    ScopedChildLimit(const ScopedChildLimit&) = delete;
    ScopedChildLimit& operator=(const ScopedChildLimit&) = delete;

private:
    platform::ChildWork work_;
};

}  // namespace tarvo::testing
