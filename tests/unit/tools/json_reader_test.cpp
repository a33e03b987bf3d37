/*
 * Checks the client's JSON reader. json_parse builds a JsonValue tree and fills an error text on
 * failure, and json_member looks a key up in an object. The tests cover every kind of value, a
 * list of malformed texts that must be refused, and the limits on nesting depth and input size.
 * Whole numbers that fit in 64 bits carry an exact count beside the floating-point number, so
 * large counters lose no digits.
 */
#include "tools/client/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zvc::JsonType;
using zvc::JsonValue;

TEST(JsonReader, ReadsEveryKindOfValue) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(zvc::json_parse(
        R"( {"a": [1, -2.5e1, 18446744073709551615, true, false, null],
             "s": "q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "o": {}, "e": []} )",
        &v, &error))
        << error;
    ASSERT_EQ(v.type, JsonType::Object);
    const JsonValue* a = zvc::json_member(v, "a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 6u);
    EXPECT_TRUE(a->items[0].is_count);
    EXPECT_EQ(a->items[0].count, 1u);
    // -2.5e1 is expected to be a number only, not a count, with its value in number.
    EXPECT_FALSE(a->items[1].is_count);
    EXPECT_DOUBLE_EQ(a->items[1].number, -25.0);
    // The largest counter stays exact.
    EXPECT_EQ(a->items[2].count, 18446744073709551615u);
    EXPECT_TRUE(a->items[3].boolean);
    EXPECT_EQ(a->items[4].type, JsonType::Bool);
    EXPECT_EQ(a->items[5].type, JsonType::Null);
    EXPECT_EQ(zvc::json_member(v, "s")->text, "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(zvc::json_member(v, "o")->type, JsonType::Object);
    EXPECT_EQ(zvc::json_member(v, "e")->type, JsonType::Array);
    EXPECT_EQ(zvc::json_member(v, "missing"), nullptr);
    // json_member on an array gives null rather than failing, so a caller need not check the type
    // first.
    EXPECT_EQ(zvc::json_member(*a, "a"), nullptr);  // no object
}

TEST(JsonReader, RefusesMalformedDocuments) {
    // Refused here: lone or mismatched surrogates, unknown or short escapes, a raw tab inside a
    // string, leading zeros, bare dots and signs, truncated literals, and anything after the
    // top-level value.
    const char* bad[] = {
        "",
        "   ",
        "{",
        "{\"a\":1",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "[1,]",
        "[1 2]",
        "{a:1}",
        "{\"a\":1}}",
        "{\"a\":1} x",
        "\"open",
        "\"tab\there\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "01",
        "1.",
        ".5",
        "-",
        "1e",
        "+1",
        "tru",
        "nul",
        "NaN",
    };
    // A refused text must leave the value as Null and a non-empty error, so a caller can never
    // read half a tree.
    for (const char* text : bad) {
        JsonValue v;
        std::string error;
        EXPECT_FALSE(zvc::json_parse(text, &v, &error)) << text;
        EXPECT_NE(error, "") << text;
        EXPECT_EQ(v.type, JsonType::Null) << text;
    }
    JsonValue v;
    std::string error;
    // The string is built with an explicit length of 8, so its trailing NUL is part of the input
    // and counts as content after the object.
    EXPECT_FALSE(zvc::json_parse(std::string("{\"a\":1}\0", 8), &v, &error));
    EXPECT_FALSE(zvc::json_parse("{\"a\" 1}", &v, &error));
    // Byte positions count from zero. In {"a" 1} byte 5 is the 1, where the colon was due.
    EXPECT_EQ(error, "at byte 5: expected ':'");
}

TEST(JsonReader, BoundsDepthAndSize) {
    JsonValue v;
    std::string error;
    // Exactly kJsonMaxDepth nested arrays are accepted, so the limit includes the outermost
    // bracket.
    const std::string deep_ok =
        std::string(zvc::kJsonMaxDepth, '[') + std::string(zvc::kJsonMaxDepth, ']');
    EXPECT_TRUE(zvc::json_parse(deep_ok, &v, &error)) << error;
    // Deeper than that is refused before the stack is at risk, however deep it goes.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(zvc::json_parse(deep, &v, &error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos);
    // The two quotes make the text two bytes longer than kJsonMaxBytes. The error only has to
    // mention the limit, so its exact wording can change.
    std::string big = "\"" + std::string(zvc::kJsonMaxBytes, 'x') + "\"";
    EXPECT_FALSE(zvc::json_parse(big, &v, &error));
    EXPECT_NE(error.find("larger than"), std::string::npos);
    // A number beyond 64 bits is still a number, only not a count.
    ASSERT_TRUE(zvc::json_parse("18446744073709551616", &v, &error));
    EXPECT_FALSE(v.is_count);
}

}  // namespace
