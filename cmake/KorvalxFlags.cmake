# SPDX-License-Identifier: Apache-2.0
# Compiler settings shared by every korvaLX target.

# The fisheye mapping must give the same bits with every compiler, optimisation
# level and -march: no contraction of a*b+c into a fused multiply-add, no
# fast-math. Applied to whatever compiles mapping code.
function(korvalx_exact_float target scope)
  if(MSVC)
    target_compile_options(${target} ${scope} /fp:precise /fp:contract-)
  else()
    target_compile_options(${target} ${scope} -ffp-contract=off -fno-fast-math)
  endif()
endfunction()

# Code that crosses the C boundary into the renderer: no exceptions, no RTTI,
# and only the shader's own exports visible.
function(korvalx_plugin_code target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  if(MSVC)
    target_compile_options(${target} PRIVATE /GR- /EHs-c-)
  else()
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  endif()
endfunction()

# The test gates build with KORVALX_WERROR=ON under gcc and clang alike;
# packages' headers come in as system headers and are not ours to fix.
option(KORVALX_WERROR "Treat warnings in korvaLX's own code as errors" OFF)
if(NOT MSVC)
  add_compile_options(-Wall -Wextra -Wpedantic)
  if(KORVALX_WERROR)
    add_compile_options(-Werror)
  endif()
endif()

# KORVALX_SANITIZE: "address;undefined" or "thread". Findings abort the run.
set(KORVALX_SANITIZE "" CACHE STRING "Sanitizers for the whole build (address;undefined, thread)")
if(KORVALX_SANITIZE)
  list(JOIN KORVALX_SANITIZE "," _korvalx_sanitizers)
  add_compile_options(-fsanitize=${_korvalx_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_korvalx_sanitizers} -fno-sanitize-recover=all)
  # clang's check of calls through function pointers compares the types a
  # renderer cannot share with a shader: it calls every lens shader through
  # one pointer type, the parameter block as void*, whatever struct the
  # shader names it (mental ray's own convention). Off for that call alone
  # would need every call site marked; the rest of UBSan stays.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND "undefined" IN_LIST KORVALX_SANITIZE)
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# The fuzz build instruments everything for coverage, so that libFuzzer
# sees the branches of the readers it drives, not only of its targets.
if(KORVALX_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
