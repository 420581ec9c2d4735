# JUCE 8.0.6 from the dependency cache filled by tools/setup.sh.
set(SORVEL_DEPS_DIR "$ENV{HOME}/.cache/sorvel-deps" CACHE PATH "Dependency cache")
if(DEFINED ENV{SORVEL_DEPS_DIR})
  set(SORVEL_DEPS_DIR "$ENV{SORVEL_DEPS_DIR}" CACHE PATH "Dependency cache" FORCE)
endif()
set(SORVEL_JUCE_DIR "${SORVEL_DEPS_DIR}/juce-8.0.6" CACHE PATH "JUCE source tree")
if(NOT EXISTS "${SORVEL_JUCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "JUCE 8.0.6 not found in ${SORVEL_JUCE_DIR}: run tools/setup.sh first")
endif()

# The tree must carry the project's JUCE patches as they are now: set-up stamps it with the
# patch set's name, computed the same way (the digest of "<sha256>  <file name>" lines).
file(GLOB sorvel_juce_patches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tools/juce-patches/*.patch")
list(SORT sorvel_juce_patches)
set(sorvel_patch_listing "")
foreach(p IN LISTS sorvel_juce_patches)
  file(SHA256 "${p}" sorvel_patch_digest)
  get_filename_component(sorvel_patch_name "${p}" NAME)
  string(APPEND sorvel_patch_listing "${sorvel_patch_digest}  ${sorvel_patch_name}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${p}")
endforeach()
string(SHA256 sorvel_patch_set "${sorvel_patch_listing}")
string(SUBSTRING "${sorvel_patch_set}" 0 16 sorvel_patch_set)
if(NOT EXISTS "${SORVEL_JUCE_DIR}/.fetched-8.0.6+ds-2+patches-${sorvel_patch_set}")
  message(FATAL_ERROR "JUCE in ${SORVEL_JUCE_DIR} does not carry the project's patch set "
                      "${sorvel_patch_set} (tools/juce-patches): run tools/setup.sh")
endif()
add_subdirectory("${SORVEL_JUCE_DIR}" juce EXCLUDE_FROM_ALL)

find_package(PkgConfig REQUIRED)
# Debian's JUCE source drops the bundled codecs: the system's take their place.
pkg_check_modules(SORVEL_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg)

set(SORVEL_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_cryptography
  juce_audio_basics juce_audio_formats juce_audio_processors
  juce_graphics juce_gui_basics juce_gui_extra)
if(SORVEL_FUZZ)
  # The parsers need no GUI or plug-in code, and these are the slow modules to instrument.
  set(SORVEL_JUCE_MODULES
    juce_core juce_events juce_data_structures juce_cryptography juce_audio_basics juce_audio_formats)
endif()

# Settings shared by every compile of JUCE and of the system's code, so that all of them
# see the same declarations.
add_library(sorvel_juce_settings INTERFACE)
target_compile_definitions(sorvel_juce_settings INTERFACE
  JUCE_USE_CURL=1
  JUCE_WEB_BROWSER=1
  JUCE_USE_FLAC=1
  JUCE_USE_OGGVORBIS=1
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  JUCE_VST3_CAN_REPLACE_VST2=0)

# Headers only: the system's libraries compile against JUCE without carrying its code, so
# that the plug-in and the test programs each link exactly one copy of it.
add_library(sorvel_juce_headers INTERFACE)
target_link_libraries(sorvel_juce_headers INTERFACE sorvel_juce_settings)
target_include_directories(sorvel_juce_headers SYSTEM INTERFACE
  "${SORVEL_JUCE_DIR}/modules"
  "${SORVEL_JUCE_DIR}/modules/juce_audio_processors/format_types/VST3_SDK")
target_compile_definitions(sorvel_juce_headers INTERFACE
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 LINUX=1
  $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>
  $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)
foreach(m IN LISTS SORVEL_JUCE_MODULES)
  target_compile_definitions(sorvel_juce_headers INTERFACE JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()

# One compiled copy of JUCE for the tests, tools, stand-ins and benchmarks.
add_library(sorvel_juce STATIC)
target_link_libraries(sorvel_juce
  PRIVATE ${SORVEL_JUCE_MODULES}
          juce::pkgconfig_JUCE_CURL_LINUX_DEPS
          juce::pkgconfig_JUCE_BROWSER_LINUX_DEPS
          juce::pkgconfig_JUCE_IMG_LINUX_DEPS
  PUBLIC sorvel_juce_headers PkgConfig::SORVEL_CODECS)
target_compile_definitions(sorvel_juce PUBLIC JUCE_STANDALONE_APPLICATION=0)
target_compile_options(sorvel_juce PRIVATE -w)
