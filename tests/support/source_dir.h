#pragma once
// Where the test programs find their fixtures, wherever they are started from.

#include <filesystem>

namespace tarvo::testing {

// The checkout: TARVO_SOURCE_DIR when it is set (to run the programs against
// another checkout), else the one they were built from.
std::filesystem::path source_dir();

// The shared fixtures beside the checkout (../shared/fixtures) and the real
// drafts among them.
std::filesystem::path shared_fixtures_dir();
std::filesystem::path real_drafts_dir();

}  // namespace tarvo::testing
