# The web build (preset "web", Debian's emscripten): the image's sources
# compiled for wasm32 with the web backend of the fw_ layer, linked with the
# phone and the scenario engine into one WebAssembly module, and the page
# around it in build/web/site. Tests: every scenario on the module under
# Node.js, the image's 8-bit texts against the ARM image's, and the page in
# headless Chromium.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(KORVI_NODE node REQUIRED)
set(KORVI_WEB_TOOL ${CMAKE_SOURCE_DIR}/cmake/web-image.py)
set(KORVI_SITE ${CMAKE_BINARY_DIR}/site)

# Emscripten runs Node.js for some of its own steps and needs Debian's acorn
# module; Debian's node finds it by itself, a node from elsewhere does not.
set(KORVI_WEB_ENV ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
set(CMAKE_CXX_LINKER_LAUNCHER ${KORVI_WEB_ENV})

add_compile_options(-Wall -Wextra -Werror)
# -O2 throughout (the host build's level), the module's link included.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-O2")

# ---------------------------------------------------------------- the image
# The image's own sources and headers, and the web backend and trampolines,
# copied with their 8-bit texts in cp1251 (what -fexec-charset=CP1251 does
# in the other builds); the copies are what is compiled.
file(GLOB KORVI_WEB_IMAGE_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tasks/*.cpp ${CMAKE_SOURCE_DIR}/config/*.cpp
  ${CMAKE_SOURCE_DIR}/ui/*.cpp ${CMAKE_SOURCE_DIR}/core/*.cpp
  ${CMAKE_SOURCE_DIR}/tasks/*.h ${CMAKE_SOURCE_DIR}/config/*.h
  ${CMAKE_SOURCE_DIR}/ui/*.h ${CMAKE_SOURCE_DIR}/core/*.h ${CMAKE_SOURCE_DIR}/firmware/*.h)
list(APPEND KORVI_WEB_IMAGE_FILES
  ${CMAKE_SOURCE_DIR}/firmware/web_backend.cpp ${CMAKE_SOURCE_DIR}/firmware/trampolines_web.cpp)
set(KORVI_WEB_IMAGE_ROOT ${CMAKE_BINARY_DIR}/image-src)
set(KORVI_WEB_IMAGE_COPIES "")
foreach(file ${KORVI_WEB_IMAGE_FILES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
  set(copy ${KORVI_WEB_IMAGE_ROOT}/${rel})
  add_custom_command(OUTPUT ${copy}
    COMMAND ${Python3_EXECUTABLE} ${KORVI_WEB_TOOL} texts ${file} ${copy}
    DEPENDS ${file} ${KORVI_WEB_TOOL}
    COMMENT "cp1251 texts: ${rel}")
  list(APPEND KORVI_WEB_IMAGE_COPIES ${copy})
endforeach()

# The loader's entry is main; in the module that name is the program's, so
# the image's main is compiled under another name and listed as "main".
add_library(korvi_web_image_objects OBJECT ${KORVI_WEB_IMAGE_COPIES})
target_include_directories(korvi_web_image_objects BEFORE PRIVATE ${KORVI_WEB_IMAGE_ROOT})
target_compile_options(korvi_web_image_objects PRIVATE
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-builtin)
target_compile_definitions(korvi_web_image_objects PRIVATE KORVI_WEB_BACKEND=1 main=korvi_image_main)

# The whole image as one relocatable object, its data segments renamed into
# one block, and the table of its symbols for the web CPU.
set(KORVI_WEB_IMAGE_OBJECT ${CMAKE_BINARY_DIR}/image/korvi.o)
set(KORVI_WEB_IMAGE_LINKED ${CMAKE_BINARY_DIR}/image/korvi-block.o)
set(KORVI_WEB_IMAGE_TABLE ${CMAKE_BINARY_DIR}/image/symbols.cpp)
add_custom_command(OUTPUT ${KORVI_WEB_IMAGE_LINKED} ${KORVI_WEB_IMAGE_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/image
  COMMAND ${KORVI_WEB_ENV} ${CMAKE_CXX_COMPILER} -r $<TARGET_OBJECTS:korvi_web_image_objects> -o ${KORVI_WEB_IMAGE_OBJECT}
  COMMAND ${Python3_EXECUTABLE} ${KORVI_WEB_TOOL} image ${KORVI_WEB_IMAGE_OBJECT} ${KORVI_WEB_IMAGE_LINKED}
    ${KORVI_WEB_IMAGE_TABLE} --entry korvi_image_main
  DEPENDS korvi_web_image_objects $<TARGET_OBJECTS:korvi_web_image_objects> ${KORVI_WEB_TOOL}
  COMMAND_EXPAND_LISTS
  COMMENT "The web image: one object, one data block, its symbol table")

# The image as linked into the module: its one object and its symbol table.
add_library(korvi_web_image STATIC ${KORVI_WEB_IMAGE_LINKED} ${KORVI_WEB_IMAGE_TABLE})
set_source_files_properties(${KORVI_WEB_IMAGE_LINKED} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
target_include_directories(korvi_web_image PRIVATE ${CMAKE_SOURCE_DIR})

# ---------------------------------------------------------------- the phone and the scenario engine
# The libraries of the host build, built for wasm32: the phone with the web
# CPU in place of the host image's loader and the emulator, and scenario/ as
# it is.
file(GLOB KORVI_PHONE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/phone/*.cpp)
# (libelf reads the symbol tables of the other images: the web image's
# objects come from the module.)
list(REMOVE_ITEM KORVI_PHONE_SOURCES ${CMAKE_SOURCE_DIR}/phone/host_cpu.cpp ${CMAKE_SOURCE_DIR}/phone/image_objects.cpp)
add_library(korvi_phone STATIC ${KORVI_PHONE_SOURCES})
target_include_directories(korvi_phone PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(korvi_phone PUBLIC KORVI_WEB=1)
target_link_libraries(korvi_phone PUBLIC korvi_web_image)
add_subdirectory(${CMAKE_SOURCE_DIR}/scenario ${CMAKE_BINARY_DIR}/scenario)

# ---------------------------------------------------------------- the module
# The arena lies below the module's static data: the data starts at the
# arena's end (kArenaBase 0x01000000 + kArenaSize 32 MiB, phone/arena.h).
# One file with the module inside: Node.js 18 and later would fetch a
# separate .wasm by URL, which this emscripten's loader gets wrong for files.
set(KORVI_WEB_LINK_OPTIONS -sGLOBAL_BASE=50331648 -sINITIAL_MEMORY=67108864 -sALLOW_MEMORY_GROWTH=1
  -sSINGLE_FILE=1)
add_executable(korvi_web ${CMAKE_SOURCE_DIR}/web/module.cpp)
target_link_libraries(korvi_web PRIVATE korvi_scenario)
target_link_options(korvi_web PRIVATE ${KORVI_WEB_LINK_OPTIONS}
  -sMODULARIZE=1 -sEXPORT_NAME=KorviModule -sENVIRONMENT=web,node
  -sEXPORTED_RUNTIME_METHODS=ccall,UTF8ToString,HEAPU8)
set_target_properties(korvi_web PROPERTIES OUTPUT_NAME korvi RUNTIME_OUTPUT_DIRECTORY ${KORVI_SITE})

# ---------------------------------------------------------------- the page
set(KORVI_PAGE_FILES index.html style.css app.js)
set(KORVI_PAGE_COPIES "")
foreach(name ${KORVI_PAGE_FILES})
  add_custom_command(OUTPUT ${KORVI_SITE}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/web/${name} ${KORVI_SITE}/${name}
    DEPENDS ${CMAKE_SOURCE_DIR}/web/${name})
  list(APPEND KORVI_PAGE_COPIES ${KORVI_SITE}/${name})
endforeach()
add_custom_target(korvi_web_page ALL DEPENDS ${KORVI_PAGE_COPIES})

# ---------------------------------------------------------------- tests
enable_testing()

# The web CPU's own tests, GoogleTest built for wasm32 and run under Node.js.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
add_executable(korvi_web_tests ${CMAKE_SOURCE_DIR}/web/test/web_cpu_test.cpp)
target_link_libraries(korvi_web_tests PRIVATE korvi_scenario GTest::gtest_main)
target_link_options(korvi_web_tests PRIVATE ${KORVI_WEB_LINK_OPTIONS} -sENVIRONMENT=node)
add_test(NAME web.cpu COMMAND ${KORVI_NODE} $<TARGET_FILE:korvi_web_tests>)
set(KORVI_WEB_MODULE ${KORVI_SITE}/korvi.js)
file(GLOB KORVI_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/scenarios/*.scn)
foreach(scenario ${KORVI_SCENARIOS})
  get_filename_component(name ${scenario} NAME_WE)
  add_test(NAME scenario.${name}.web
    COMMAND ${KORVI_NODE} ${CMAKE_SOURCE_DIR}/web/test/scenario.js ${KORVI_WEB_MODULE} ${scenario})
  set_tests_properties(scenario.${name}.web PROPERTIES TIMEOUT 120)
endforeach()

# The image's texts outside ASCII against the ARM image's (built here too).
set(KORVI_ARM_IMAGE "")
include(${CMAKE_SOURCE_DIR}/cmake/arm-image.cmake)
add_test(NAME web.texts
  COMMAND ${KORVI_NODE} ${CMAKE_SOURCE_DIR}/web/test/texts.js ${KORVI_WEB_MODULE} ${KORVI_ARM_IMAGE} ${CMAKE_SOURCE_DIR})

# The page in headless Chromium, served by Python's http.server.
add_test(NAME web.browser COMMAND ${KORVI_NODE} ${CMAKE_SOURCE_DIR}/web/test/browser.js ${KORVI_SITE})
set_tests_properties(web.browser PROPERTIES TIMEOUT 180)

# What the image's one-object step refuses (cmake/web-image.py).
add_test(NAME web.image_checks COMMAND ${KORVI_WEB_ENV} ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER}
  -DTOOL=${KORVI_WEB_TOOL} -DPYTHON=${Python3_EXECUTABLE} -DWORK=${CMAKE_BINARY_DIR}/image-checks
  -P ${CMAKE_SOURCE_DIR}/web/test/image_checks.cmake)
