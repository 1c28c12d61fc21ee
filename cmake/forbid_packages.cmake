# SPDX-License-Identifier: Apache-2.0
# Included before the project when the library is configured alone: the
# library must build with nothing but CMake, Ninja and a compiler, so any
# package lookup is an error here rather than a surprise on a bare machine.
macro(find_package)
  message(FATAL_ERROR "the library alone must not need package ${ARGV0}")
endmacro()
macro(pkg_check_modules)
  message(FATAL_ERROR "the library alone must not need pkg-config modules ${ARGV}")
endmacro()
