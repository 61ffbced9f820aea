#pragma once
// JSON in tests: a fixture text becomes a value, and a bad fixture fails the
// test that wrote it instead of crashing it.

#include <gtest/gtest.h>

#include <string_view>

#include "app/json.h"

namespace tarvo::testing {

inline json::Value parse_json(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        ADD_FAILURE() << "bad JSON in a test fixture: " << value.error();
        return json::Value();
    }
    return std::move(*value);
}

}  // namespace tarvo::testing
