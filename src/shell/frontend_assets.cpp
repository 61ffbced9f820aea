/*
 * Finds an asset by its exact key with a binary search, which needs the table sorted by key.
 */
#include "shell/frontend_assets.h"

#include <algorithm>

namespace tarvo::shell {

const FrontendAssetEntry* find_frontend_asset(std::string_view key) {
    const auto table = frontend_assets();
    const auto it = std::lower_bound(table.begin(), table.end(), key,
                                     [](const FrontendAssetEntry& e, std::string_view k) { return e.key < k; });
    // The search stops at the first key not below the requested one, which may be a different key.
    if (it == table.end() || it->key != key) return nullptr;
    return &*it;
}

}  // namespace tarvo::shell
