// Writes the API document, as GET /api/openapi.json serves it, to standard output: the input of
// the document checks beside this file.
#include <iostream>

#include "api/openapi.hpp"

int main() {
    std::cout << kelvane::api::ApiDoc::openapi_json();
    return std::cout.flush() ? 0 : 1;
}
