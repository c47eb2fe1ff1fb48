# Toolchain of the phone image: arm-none-eabi GCC for the ARM926EJ-S, bare
# metal. Nothing is linked while CMake checks the compilers (there is no
# runtime library to link against).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(KORVI_ARM_SIZE arm-none-eabi-size REQUIRED)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# A project configured with this toolchain builds the phone image alone.
set(KORVI_ARM_TOOLCHAIN ON)
