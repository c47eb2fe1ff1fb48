# The ARM image and what the emulator needs on the host side.
#
# The image is built by the small project in cmake/phone-image with the
# arm-none-eabi toolchain (the same project the "phone" preset builds), as an
# external project of the host build. KORVI_ARM_IMAGE names the image file.

find_program(KORVI_ARM_GXX arm-none-eabi-g++)
if(NOT KORVI_ARM_GXX)
  message(FATAL_ERROR "arm-none-eabi-g++ is missing (Debian package gcc-arm-none-eabi); "
                      "install it or configure with -DKORVI_WITH_EMU=OFF")
endif()

include(ExternalProject)
set(KORVI_ARM_BUILD_DIR ${CMAKE_BINARY_DIR}/arm-image)
set(KORVI_ARM_IMAGE ${KORVI_ARM_BUILD_DIR}/korvi.elf)
ExternalProject_Add(korvi_arm_image
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/phone-image
  BINARY_DIR ${KORVI_ARM_BUILD_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
    -DKORVI_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${KORVI_ARM_IMAGE})
