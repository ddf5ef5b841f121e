# nimbrel_library(<target> [DEPS <targets>...])
# One static library per source folder, made of every .cpp in that folder.
function(nimbrel_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# nimbrel_test(<target> LABEL <label> SOURCES <files>... [LIBS <targets>...] [GUI] [NO_MAIN]
#              [OFFSCREEN_MAIN])
# A GoogleTest program whose cases become CTest tests carrying the folder's label. NO_MAIN: the
# sources bring their own main; OFFSCREEN_MAIN: the shared main of the headless GL programs.
# Tests run with the program folder (bin/) as working directory, so shipped data resolve.
function(nimbrel_test target)
  cmake_parse_arguments(ARG "GUI;NO_MAIN;OFFSCREEN_MAIN" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(ARG_OFFSCREEN_MAIN)
    list(APPEND ARG_SOURCES ${CMAKE_SOURCE_DIR}/tests/offscreen_main.cpp)
    list(APPEND ARG_LIBS Qt6::Gui)
    set(ARG_NO_MAIN TRUE)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  if(ARG_NO_MAIN)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  target_compile_definitions(${target} PRIVATE
    NIMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NIMBREL_BIN_DIR="${NIMBREL_BIN_DIR}"
    NIMBREL_TEST_TMP="${CMAKE_BINARY_DIR}/tests/tmp")
  add_dependencies(${target} nimbrel_data)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The viewer's window tests activate windows and type keys on the one test display; two of
  # them at once would take the keyboard focus from each other. They run one after another
  # (beside tests of the other folders).
  set(lock "")
  if(ARG_LABEL STREQUAL "app")
    set(lock RESOURCE_LOCK display_focus)
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${NIMBREL_BIN_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${lock})
endfunction()
