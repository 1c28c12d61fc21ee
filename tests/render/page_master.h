// SPDX-License-Identifier: Apache-2.0
// The dome master a written preview page (-o NAME.html) holds: its
// element's attributes and PNG, and the page around it.
#ifndef KORVALX_TESTS_RENDER_PAGE_MASTER_H
#define KORVALX_TESTS_RENDER_PAGE_MASTER_H

#include <cstddef>
#include <string>

namespace korvalx::test {

// The master's element as the installed page holds it, empty.
inline const std::string kEmptyMaster =
    R"(<script id="master-data" type="application/octet-stream" data-name="" data-fov=""></script>)";

struct PageMaster {
    bool found = false;
    std::string name, fov; // the attributes as written (HTML references kept)
    std::string png;       // the base64 decoded
    std::string page;      // the page with the element emptied again
};

inline PageMaster page_master(const std::string& html) {
    PageMaster m;
    const std::string open = R"(<script id="master-data" type="application/octet-stream" data-name=")";
    const std::size_t at = html.find(open);
    const std::size_t name_end = at == std::string::npos ? at : html.find('"', at + open.size());
    const std::string fov_open = R"( data-fov=")";
    if (name_end == std::string::npos || html.compare(name_end + 1, fov_open.size(), fov_open) != 0) return m;
    const std::size_t fov_end = html.find("\">", name_end + 1 + fov_open.size());
    const std::size_t close = fov_end == std::string::npos ? fov_end : html.find("</script>", fov_end);
    if (close == std::string::npos) return m;
    m.found = true;
    m.name = html.substr(at + open.size(), name_end - at - open.size());
    m.fov = html.substr(name_end + 1 + fov_open.size(), fov_end - name_end - 1 - fov_open.size());
    unsigned bits = 0;
    int count = 0;
    for (std::size_t i = fov_end + 2; i < close; ++i) {
        const char c = html[i];
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* d = c == '\0' ? nullptr : std::char_traits<char>::find(digits, 64, c);
        if (d == nullptr) continue; // '=' and line breaks
        bits = (bits << 6) | static_cast<unsigned>(d - digits);
        count += 6;
        if (count >= 8) {
            count -= 8;
            m.png += static_cast<char>((bits >> count) & 0xff);
        }
    }
    m.page = html.substr(0, at) + kEmptyMaster + html.substr(close + 9);
    return m;
}

} // namespace korvalx::test

#endif
