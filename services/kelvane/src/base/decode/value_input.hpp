// decode::ValueInput: an Input over a json::Value, used for the leftover entries of a flattened
// record (and for reading any generic value as a typed one).
//
// A string is text and only text; numbers, booleans and null keep their type, so a YAML plain
// 8080 set aside as a leftover is a number here and fails a text field ("a string").
// Every error is located at the `location` given (the end of the enclosing object), with the
// null wording of `dialect`. Nesting of the value is already bounded by the reader that built it.
#pragma once

#include <vector>

#include "base/decode/input.hpp"

namespace kelvane::decode {

class ValueInput final : public Input {
public:
    ValueInput(const json::Value& root, Dialect dialect, Location location)
        : current_(&root), dialect_(dialect), location_(location) {}
    // Entries presented as one mapping, without copying them.
    ValueInput(const json::Object& members, Dialect dialect, Location location)
        : current_(nullptr), root_members_(&members), dialect_(dialect), location_(location) {}

    Source source() const override { return Source::Value; }
    Dialect dialect() const override { return dialect_; }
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

private:
    struct Frame {
        const json::Object* members;  // or
        const json::Array* items;
        std::size_t next;
    };
    const json::Value* take();

    const json::Value* current_;
    const json::Object* root_members_ = nullptr;  // pending root given as entries
    std::vector<Frame> frames_;
    Dialect dialect_;
    Location location_;
};

// {found} wording of a generic value ("integer `5`", "map", "unit value" ...).
std::string describe(const json::Value& v, Dialect dialect);

}  // namespace kelvane::decode
