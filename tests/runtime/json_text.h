// JSON documents written inline in tests, parsed with the reader settings of the configuration
// file (comments allowed).
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

namespace testjson {

// The parsed document; a parse failure fails the current test (and yields null).
inline Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

}  // namespace testjson
