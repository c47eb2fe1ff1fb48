@ Plain jumps that hand control away for good (ARM state, AAPCS).
@ The routine finds its arguments in r0-r2 and returns through lr, straight
@ to the caller of the trampoline.
        .syntax unified
        .arm
        .text
        .globl  kill_data
        .type   kill_data, %function
kill_data:                      @ kill_data(data, routine): routine(data)
        bx      r1
        .size   kill_data, . - kill_data

        .globl  seqkill
        .type   seqkill, %function
seqkill:                        @ seqkill(record, handler, image, routine)
        bx      r3
        .size   seqkill, . - seqkill
