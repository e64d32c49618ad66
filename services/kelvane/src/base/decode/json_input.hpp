// decode::JsonInput: an Input straight over JSON text (json::Reader), no tree in between.
//
// Errors are located at the start of the value, key or bracket they concern (line and column
// computed only when an error is made). Syntax and end-of-input failures of the text keep their
// category; everything the codecs report is Data. Depth is the reader's: 127 levels unless
// given another (an API body: 128).
#pragma once

#include "base/decode/input.hpp"

namespace kelvane::decode {

class JsonInput final : public Input {
public:
    explicit JsonInput(std::string_view text, int depth_limit = json::Reader::max_depth)
        : reader_(text, depth_limit) {}

    Source source() const override { return Source::Json; }
    Dialect dialect() const override { return Dialect::Json; }
    Result<Kind> peek() override;
    Result<void> read_null() override;
    Result<bool> read_bool() override;
    Result<json::Number> read_number() override;
    Result<std::string_view> read_string() override;
    Result<std::string_view> read_text(std::string_view expected) override;
    Result<void> begin_map() override;
    Result<std::optional<std::string_view>> next_key(std::string_view key_expected) override;
    Result<void> begin_seq() override;
    Result<bool> next_element() override;
    Result<void> skip() override;
    Result<json::Value> read_value() override;
    Error error(std::string message) override;

    // Only whitespace may follow the document's value.
    Result<void> finish();
    // Works out line and column of an error made over this text.
    void locate(Error& e) const;

private:
    Error convert(const json::ReadError& e) const;
    Result<json::Value> read_value_at(int depth);

    json::Reader reader_;
    std::string key_buf_;
    std::string value_buf_;
};

}  // namespace kelvane::decode
