/*
 * Works out both fixture folders from one checkout path, so setting TARVO_SOURCE_DIR moves them
 * together.
 */
#include "support/source_dir.h"

#include <cstdlib>

#ifndef TARVO_TEST_SOURCE_DIR
#error "TARVO_TEST_SOURCE_DIR must name the checkout the tests were built from"
#endif

namespace tarvo::testing {

std::filesystem::path source_dir() {
    const char* given = std::getenv("TARVO_SOURCE_DIR");
    // A variable set to an empty text counts as unset.
    return given != nullptr && *given != '\0' ? std::filesystem::path(given) : std::filesystem::path(TARVO_TEST_SOURCE_DIR);
}

std::filesystem::path shared_fixtures_dir() { return source_dir() / ".." / "shared" / "fixtures"; }

std::filesystem::path real_drafts_dir() { return shared_fixtures_dir() / "real-drafts"; }

}  // namespace tarvo::testing
