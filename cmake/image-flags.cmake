# Per-file compile flags of the image, shared by the host image (root
# CMakeLists.txt) and the ARM image (cmake/phone-image).
#
# The code that runs once or rarely is built for size: loading and writing
# the configuration, installation and unloading, the menus, the bookmarks
# and the switcher task's handlers. The hot paths (the key hook, the task
# list's walk and menu items, the rotation, the switch, the idle-screen
# hook) keep the image's -O2; their instruction counts do not change by this
# (docs/performance.md).
set(KORVI_IMAGE_SIZE_SOURCES
  config/config.cpp
  core/install.cpp
  ui/bookmarks.cpp
  ui/menus.cpp
  ui/switcher.cpp)

# korvi_image_size_flags(<target> <source dir>): -Os for those sources of
# <target>, after the target's own -O2.
function(korvi_image_size_flags target source_dir)
  foreach(file ${KORVI_IMAGE_SIZE_SOURCES})
    set_source_files_properties(${source_dir}/${file} TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_OPTIONS -Os)
  endforeach()
endfunction()
