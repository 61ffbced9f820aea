/*
 * Runs a table of queries through query_value, and so through the lenient decoder for both keys
 * and values.
 */
#include "app/query_string.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(QueryString, DecodesTheLenientWay) {
    struct Case {
        const char* query;
        const char* name;
        // nullopt means that no piece has the key; an empty string means that the key is there
        // without a value.
        std::optional<std::string> value;
    } cases[] = {
        {"path=C%3A%5Cmy+clip.mp4", "path", "C:\\my clip.mp4"},
        {"path=100%", "path", "100%"},
        {"path=%zz%4", "path", "%zz%4"},
        {"path=%e4%b8%ad", "path", "中"},
        {"path=%ff", "path", "\xEF\xBF\xBD"},
        {"p%61th=x", "path", "x"},
        {"a=1&&path", "path", ""},
        {"a=1", "path", std::nullopt},
        {"Path=1", "path", std::nullopt},
        {"path=a=b&path=c", "path", "a=b"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_value(c.query, c.name), c.value) << c.query;
}

}  // namespace
}  // namespace tarvo
