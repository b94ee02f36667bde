# One static library per layer, made of every .cpp file in the layer's folder, so that adding a
# file needs no edit here. A layer without sources yet is an interface library.
function(panecast_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(panecast_${name} STATIC ${sources})
    target_include_directories(panecast_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(panecast_${name} PUBLIC ${L_DEPS})
  else()
    add_library(panecast_${name} INTERFACE)
    target_include_directories(panecast_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(panecast_${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# One test executable per folder of tests, linked against the given libraries.
function(panecast_tests name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(tests_${name} ${sources})
  target_link_libraries(tests_${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(tests_${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
