# torv_sign(TARGET OUTPUT): after TARGET is built, a copy signed with the test
# certificate of the build tree is written to OUTPUT (a custom target
# TARGET_signed builds it as part of "all").
function(torv_sign target output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/sign $<TARGET_FILE:${target}> ${output} ${TORV_SIGNING_DIR}
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/scripts/sign
    COMMENT "Signing ${output}")
  add_custom_target(${target}_signed ALL DEPENDS ${output})
endfunction()
