// decode::YamlInput: an Input over one YAML document (yaml::Document).
//
// Scalars: a quoted or block scalar is a string; a plain one resolves by the YAML 1.2 core schema
// (a tag of "tag:yaml.org,2002:str" keeps it text). A text field takes any scalar by its text.
// An empty plain scalar is `empty_plain`. Keys are scalars taken by their text; a mapping or
// sequence as a key fails with invalid type. Aliases are followed: they count towards the depth
// limit of 128, and what they expand counts towards two budgets past which reading fails with
// "repetition limit exceeded": nodes (100 times the document's own node count, at least 10,000)
// and bytes of scalar text (100 times the size of the text the document was read from, at least
// 1 MiB). So an alias bomb is refused at once, whether it repeats many small nodes or one large
// scalar, and what reading makes stays proportional to its input. Errors are located at the
// node's mark (a mapping's own mark for what is checked after it ends) and category Data; when
// reading reaches the point where the parser failed, the parser's message is the error
// (category Syntax).
#pragma once

#include <cstdint>
#include <vector>

#include "base/decode/input.hpp"
#include "base/yaml/reader.hpp"

namespace kelvane::decode {

class YamlInput final : public Input {
public:
    explicit YamlInput(const yaml::Document& doc);

    Source source() const override { return Source::Yaml; }
    Dialect dialect() const override { return Dialect::Yaml; }
    Result<Kind> peek() override;
    bool empty_plain() override;
    std::string_view tag() override;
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
    static constexpr std::uint32_t none = 0xFFFFFFFFu;
    struct Frame {
        std::uint32_t node;
        std::uint32_t next;
        std::uint32_t end;
    };
    Result<std::uint32_t> resolve(std::uint32_t index);
    Result<std::uint32_t> current();
    Error syntax_error() const;
    Result<void> open();
    // At the end of the innermost container: leaves it (true), or fails if it was cut short.
    Result<bool> leave_if_done();
    yaml::Resolved scalar_value(const yaml::Node& n) const;
    Result<json::Value> value_at(std::uint32_t index, std::size_t depth);

    const yaml::Document& doc_;
    std::uint32_t current_ = 0;
    std::vector<Frame> frames_;
    yaml::Mark last_;
    // text_before_[i]: bytes of scalar text in nodes[0, i), so a subtree's is one difference.
    std::vector<std::uint64_t> text_before_;
    std::uint64_t expanded_ = 0;
    std::uint64_t budget_;
    std::uint64_t expanded_bytes_ = 0;
    std::uint64_t byte_budget_;
};

}  // namespace kelvane::decode
