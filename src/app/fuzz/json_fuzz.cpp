// Fuzz target of the JSON reader, its document forms and its writer, and of
// the packed form (libFuzzer's entry point; replayed over the corpus by the
// normal build). Every road to a tree must agree with parse() on the same
// text, and what the writer writes must read back as the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/json_packed.h"

namespace {

namespace json = tarvo::json;

void check(bool ok) {
    if (!ok) std::abort();
}

// The same text as parse() reads it: whole, as a document, and in two pieces
// split where the first byte says.
void readers_agree(std::string_view text, std::size_t depth) {
    const auto plain = json::parse(text, depth);
    const auto document = json::parse_document(text, depth);
    json::DocumentBuilder builder(depth);
    const std::size_t split = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1);
    if (builder.add(text.substr(0, split))) builder.add(text.substr(split));
    const auto pieces = std::move(builder).finish();
    check(plain.has_value() == document.has_value() && plain.has_value() == pieces.has_value());
    if (!plain) {
        // The words of the fault may differ inside a token (see parse()).
        check(!plain.error().empty() && !document.error().empty() && !pieces.error().empty());
        check(!json::parse_error_text(plain.error()).empty());
        return;
    }
    check(*plain == document->root() && *plain == pieces->root());
}

void written_reads_back(const json::Value& value) {
    for (const bool pretty : {false, true}) {
        json::WriteOptions options;
        options.pretty = pretty;
        const std::string text = json::write(value, options);
        const auto again = json::parse(text, 100000);
        check(again.has_value());
        // Non-finite numbers are written as null, so the text, not the tree,
        // is what must come back unchanged.
        check(json::write(*again, options) == text);
    }
}

void packed_builds_what_the_text_parses(const json::Value& value) {
    json::Packed packed;
    packed.value(value);
    const json::Value built = std::move(packed).build(json::bj::make_shared_resource<json::bj::monotonic_resource>());
    json::WriteOptions insertion;
    insertion.key_order = json::KeyOrder::insertion;
    const auto through_text = json::parse(json::write(value, insertion), 100000);
    check(through_text.has_value() && built == *through_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    readers_agree(text, json::kDefaultMaxDepth);
    readers_agree(text, 4);
    if (const auto value = json::parse(text)) {
        written_reads_back(*value);
        packed_builds_what_the_text_parses(*value);
    }
    return 0;
}

extern "C" const char* const* tarvo_fuzz_tokens() {
    static const char* const tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud83d\\ude00",
                                         "\\ud800", "\\u0000", "true", "false", "null", "-0", "1e999", "-1e-999",
                                         "18446744073709551616", "9223372036854775808", "-9223372036854775809",
                                         "0.1", "1.0", "\"k\":1,\"k\":2", "\xc3\xa9", "\xed\xa0\x80", "/*", nullptr};
    return tokens;
}
