# The fuzz targets' seed corpora replayed by the ordinary test build: one test
# binary per target, linking the target's entry point without libFuzzer.
foreach(target snmp_decode vendor_pass usm_verify)
  if(target STREQUAL "snmp_decode")
    set(libs vd_snmp)
  else()
    set(libs vd_traps)
  endif()
  vd_add_test(vd_${target}_replay_test
    SOURCES ${PROJECT_SOURCE_DIR}/fuzz/replay_test.cpp ${PROJECT_SOURCE_DIR}/fuzz/${target}_fuzz.cpp
    LIBS ${libs})
  if(TARGET vd_${target}_replay_test)
    target_compile_definitions(vd_${target}_replay_test PRIVATE
      VD_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus/${target}")
  endif()
endforeach()
