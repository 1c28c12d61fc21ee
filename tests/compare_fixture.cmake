# SPDX-License-Identifier: Apache-2.0
# Fails when GENERATOR's output differs from the committed FIXTURE.
execute_process(COMMAND ${GENERATOR} OUTPUT_VARIABLE generated RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${rc}")
endif()
file(READ ${FIXTURE} committed)
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR "${FIXTURE} is not what this build computes; regenerate it with ${GENERATOR} > ${FIXTURE}")
endif()
