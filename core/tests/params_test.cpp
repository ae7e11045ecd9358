/*
 * Checks how the id, string and optional-string readers separate usable values from bad ones. Each
 * hands back a result holding either the value or an invalid_params error, and the optional reader
 * turns both null and absence into an empty optional.
 */
#include "printers.hpp"

#include <korvan/core/params.hpp>

#include <gtest/gtest.h>

namespace korvan::core {
namespace {

TEST(ParamsTest, ReadsIdsStringsAndOptionalStrings) {
    const std::string longest(128, 'Z');
    const Json params{{"id", longest}, {"empty", ""}, {"null", nullptr}, {"number", 3}};
    EXPECT_EQ(required_id_param(params, "id").value(), longest);
    EXPECT_EQ(required_string_param(params, "empty").value(), "");
    // An empty string counts as present, so this is an optional that holds "", not nullopt.
    EXPECT_EQ(optional_string_param(params, "empty").value(), std::optional<std::string_view>(""));
    EXPECT_EQ(optional_string_param(params, "null").value(), std::nullopt);
    EXPECT_EQ(optional_string_param(params, "absent").value(), std::nullopt);
    EXPECT_EQ(optional_string_param(params, "number").error(),
              CoreErr("invalid_params", "number must be a string"));

    const CoreErr bad_id("invalid_params", "id is required and must match [A-Za-z0-9_-]{1,128}");
    // The first value is 129 characters, one over the limit. The last is a letter outside ASCII,
    // written as its two UTF-8 bytes.
    for (const Json& value : {Json(longest + "Z"), Json("a.b"), Json("a b"), Json(""),
                              Json(nullptr), Json(7), Json("\xc3\xa9")}) {
        EXPECT_EQ(required_id_param(Json{{"id", value}}, "id").error(), bad_id) << value.dump();
    }
    EXPECT_EQ(required_id_param(Json::array(), "id").error(),
              CoreErr("invalid_params", "params must be an object"));
    // Unlike the id reader, the string reader reports a non-object as a missing parameter.
    EXPECT_EQ(required_string_param(Json::array(), "name").error(),
              CoreErr("invalid_params", "name is required and must be a string"));
    EXPECT_EQ(required_string_param(params, "number").error(),
              CoreErr("invalid_params", "number is required and must be a string"));
}

} // namespace
} // namespace korvan::core
