#include "updater/release.hpp"

#include "base/decode/document.hpp"

namespace tovira::updater {

constexpr auto describe_record(kelvane::decode::Tag<Release>) {
    using namespace kelvane::decode;
    return record<Release>("Release", required("version", &Release::version),
                           optional("notes", &Release::notes),
                           optional("pub_date", &Release::pub_date), required("url", &Release::url),
                           optional("signature", &Release::signature));
}

UpdateResult<Release> parse_release(std::string_view json_text) {
    auto read = kelvane::decode::from_json_text<Release>(json_text);
    if (!read) return UpdateError(read.error().message);
    return std::move(*read);
}

}  // namespace tovira::updater
