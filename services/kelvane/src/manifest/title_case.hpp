// The default display label of a service: its map key in title case.
//
//   title_case("my-service") == "My Service";  title_case("APIServer") == "Api Server";
//   title_case("node2") == "Node 2";            title_case("web_ui") == "Web Ui";
//
// The key is read one grapheme cluster at a time. "_", "-" and " " separate words and are
// dropped; a word also ends between lower and upper case, between a letter and a digit (either
// way), and between two upper-case letters followed by a lower-case one. Each word is written with
// its first character in upper case and the rest in lower case (full Unicode case mapping, ICU),
// and the words are joined by single blanks. Empty words are dropped; an empty key gives "".
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::manifest {

std::string title_case(std::string_view key);

}  // namespace kelvane::manifest
