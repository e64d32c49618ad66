// Lookups into a json::Value that the API document tests share: a member that must be there
// (a test failure, and a null value, when it is not) and an object's keys in their order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace kelvane::api::test {

inline const json::Value& member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    EXPECT_NE(m, nullptr) << key;
    static const json::Value none;
    return m ? *m : none;
}

inline std::vector<std::string> keys(const json::Value& object) {
    std::vector<std::string> out;
    for (const json::Member& m : object.as_object()) out.push_back(m.key);
    return out;
}

}  // namespace kelvane::api::test
