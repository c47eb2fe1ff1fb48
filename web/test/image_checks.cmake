# The web image's build refuses what the other builds' linkers refuse: each
# case is a small image compiled for wasm32, made one object and handed to
# cmake/web-image.py, which must refuse it with the reason (or, for the
# last, accept it). Run by ctest: cmake -DCXX=em++ -DTOOL=... -DPYTHON=...
# -DWORK=DIR -P image_checks.cmake
set(failed 0)
set(n 0)
file(MAKE_DIRECTORY ${WORK})
# check(NAME EXPECTED SOURCE [FLAG...]): EXPECTED is what the refusal says,
# "" for an image that must be accepted (its table then lists "main").
function(check name expected source)
  math(EXPR n "${n} + 1")
  set(n ${n} PARENT_SCOPE)
  file(WRITE ${WORK}/case${n}.cpp "${source}\n")
  execute_process(COMMAND ${CXX} -O2 -ffreestanding -fno-builtin ${ARGN} -c ${WORK}/case${n}.cpp -o ${WORK}/case${n}.o
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CXX} ${ARGN} -r ${WORK}/case${n}.o -o ${WORK}/image${n}.o RESULT_VARIABLE rc ERROR_VARIABLE err)
  endif()
  if(NOT rc EQUAL 0)
    message("FAILED  ${name}: does not build: ${err}")
    math(EXPR failed "${failed} + 1")
    set(failed ${failed} PARENT_SCOPE)
    return()
  endif()
  file(REMOVE ${WORK}/symbols${n}.cpp)
  execute_process(COMMAND ${PYTHON} ${TOOL} image ${WORK}/image${n}.o ${WORK}/block${n}.o ${WORK}/symbols${n}.cpp
      --entry korvi_image_main
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  set(ok FALSE)
  if(expected STREQUAL "")
    if(rc EQUAL 0 AND EXISTS ${WORK}/symbols${n}.cpp)
      file(READ ${WORK}/symbols${n}.cpp table)
      string(FIND "${table}" "{\"main\", " at)
      if(NOT at EQUAL -1)
        set(ok TRUE)
      endif()
    endif()
  else()
    string(FIND "${err}" "${expected}" at)
    if(NOT rc EQUAL 0 AND NOT at EQUAL -1)
      set(ok TRUE)
    endif()
  endif()
  if(ok)
    message("ok      ${name}")
  else()
    message("FAILED  ${name}: status ${rc}, said: ${err}")
    math(EXPR failed "${failed} + 1")
    set(failed ${failed} PARENT_SCOPE)
  endif()
endfunction()

check("global constructor" "the image has global constructors" [=[
int f(); struct A { int v; A() : v(f()) {} }; A a;
extern "C" int korvi_image_main() { return a.v; }]=])
check("runtime library" "the image uses memcpy, which neither the image nor the firmware provides" [=[
extern "C" void* memcpy(void*, const void*, unsigned long);
extern "C" int korvi_image_main() { char a[4], b[4] = {1}; memcpy(a, b, 4); return a[0]; }]=])
check("local handler" "the image takes the address of its local function" [=[
static int handler(int x) { return x + 1; }
extern "C" { int (*slot)(int) = handler; int korvi_image_main() { return slot(0); } }]=])
check("thread-local data" "the image has thread-local data" [=[
thread_local int t; extern "C" int korvi_image_main() { return t; }]=] -pthread)
check("no entry" "the image defines no korvi_image_main" [=[
extern "C" int other() { return 0; }]=])
check("a good image" "" [=[
extern "C" unsigned korvi_web_service(unsigned, const unsigned*, unsigned);
extern "C" int korvi_image_main() { return (int)korvi_web_service(1, 0, 0); }]=])
if(failed)
  message(FATAL_ERROR "${failed} case(s) failed")
endif()
