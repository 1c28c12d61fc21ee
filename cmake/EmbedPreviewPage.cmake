# SPDX-License-Identifier: Apache-2.0
# Writes OUT, a C++ source holding the dome preview page PAGE as bytes, for
# korvalx-render's -o NAME.html. The page must hold its master's element
# once, empty, as render/io/preview_page.cpp fills it.
# usage: cmake -DPAGE=korvalx-dome.html -DOUT=preview_page_text.cpp -P EmbedPreviewPage.cmake
set(marker [[<script id="master-data" type="application/octet-stream" data-name="" data-fov=""></script>]])
file(READ ${PAGE} text)
string(FIND "${text}" "${marker}" first)
string(FIND "${text}" "${marker}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${PAGE}: needs the master's element exactly once: ${marker}")
endif()
file(READ ${PAGE} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.new "// Generated from ${PAGE} by cmake/EmbedPreviewPage.cmake.\n"
     "#include <cstddef>\n\nnamespace korvalx::render {\n"
     "extern const unsigned char kPreviewPage[];\nextern const std::size_t kPreviewPageSize;\n"
     "const unsigned char kPreviewPage[] = {\n${bytes}\n};\n"
     "const std::size_t kPreviewPageSize = ${size};\n} // namespace korvalx::render\n")
file(RENAME ${OUT}.new ${OUT})
