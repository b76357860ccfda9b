# Helpers shared by every folder of the project.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)

# Adds each listed folder that has a CMakeLists.txt.
function(lumora_add_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every direct sub-folder that has a CMakeLists.txt, in name order.
function(lumora_add_all_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(dir ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

if(LUMORA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# lumora_add_test(NAME name SOURCES ... [LIBS ...] [LABELS unit|peer|e2e]
#                 [RESOURCE_LOCK ...] [TIMEOUT s] [ENV VAR=value ...])
# One gtest executable; each TEST becomes its own ctest case (discovered before the
# run, so building never runs test code).
function(lumora_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    LUMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LUMORA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    LUMORA_BIN_DIR="${LUMORA_BIN_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The discovery script splits every property value at its semicolons, so a list (two
  # resource locks, two variables) would keep only its first item and lose the lock.
  # List-valued properties are set by a file of our own, read after the discovered tests.
  set(props "set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${T_LABELS}]==])")
  if(T_RESOURCE_LOCK)
    string(APPEND props "\n  set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK [==[${T_RESOURCE_LOCK}]==])")
  endif()
  if(T_ENV)
    string(APPEND props "\n  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${T_ENV}]==])")
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake")
  file(WRITE "${file}" "foreach(test IN LISTS ${T_NAME}_TESTS)\n  ${props}\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# lumora_add_fuzzer(NAME name SOURCES ... [LIBS ...])
# libFuzzer target; built only with clang. CI runs each for a few seconds.
function(lumora_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT LUMORA_TESTS)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${F_NAME})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${F_NAME} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# lumora_add_bench(NAME name SOURCES ... [LIBS ...])
# Google Benchmark program. In a test build it runs once, briefly, to prove it works;
# scripts/bench builds Release and runs them for real.
function(lumora_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${B_NAME} PRIVATE
    LUMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LUMORA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    LUMORA_BIN_DIR="${LUMORA_BIN_DIR}")
  if(LUMORA_TESTS)
    add_test(NAME bench.${B_NAME} COMMAND ${B_NAME} --benchmark_min_time=0.01)
    set_tests_properties(bench.${B_NAME} PROPERTIES LABELS bench TIMEOUT 600)
  endif()
endfunction()

# The fixed ports reception opens (RAOP 5000, AirPlay 7000, mirroring 7100, the alternating
# request port): every test that starts reception takes these locks.
set(LUMORA_AIRPLAY_PORT_LOCKS port5000 port7000 port7100 port55556 port55557)

find_package(Threads REQUIRED)

# Outside libraries found once, as imported targets (PkgConfig::FFMPEG, PkgConfig::GST...).
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample libswscale)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-rtsp-server-1.0 gstreamer-rtsp-1.0)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2 SDL2_image SDL2_ttf)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

# A library of one folder: every .cpp/.c in it (picked up when files are added).
# lumora_folder_library(name [LIBS ...])
function(lumora_folder_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    # A folder whose code has not landed yet still gives a target others can link.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "// no sources yet\n")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform)
  target_link_libraries(${name} PUBLIC plat_win32 ${L_LIBS})
endfunction()
