@ Phone backend of the fw_ layer: every operation is `svc #number`. The
@ arguments are already where the ARM calling convention put them (r0-r3,
@ then the stack), so the firmware reads them as the caller left them and
@ puts the result in r0.
        .syntax unified
        .arm
        .text
#define __ASSEMBLER__ 1
#include "firmware/services.h"

#define KORVI_FW_STUB(number, name, result, params, args, count) \
        .globl name;                                             \
        .type name, %function;                                   \
name:   svc number;                                              \
        bx lr;                                                   \
        .size name, . - name;

KORVI_FW_SERVICES(KORVI_FW_STUB)
