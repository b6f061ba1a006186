// Reading JSON from another program within a fixed nesting depth.
#include <gtest/gtest.h>

#include <string>

#include "core/json_text.hpp"

namespace {

// arrays(3) is "[[[]]]", nesting 3 deep.
std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// objects(2) is {"k":{"k":1}}, nesting 2 deep.
std::string objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"k":)";
    text += "1";
    return text + std::string(depth, '}');
}

// `count` empty arrays side by side inside one array.
std::string siblings(int count) {
    // siblings(3) is "[[],[],[]]": depth 2 however many siblings there are.
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += i ? ",[]" : "[]";
    return text + "]";
}

// Depth counts only brackets outside strings. In the escaped-backslash case the string closes
// after "\\", so the limit's brackets sit inside the outer one, one level too deep. Unclosed
// brackets still count toward the depth.
TEST(ReceivedJson, NestingIsCountedOutsideStringsOnly) {
    const int limit = orv::kJsonMaxDepth;
    struct Case {
        const char* what;
        std::string text;
        bool within;
    } cases[] = {
        {"arrays at the limit", arrays(limit), true},
        {"arrays one level deeper", arrays(limit + 1), false},
        {"objects at the limit", objects(limit), true},
        {"objects one level deeper", objects(limit + 1), false},
        {"mixed, one level deeper", "{\"a\":" + arrays(limit) + "}", false},
        {"unclosed brackets past the limit", std::string(limit + 1, '['), false},
        {"10 MiB of '['", std::string(10 * 1024 * 1024, '['), false},
        {"brackets inside a string", "[\"" + std::string(1000, '[') + std::string(1000, '{') + "\"]", true},
        {"escaped quote keeps the string open", R"(["\")" + std::string(1000, '[') + "\"]", true},
        {"escaped backslash closes the string", R"(["\\")" + std::string(limit, '[') + "\"", false},
        {"siblings do not add up", siblings(limit * 4), true},
        {"closing brackets come back down", arrays(limit) + arrays(limit), true},
        {"no brackets", "\"text\"", true},
    };
    // Each case is labelled, so a failure names the rule that broke.
    for (const auto& c : cases) EXPECT_EQ(orv::json_nesting_within(c.text), c.within) << c.what;
}

// Too deep and truncated input both come back discarded, while input exactly at the limit parses;
// ordered_json keeps "b" first as written.
TEST(ReceivedJson, TooDeepReadsLikeMalformed) {
    EXPECT_TRUE(orv::parse_received_json(arrays(orv::kJsonMaxDepth + 1)).is_discarded());
    EXPECT_TRUE(orv::parse_received_json("[1,").is_discarded());
    const nlohmann::json at_limit = orv::parse_received_json(objects(orv::kJsonMaxDepth));
    ASSERT_TRUE(at_limit.is_object());
    EXPECT_TRUE(at_limit.contains("k"));
    EXPECT_EQ(orv::parse_received_json<nlohmann::ordered_json>(R"({"b":1,"a":2})").begin().key(), "b");
}

}  // namespace
